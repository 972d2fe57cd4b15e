// The operation controls switched off and on around an operation, "Execute" kept off while the
// checksum thread runs or the file was rejected, and the end tones.
#include "main/ToolAlone.h"
#include "support/RecordingListener.h"
#include "update/DeviceIdentity.h"

#include <map>

using namespace tooltest;

namespace
{
// The single tone that a successful end plays. A failure plays `failure` twice instead, as the
// cases below expect.
const Tone success { 2000, 200 };
const Tone failure { 1000, 150 };

// One row of the end-tone table: the beep switch's state, the `on` and outcome arguments given to
// setControlsEnabled, and the tones expected after it.
struct BeepCase
{
    bool beepSwitch;
    bool on;
    int outcome;
    std::vector<Tone> tones;
};

// Notes every change of the enabled state, in order.
struct EnablementLog : juce::ComponentListener
{
    // Keeps the component's address, so the test can compare the order of changes with
    // operationControls.
    void componentEnablementChanged(juce::Component& component) override { changes.push_back(&component); }
    std::vector<juce::Component*> changes;
};
}

class ControlsAndBeeps : public ToolAlone
{
protected:
    // Tones heard while the tool starts are taken here, so that each test's takeTones sees only
    // what the test itself caused.
    void SetUp() override
    {
        start();
        ASSERT_TRUE(testsupport::deliverPosted());
        takeTones();
    }

    void TearDown() override
    {
        // A checksum thread held by startChecksumThreadAndHoldIt ends only once messages are
        // pumped again, so the base TearDown waits until then.
        EXPECT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));
        ToolAlone::TearDown();
    }

    // The controls that setControlsEnabled must leave in whatever state they had.
    std::vector<juce::Component*> untouchedControls() const
    {
        return { tool->ibFile.get(),        tool->tbWord.get(),        tool->tbByte.get(),
                 tool->tbBeep.get(),        tool->tbAutoCheck.get(),   tool->btnSelectFlash.get(),
                 tool->btnInfo.get(),       tool->teFileOffset.get(),  tool->teWriteLength.get(),
                 tool->teWriteFlashOffset.get(), tool->teNcsPage.get(), tool->teReadFlashOffset.get(),
                 tool->teReadLength.get(),  tool->fileBrowser1.get(),  tool->fileBrowser2.get() };
    }

    // Starts the checksum thread as the file field's message does, without running the message
    // loop afterwards: the thread then cannot finish, since it needs the message-manager lock.
    void startChecksumThreadAndHoldIt()
    {
        // The file is written and set without a notification, so the file-chosen message is
        // delivered by hand below.
        const auto file = temp.writeFile("big.bin", std::vector<uint8_t>(4 * 1024 * 1024, 0x5A));
        tool->fileBrowser1->setFile(file.getFullPathName(), false);
        juce::Message::Ptr chosen(new CCustomMessage(MSG_FILE1_CHOSEN, 0, 0, 0, nullptr));
        tool->handleMessage(*chosen);
        // The thread must still be running when handleMessage returns, or the tests built on it
        // prove nothing.
        ASSERT_TRUE(tool->isThreadRunning());
    }
};

TEST_F(ControlsAndBeeps, TheEndToneFollowsTheOutcomeOnlyWhenSwitchingOnWithTheBeepSwitchOn)
{
    // Tones come only with the switch on and `on` true. Outcome 1 gives one success tone; 0, 2 and
    // -1 each give two failure tones.
    const BeepCase cases[] = {
        { true, true, 1, { success } },
        { true, true, 0, { failure, failure } },
        { true, true, 2, { failure, failure } },
        { true, true, -1, { failure, failure } },
        { true, false, 1, {} },
        { true, false, 0, {} },
        { false, true, 1, {} },
        { false, true, 0, {} },
        { false, false, 1, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String("beep ") + (c.beepSwitch ? "on" : "off") + ", on " + (c.on ? "true" : "false")
                     + ", outcome " + juce::String(c.outcome));
        tool->tbBeep->setToggleState(c.beepSwitch, juce::dontSendNotification);
        tool->setControlsEnabled(c.on, c.outcome);
        // Each case compares only its own tones: takeTones empties what the earlier cases left, or
        // the later empty rows would fail.
        EXPECT_EQ(takeTones(), c.tones);
    }
}

TEST_F(ControlsAndBeeps, TheToneFunctionsPlayOnlyWhenAsked)
{
    tool->beepFailure(false);
    tool->beepSuccess(false);
    EXPECT_TRUE(takeTones().empty());

    tool->beepFailure(true);
    EXPECT_EQ(takeTones(), std::vector<Tone>({ failure, failure }));
    tool->beepSuccess(true);
    EXPECT_EQ(takeTones(), std::vector<Tone>({ success }));
}

TEST_F(ControlsAndBeeps, TheSevenControlsFollowInOrderAndNothingElseIsTouched)
{
    // The untouched ones in a mix of states, so that a change either way would show.
    const auto untouched = untouchedControls();
    // The controls alternate off, on, off, … so that a change in either direction shows up.
    std::map<juce::Component*, bool> state;
    bool enable = false;
    for (auto* control : untouched)
    {
        control->setEnabled(enable);
        state[control] = enable;
        enable = ! enable;
    }

    EnablementLog changes;
    // The log listens on every child, so a change to any control, not only the seven, is caught.
    for (auto* child : tool->getChildren())
        child->addComponentListener(&changes);

    // The log is cleared at each pass, so only the last pass counts. That pass turns on after an
    // off, so each of the seven really changes.
    for (const bool on : { true, false, true })
    {
        SCOPED_TRACE(on);
        changes.changes.clear();
        tool->setControlsEnabled(on, 1);

        for (auto* control : operationControls(*tool))
            EXPECT_EQ(control->isEnabled(), on) << control->getName();
        for (auto* control : untouched)
            EXPECT_EQ(control->isEnabled(), state[control]) << control->getName();
    }
    // The last switch on followed a switch off: all seven changed, in this order, and nothing else.
    EXPECT_EQ(changes.changes, operationControls(*tool));

    // The listeners are removed before the local log goes out of scope while the children still
    // hold it.
    for (auto* child : tool->getChildren())
        child->removeComponentListener(&changes);
}

// One row: whether the file was accepted, Execute's state before the call, the `on` argument, and
// Execute's expected state after it.
struct ExecuteCase
{
    bool accepted;
    bool before;
    bool on;
    bool after;
};

TEST_F(ControlsAndBeeps, ExecuteFollowsOnlyForAnAcceptedFile)
{
    // With an accepted file Execute takes `on`. With a rejected one it keeps its `before` state,
    // whatever `on` is.
    const ExecuteCase cases[] = {
        { true, false, true, true },   { true, true, false, false },
        { false, true, true, true },   { false, true, false, true },
        { false, false, true, false }, { false, false, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String("accepted ") + (c.accepted ? "yes" : "no") + ", before "
                     + (c.before ? "on" : "off") + ", on " + (c.on ? "true" : "false"));
        romAccepted = c.accepted;
        tool->ibExecute->setEnabled(c.before);
        tool->setControlsEnabled(c.on, 1);
        EXPECT_EQ(tool->ibExecute->isEnabled(), c.after);
    }
}

TEST_F(ControlsAndBeeps, ExecuteStaysOffWhileTheChecksumThreadRuns)
{
    romAccepted = true;
    tool->ibExecute->setEnabled(true);
    startChecksumThreadAndHoldIt();
    // Execute is set again after the message was handled, so that only setControlsEnabled can be
    // what turns it off.
    tool->ibExecute->setEnabled(true);

    tool->setControlsEnabled(true, 1);
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_TRUE(tool->isThreadRunning());
    // The other controls follow all the same.
    for (auto* control : operationControls(*tool))
        EXPECT_TRUE(control->isEnabled()) << control->getName();
}

TEST_F(ControlsAndBeeps, ARejectedFileAfterAnAcceptedOneLeavesExecuteOff)
{
    romAccepted = true;
    tool->setControlsEnabled(true, 1);
    ASSERT_TRUE(tool->ibExecute->isEnabled());

    // What the firmware-file choice does with a file it rejects.
    tool->ibExecute->setEnabled(false);
    romAccepted = false;

    // Neither a success nor a failure outcome turns Execute back on for the rejected file.
    for (const int outcome : { 1, 0 })
    {
        tool->setControlsEnabled(true, outcome);
        EXPECT_FALSE(tool->ibExecute->isEnabled());
    }
}
