// Finding the programmer among the in-memory MIDI ports. The scan passes are stepped by hand
// (each step after every reply has been delivered), so what each pass sees does not depend on
// the machine's speed; one test lets the real timer run the 101 passes of a scan that finds
// nothing.
#include "LinkTestSupport.h"

#include "emulator/InMemoryMidi.h"
#include "support/ByName.h"

#include <utility>

using namespace linktest;
using testsupport::recorded;

namespace
{
// Answers every identify ping with a reply that the test chooses (by default the pinged index
// echoed with the full-speed flag). While `late` is set it holds its replies until the test lets
// them go: a unit that answers a pass after the pass has ended. (The pings come from the message
// thread, as the test's own calls do.)
class IdentifyResponder : public testmidi::Endpoint
{
public:
    std::function<Bytes(int pingedIndex)> reply = [](int index) {
        return Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) index, 0x01, 0xF7 };
    };
    bool late = false;
    std::vector<Bytes> held;

    void receiveFromHost(int, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        if (size < 9 || data[5] != CMD_IDENTIFY)
            return;
        if (late)
            held.push_back(reply(data[6]));
        else
            replies.send(reply(data[6]));
    }

    // The held replies, oldest first, on the input the unit answers on.
    void answerLate(testmidi::InMemoryBackend& backend, int input)
    {
        const auto channel = backend.replyChannel(input);
        for (auto& message : std::exchange(held, {}))
            channel->send(std::move(message));
    }
};

// Sends each identify ping on to several programmers, each answering on an input of its own: one
// output that a MIDI thru box leads to two units.
class ThruBox : public testmidi::Endpoint
{
public:
    ThruBox(testmidi::InMemoryBackend& b, std::vector<int> in) : backend(b), inputs(std::move(in)) {}

    void receiveFromHost(int, const uint8_t* data, int size, testmidi::ReplyChannel&) override
    {
        if (size >= 9 && data[5] == CMD_IDENTIFY)
            for (const int input : inputs)
                backend.injectIntoInput(input, emulator::device::identifyReply(data[6], true, true));
    }

private:
    testmidi::InMemoryBackend& backend;
    const std::vector<int> inputs;
};

class Discovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        link.setListener(&posts);
        link.setTimerPeriods({ never, never, never });
    }

    // Three inputs and three outputs, the last pair leading to the responder.
    void threePorts()
    {
        for (const char* name : { "Synth", "Keyboard", "QVD Programmer" })
        {
            backend.addInput(juce::String(name) + " In");
            backend.addOutput(juce::String(name) + " Out");
        }
        backend.wire(2, &device, 2);
    }

    // Lets every reply of the running pass arrive, then gives the tick that ends the pass.
    void endPass()
    {
        ASSERT_TRUE(backend.waitUntilIdle());
        link.timerCallback();
    }

    // Ends passes until the scan is over (a limit only a scan that never ends reaches).
    void endScan()
    {
        for (int pass = 0; pass < 10 && link.isTimerRunning(); ++pass)
            endPass();
        ASSERT_FALSE(link.isTimerRunning()) << "the scan goes on";
    }

    // Frames other than identify pings that went to an output: what the link sends its device.
    std::vector<Bytes> framesTo(int output) const
    {
        std::vector<Bytes> frames;
        for (auto& frame : backend.getMessagesSentTo(output))
            if (frame.size() < 6 || frame[5] != CMD_IDENTIFY)
                frames.push_back(frame);
        return frames;
    }

    std::vector<Posted> postsSoFar()
    {
        testsupport::deliverPosted();
        return posts.messages;
    }

public:
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scoped { backend };
    IdentifyResponder device;
    IdentifyResponder second;
    ThruBox thru { backend, { 0, 1 } };
    testsupport::RecordingListener posts;
    LogWriter log;
    testsupport::RecordingListener logView;
    Communication link;
};

const Posted passStarts[] = { recorded(MSG_SCAN_STATE, 0), recorded(MSG_SCAN_STARTED) };

TEST_F(Discovery, TheDeviceOnTheThirdOutputIsFoundInTheThirdPass)
{
    threePorts();

    link.restartScan(); // pass 0: pings only, nothing listens
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(backend.getPingCount(i), 1) << i;
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_FALSE(link.deviceAnswered);

    link.timerCallback(); // pass 1: inputs listen, the reply names an output nobody holds
    EXPECT_EQ(backend.getOpenInputCount(), 3);
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_TRUE(link.deviceAnswered);
    EXPECT_FALSE(link.deviceFound);

    link.timerCallback(); // pass 2: pings through opened outputs; the reply chooses the pair
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_TRUE(link.deviceFound);
    EXPECT_EQ(backend.getMessagesSentTo(2).back(), (Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x02, 0x01, 0xF7 }));

    link.timerCallback(); // the tick after: everything but the pair closes
    EXPECT_EQ(backend.getOpenInputCount(), 1);
    EXPECT_EQ(backend.getOpenOutputCount(), 1);
    ASSERT_NE(link.chosenOutput, nullptr);
    ASSERT_NE(link.chosenInput, nullptr);
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer Out");
    EXPECT_EQ(link.chosenInput->getName(), "QVD Programmer In");
    EXPECT_FALSE(link.isTimerRunning());

    std::vector<Posted> expected;
    for (int pass = 0; pass < 3; ++pass)
        expected.insert(expected.end(), std::begin(passStarts), std::end(passStarts));
    expected.push_back(recorded(MSG_DEVICE_FOUND, 1));
    expected.push_back(recorded(MSG_SCAN_STATE, 1));
    EXPECT_EQ(postsSoFar(), expected);
}

TEST_F(Discovery, TheReplyDecidesTheChoiceAndTheFullSpeedFlag)
{
    struct Case
    {
        const char* name;
        Bytes reply;
        bool fullSpeedBefore;
        bool chosen;
        bool fullSpeedAfter;
    };
    const Case cases[] = {
        { "flag 01", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x02, 0x01, 0xF7 }, false, true, true },
        { "flag 00", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x02, 0x00, 0xF7 }, true, true, false },
        { "no flag byte", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x02, 0xF7 }, true, true, false },
        { "index equal to the output count", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x03, 0x00, 0xF7 }, true, false, true },
        { "index of an output not leading to the device", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x00, 0x00, 0xF7 },
          true, true, false },
    };
    threePorts();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        device.reply = [&c](int) { return c.reply; };
        link.fullSpeedMode = c.fullSpeedBefore;
        posts.messages.clear();

        link.restartScan();
        endPass();
        endPass();
        endPass();
        // Without a choice the scan goes on: the next pass's reply is on its way and must have
        // been handled before the link's fields are read here.
        ASSERT_TRUE(backend.waitUntilIdle());
        EXPECT_TRUE(link.deviceAnswered);
        EXPECT_EQ(link.fullSpeedMode, c.fullSpeedAfter);
        testsupport::deliverPosted();
        if (c.chosen)
        {
            EXPECT_EQ(posts.messages.back(), recorded(MSG_SCAN_STATE, 1));
            EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND }), (std::vector<Posted> { recorded(MSG_DEVICE_FOUND, c.fullSpeedAfter) }));
        }
        else
        {
            EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
            EXPECT_EQ(countOf(posts, MSG_SCAN_STARTED), 4) << "the scan goes on";
            EXPECT_EQ(link.chosenOutput, nullptr);
        }
    }
}

// Who answers the pings of the pass that chooses, and how the programmers are cabled.
struct Answering
{
    const char* name;
    std::function<void(Discovery&)> cable;
    const char* chosenOutput; // nullptr: nothing is connected
    bool fullSpeed;
};

// The pass that chooses the pair hears from a second programmer: connecting either could write
// one unit's data into the other, so nothing is connected, once warned. One programmer heard on
// two outputs, or two units whose replies one merge box brings to one input, are one device on
// that input; the pair's own reply says its speed.
TEST_F(Discovery, AnotherProgrammersAnswerLeavesNothingConnected)
{
    const auto flag = [](int flagByte) {
        return [flagByte](int index) { return Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) index, (uint8_t) flagByte, 0xF7 }; };
    };
    const Answering cases[] = {
        { "two programmers on two pairs",
          [](Discovery& d) {
              d.backend.wire(0, &d.device, 0);
              d.backend.wire(1, &d.second, 1);
          },
          nullptr, false },
        { "two programmers behind one output", [](Discovery& d) { d.backend.wire(0, &d.thru, 0); }, nullptr, false },
        { "one programmer heard on two outputs",
          [](Discovery& d) {
              d.backend.wire(0, &d.device, 0);
              d.backend.wire(1, &d.device, 0);
          },
          "First Out", true },
        { "two programmers through a merge box, the first a high-speed unit",
          [flag](Discovery& d) {
              d.device.reply = flag(0x00);
              d.second.reply = flag(0x01);
              d.backend.wire(0, &d.device, 0);
              d.backend.wire(1, &d.second, 0);
          },
          "First Out", false },
    };
    backend.addInput("First In");
    backend.addOutput("First Out");
    backend.addInput("Second In");
    backend.addOutput("Second Out");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (int output = 0; output < 2; ++output)
            backend.wire(output, nullptr, 0);
        device.reply = second.reply = IdentifyResponder().reply;
        c.cable(*this);
        link.fullSpeedMode = ! c.fullSpeed;
        testsupport::deliverPosted();
        posts.messages.clear();

        link.restartScan();
        endPass();
        endPass();
        // Both replies of the choosing pass are in before the tick that ends it.
        ASSERT_TRUE(backend.waitUntilIdle());
        testsupport::deliverPosted();
        const bool connected = c.chosenOutput != nullptr;
        EXPECT_EQ(countOf(posts, MSG_MULTIPLE_DEVICES), connected ? 0 : 1);
        link.timerCallback();

        EXPECT_FALSE(link.isTimerRunning()) << "the scan is over";
        testsupport::deliverPosted();
        EXPECT_EQ(posts.messages.back(), recorded(MSG_SCAN_STATE, 1)) << "the reconnect button can look again";
        if (connected)
        {
            ASSERT_NE(link.chosenOutput, nullptr);
            EXPECT_EQ(link.chosenOutput->getName(), c.chosenOutput);
            EXPECT_EQ(link.chosenInput->getName(), "First In");
            EXPECT_EQ(link.fullSpeedMode, c.fullSpeed);
            EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND }), (std::vector<Posted> { recorded(MSG_DEVICE_FOUND, c.fullSpeed) }));
        }
        else
        {
            EXPECT_EQ(link.chosenOutput, nullptr);
            EXPECT_EQ(link.chosenInput, nullptr);
            EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
            EXPECT_EQ(backend.getOpenInputCount(), 0);
            EXPECT_EQ(backend.getOpenOutputCount(), 0);
        }
    }
}

// Replies that choose nothing leave the speed of the pair alone: one from the chosen input naming
// another output, one naming an output the pass could not open, one naming no output at all.
TEST_F(Discovery, OnlyThePairsOwnReplySetsTheSpeed)
{
    struct Case
    {
        const char* name;
        int laterIndex; // what the second reply names, on the first programmer's input
    };
    const Case cases[] = {
        { "another output the pass holds", 1 },
        { "an output that did not open", 2 },
        { "no output", 0x7F },
    };
    backend.addInput("QVD In");
    backend.addOutput("QVD Out");
    backend.addOutput("Other Out");
    backend.addOutput("Busy Out");
    backend.setOutputOpenFails(2, true);
    backend.wire(0, &device, 0);
    // A reply to each ping, high-speed; then one more, full-speed, for what the case names.
    device.reply = [](int index) { return Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) index, 0x00, 0xF7 }; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        link.fullSpeedMode = true;
        link.restartScan();
        endPass();
        endPass();
        ASSERT_TRUE(backend.waitUntilIdle());
        ASSERT_TRUE(link.deviceFound);
        backend.injectIntoInput(0, { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) c.laterIndex, 0x01, 0xF7 });
        endPass();
        EXPECT_FALSE(link.fullSpeedMode);
        testsupport::deliverPosted();
        EXPECT_EQ(posts.messages.back(), recorded(MSG_SCAN_STATE, 1));
        EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND }).back(), recorded(MSG_DEVICE_FOUND, 0));
        EXPECT_EQ(countOf(posts, MSG_MULTIPLE_DEVICES), 0);
        posts.messages.clear();
    }
}

TEST_F(Discovery, ExcludedAndFailingPortsAreSkipped)
{
    backend.addInput("CREATIVE SOUND BLASTER MIDI IN");  // excluded, whatever the case
    backend.addInput("Creative Sound");                  // shorter than the prefix: opened
    backend.addInput("QVD In");
    backend.addInput("Broken In");
    backend.setInputOpenFails(3, true);
    backend.addOutput("Creative Sound Blaster MIDI Out");
    backend.addOutput("Busy Out");
    backend.setPingOpenFails(1, true);
    backend.setOutputOpenFails(1, true);
    backend.addOutput("QVD Out");
    backend.setPingNameQueryFails(2, true); // a name that cannot be read does not stop the ping
    backend.wire(2, &device, 2);

    link.restartScan();
    endPass();
    EXPECT_EQ(backend.getOpenInputCount(), 2);
    endPass();
    endPass();

    EXPECT_TRUE(backend.getMessagesSentTo(0).empty());
    EXPECT_TRUE(backend.getMessagesSentTo(1).empty());
    EXPECT_EQ(backend.getMessagesSentTo(2).size(), 3u);
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Out");
    EXPECT_EQ(link.chosenInput->getName(), "QVD In");
}

// A port that would not open is named in the log with the reason, once per scan however many
// passes try it; the next scan says it again.
TEST_F(Discovery, PortsThatWouldNotOpenAreLoggedOncePerScanWithTheReason)
{
    log.setEditor(&logView);
    link.setLogWriter(&log);
    backend.addInput("Held In");
    backend.setInputOpenFails(0, true);
    backend.addInput("QVD In");
    backend.addOutput("Held Out");
    backend.setPingOpenFails(0, true);
    backend.setOutputOpenFails(0, true);
    backend.addOutput("Vanishing Out");
    backend.setPingOpenFails(1, true, midiports::couldNotOpen::gone);
    backend.setOutputOpenFails(1, true, midiports::couldNotOpen::gone);
    backend.addOutput("QVD Out");
    backend.wire(2, &device, 1);
    const juce::StringArray lines = {
        "Can't open MIDI output \"Held Out\": in use by another program.\n",
        "Can't open MIDI output \"Vanishing Out\": no longer present.\n",
        "Can't open MIDI input \"Held In\": in use by another program.\n",
    };

    for (int scan = 1; scan <= 2; ++scan)
    {
        SCOPED_TRACE(scan);
        link.restartScan();
        endPass();
        endPass();
        endPass();
        ASSERT_NE(link.chosenOutput, nullptr);
        testsupport::deliverPosted();
        juce::String expected;
        for (int i = 0; i < scan; ++i)
            expected << lines.joinIntoString("");
        EXPECT_EQ(logText(logView), expected);
    }
}

TEST_F(Discovery, ARestartDropsTheLinkAndFindsTheDeviceAgain)
{
    threePorts();
    link.restartScan();
    endPass();
    endPass();
    endPass();
    ASSERT_NE(link.chosenOutput, nullptr);

    link.restartScan();
    EXPECT_EQ(link.chosenOutput, nullptr);
    EXPECT_EQ(link.chosenInput, nullptr);
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);

    endPass();
    endPass();
    endPass();
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer Out");
    testsupport::deliverPosted();
    EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 2);
}

TEST_F(Discovery, WithoutADeviceTheTimerRuns101PassesAndGivesUpOnce)
{
    backend.addInput("Synth In");
    backend.addOutput("Synth Out");
    link.setTimerPeriods({ 1, never, never });

    link.restartScan();
    ASSERT_TRUE(testsupport::pumpUntil([this] { return countOf(posts, MSG_DEVICE_NOT_FOUND) > 0; }));
    EXPECT_FALSE(link.isTimerRunning());
    testsupport::deliverPosted();

    EXPECT_EQ(countOf(posts, MSG_SCAN_STARTED), 101);
    EXPECT_EQ(countOf(posts, MSG_DEVICE_NOT_FOUND), 1);
    EXPECT_EQ(posts.messages.back(), recorded(MSG_DEVICE_NOT_FOUND));
    EXPECT_EQ(link.scanAttempts, 100);
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
}

// ---- Ports plugged in during a scan, and replies after their pass ------------------------------

// Two ports, the programmer's listed second; a keyboard plugged in later is listed before both.
class HotPlug : public Discovery
{
protected:
    void SetUp() override
    {
        Discovery::SetUp();
        backend.addInput("Synth In");
        outputs.push_back(backend.addOutput("Synth Out"));
        programmerIn = backend.addInput("QVD Programmer In");
        programmerOut = backend.addOutput("QVD Programmer Out");
        outputs.push_back(programmerOut);
        backend.wire(programmerOut, &device, programmerIn);
    }

public:
    void plugInKeyboardFirst()
    {
        backend.insertInput(0, "Keyboard In");
        outputs.push_back(backend.insertOutput(0, "Keyboard Out"));
    }

    // As winmm numbers its devices, the programmer's ports are listed anew under identifiers that
    // name their new places; its cable stays where it was.
    void listProgrammerAnew()
    {
        backend.unlistInput(programmerIn);
        backend.unlistOutput(programmerOut);
        programmerIn = backend.addInput("QVD Programmer In", "renumbered-in:QVD Programmer In");
        programmerOut = backend.addOutput("QVD Programmer Out", "renumbered-out:QVD Programmer Out");
        outputs.push_back(programmerOut);
        backend.wire(programmerOut, &device, programmerIn);
    }

    int programmerIn = -1;
    int programmerOut = -1;
    int secondIn = -1;
    int secondOut = -1;
    std::vector<int> outputs;
};

struct LateReply
{
    const char* name;
    // Between the pass whose reply comes late and the next one.
    std::function<void(HotPlug&)> plugIn;
    // Before the pass after that, if the next one chose nothing.
    std::function<void(HotPlug&)> later;
    int passes; // the scan's passes, the one that chooses the pair included
};

void PrintTo(const LateReply& row, std::ostream* os) { *os << row.name; }

class ALateReply : public HotPlug, public ::testing::WithParamInterface<LateReply>
{
};

// The programmer answers the pings of a pass after the pass has ended; meanwhile a keyboard was
// plugged in, and the system lists it before the programmer's ports. The late reply pairs with
// the output whose ping it answers, or with none, never with what the new listing holds at that
// output's old place: the next frame goes to the programmer.
TEST_P(ALateReply, PairsOnlyWithTheOutputItsPingWentTo)
{
    const auto& row = GetParam();
    link.restartScan();
    endPass(); // pass 1: the inputs listen, and the reply marks that a device is there
    ASSERT_TRUE(backend.waitUntilIdle());
    ASSERT_TRUE(link.deviceAnswered);
    device.late = true;
    endPass(); // pass 2 pings through the outputs it holds; the reply waits
    ASSERT_EQ(device.held.size(), 1u);
    row.plugIn(*this);
    endPass(); // pass 2 ends without a reply; pass 3 pings the new listing
    device.late = false;
    device.answerLate(backend, programmerIn); // pass 2's reply first, then pass 3's
    ASSERT_TRUE(backend.waitUntilIdle());
    if (! link.deviceFound && row.later)
        row.later(*this);
    endScan();

    testsupport::deliverPosted();
    EXPECT_EQ(countOf(posts, MSG_SCAN_STARTED), row.passes);
    ASSERT_NE(link.chosenOutput, nullptr);
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer Out");
    EXPECT_EQ(link.chosenInput->getName(), "QVD Programmer In");
    EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND, MSG_MULTIPLE_DEVICES }), (std::vector<Posted> { recorded(MSG_DEVICE_FOUND, 1) }));

    const auto driver = driverImage({ { 128, 8 } });
    link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
    for (const int output : outputs)
        EXPECT_EQ(framesTo(output).empty(), output != programmerOut) << "output " << output;
}

INSTANTIATE_TEST_SUITE_P(
    HotPlug, ALateReply,
    ::testing::Values(
        LateReply { "AKeyboardListedFirst", [](HotPlug& h) { h.plugInKeyboardFirst(); }, {}, 4 },
        LateReply { "AKeyboardListedFirstAndTheProgrammersOutputHeldByAnotherProgram",
                    [](HotPlug& h) {
                        h.plugInKeyboardFirst();
                        h.backend.setOutputOpenFails(h.programmerOut, true);
                    },
                    [](HotPlug& h) { h.backend.setOutputOpenFails(h.programmerOut, false); }, 5 },
        LateReply { "AKeyboardListedFirstAndTheProgrammerListedAnew",
                    [](HotPlug& h) {
                        h.plugInKeyboardFirst();
                        h.listProgrammerAnew();
                    },
                    {}, 4 }),
    testsupport::ByName());

struct HeardInTheScan
{
    const char* name;
    std::function<void(HotPlug&)> cable;
    // After the first pass in which the inputs listen.
    std::function<void(HotPlug&)> change;
    bool several;
};

void PrintTo(const HeardInTheScan& row, std::ostream* os) { *os << row.name; }

class ProgrammersHeard : public HotPlug, public ::testing::WithParamInterface<HeardInTheScan>
{
};

// Two programmers answer on their own inputs in the pass that only listens; in the pass that
// would choose, the second is not heard. They are two devices all the same, and neither is
// connected. One programmer whose input is listed anew under another identifier (as winmm
// renumbers its devices when one is plugged in before them) never was on two inputs at once: it
// is one device.
TEST_P(ProgrammersHeard, AnywhereInOneScanOnTwoInputsAreSeveralDevices)
{
    const auto& row = GetParam();
    secondIn = backend.addInput("Second In");
    secondOut = backend.addOutput("Second Out");
    backend.wire(secondOut, &second, secondIn);
    if (row.cable)
        row.cable(*this);

    link.restartScan();
    endPass(); // pass 1: the inputs listen
    ASSERT_TRUE(backend.waitUntilIdle());
    row.change(*this);
    endScan();

    testsupport::deliverPosted();
    EXPECT_EQ(posts.messages.back(), recorded(MSG_SCAN_STATE, 1)) << "the reconnect button can look again";
    if (row.several)
    {
        EXPECT_EQ(countOf(posts, MSG_MULTIPLE_DEVICES), 1);
        EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
        EXPECT_EQ(link.chosenOutput, nullptr);
        EXPECT_EQ(link.chosenInput, nullptr);
        EXPECT_EQ(backend.getOpenInputCount(), 0);
        EXPECT_EQ(backend.getOpenOutputCount(), 0);
    }
    else
    {
        EXPECT_EQ(countOf(posts, MSG_MULTIPLE_DEVICES), 0);
        ASSERT_NE(link.chosenOutput, nullptr);
        EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer Out");
        EXPECT_EQ(link.chosenInput->getName(), "QVD Programmer In");
    }
}

INSTANTIATE_TEST_SUITE_P(
    HotPlug, ProgrammersHeard,
    ::testing::Values(
        HeardInTheScan { "TheSecondAnswersLateFromThenOn", {}, [](HotPlug& h) { h.second.late = true; }, true },
        HeardInTheScan { "AnotherProgramHoldsTheSecondsInput", {},
                         [](HotPlug& h) { h.backend.setInputOpenFails(h.secondIn, true); }, true },
        HeardInTheScan { "AnotherProgramHoldsTheSecondsOutput", {},
                         [](HotPlug& h) { h.backend.setOutputOpenFails(h.secondOut, true); }, true },
        HeardInTheScan { "OneProgrammerListedAnewBehindAKeyboard",
                         [](HotPlug& h) { h.backend.wire(h.secondOut, nullptr, 0); },
                         [](HotPlug& h) {
                             h.plugInKeyboardFirst();
                             h.listProgrammerAnew();
                         },
                         false }),
    testsupport::ByName());
}
