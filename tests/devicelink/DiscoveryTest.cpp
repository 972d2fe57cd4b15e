// Finding the programmer among the in-memory MIDI ports. The scan passes are stepped by hand
// (each step after every reply has been delivered), so what each pass sees does not depend on
// the machine's speed; one test lets the real timer run the 101 passes of a scan that finds
// nothing.
#include "LinkTestSupport.h"

#include "emulator/InMemoryMidi.h"

using namespace linktest;
using testsupport::recorded;

namespace
{
// Answers every identify ping with a reply that the test chooses (by default the pinged index
// echoed with the full-speed flag).
class IdentifyResponder : public testmidi::Endpoint
{
public:
    std::function<Bytes(int pingedIndex)> reply = [](int index) {
        return Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) index, 0x01, 0xF7 };
    };

    void receiveFromHost(int, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        if (size >= 9 && data[5] == CMD_IDENTIFY)
            replies.send(reply(data[6]));
    }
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

    std::vector<Posted> postsSoFar()
    {
        testsupport::deliverPosted();
        return posts.messages;
    }

    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scoped { backend };
    IdentifyResponder device;
    testsupport::RecordingListener posts;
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

TEST_F(Discovery, TwoAnsweringDevicesKeepTheFirstAndReportTheSecond)
{
    IdentifyResponder second;
    backend.addInput("First In");
    backend.addOutput("First Out");
    backend.addInput("Second In");
    backend.addOutput("Second Out");
    backend.wire(0, &device, 0);
    backend.wire(1, &second, 1);

    link.restartScan();
    endPass();
    endPass();
    endPass();

    EXPECT_EQ(link.chosenOutput->getName(), "First Out");
    EXPECT_EQ(link.chosenInput->getName(), "First In");
    testsupport::deliverPosted();
    EXPECT_EQ(only(posts, { MSG_MULTIPLE_DEVICES, MSG_DEVICE_FOUND }),
              (std::vector<Posted> { recorded(MSG_MULTIPLE_DEVICES), recorded(MSG_DEVICE_FOUND, 1) }));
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
}
