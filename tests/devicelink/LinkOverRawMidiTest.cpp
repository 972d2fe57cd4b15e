// The link against the emulated programmer through the raw MIDI backend, over a fake of the
// kernel's raw MIDI devices: an output buffer of 4096 bytes that drains at a USB interface's pace
// and input bytes cut at random points with real-time bytes between them. The discovery, a driver
// download and a programming run with its read-back must work exactly as over the other ports.
#include "LinkTestSupport.h"

#include "emulator/EmulatedProgrammer.h"
#include "emulator/FakeRawMidi.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "platform/RawMidi.h"
#include "support/Pattern.h"
#include "support/TempDirectory.h"

using namespace linktest;
using emulator::EmulatedProgrammer;
using testmidi::FakeRawMidi;
using testsupport::pattern;
using testsupport::readFileBytes;
using testsupport::recorded;
using Direction = midiports::rawmidi::Direction;

namespace
{
midiports::rawmidi::Options options()
{
    midiports::rawmidi::Options o;
    o.readPollMs = 5;
    return o;
}

EmulatedProgrammer::Config smallChip()
{
    EmulatedProgrammer::Config c;
    c.flashSize = chipSize;
    return c;
}

class LinkOverRawMidi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A synthesizer another program holds, then the programmer on a card of its own.
        fake.setOutputModel({ 4096, 1.0e6 });
        fake.addDevice(0, 0, "Synth MIDI", { "Synth MIDI 1" }, { "Synth MIDI 1" });
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::output, true);
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::input, true);
        fake.addDevice(1, 0, "QVD Programmer MIDI", { "QVD Programmer MIDI 1" }, { "QVD Programmer MIDI 1" });
        fake.wire(programmer, &device, programmer, 7);

        platform::setTickSource([] { return 5000u; });
        platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << text; });
        log.setEditor(&logView);
        link.setListener(&posts);
        link.setLogWriter(&log);
        link.setTimerPeriods({ never, patient, patient });
    }

    void TearDown() override
    {
        link.shutDown();
        platform::setTickSource(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    Posted finish() { return awaitJobFinished(posts); }

    void forget()
    {
        testsupport::deliverPosted();
        posts.messages.clear();
        logView.messages.clear();
    }

    const FakeRawMidi::Address programmer { 1, 0, 0 };
    // Before the fake, so that it outlives the fake's thread that hands it the host's bytes.
    EmulatedProgrammer device { smallChip() };
    FakeRawMidi fake;
    const std::unique_ptr<midiports::Backend> backend = midiports::rawmidi::makeBackend(fake, options());
    testmidi::ScopedBackend scoped { *backend };
    testsupport::RecordingListener posts;
    testsupport::RecordingListener logView;
    LogWriter log;
    ScratchDirectory scratch;
    Communication link;
};

TEST_F(LinkOverRawMidi, FindsTheProgrammerDownloadsTheDriverProgramsAndReadsBack)
{
    link.restartScan();
    ASSERT_TRUE(testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); }));
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer MIDI 1");
    EXPECT_TRUE(link.fullSpeedMode);
    testsupport::deliverPosted();
    EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND }), (std::vector<Posted> { recorded(MSG_DEVICE_FOUND, 1) }));
    forget();

    const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S", 3 * 4096);
    link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
    ASSERT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
    EXPECT_EQ(logText(logView), "Sending flash driver for \"S29GL256_S\"...\nSend driver OK!\n");
    EXPECT_EQ(device.driverImage(), driver);
    forget();

    device.fillFlash(0, chipSize, 0xFF);
    const Bytes image = pattern(9 * 4096 + 123, 11);
    link.programFromMemory(image.data(), 0, 0x20000, (int) image.size(), 0, 100);
    ASSERT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
    EXPECT_TRUE(logText(logView).endsWith("Program OK.\n"));
    EXPECT_EQ(device.flashBytes(0x20000, image.size()), image);
    forget();

    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0x20000, (int) image.size(), 0, 100);
    ASSERT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
    EXPECT_EQ(readFileBytes(file), image);

    // Every frame the device took was whole: none malformed or out of place. The data frames
    // were longer than the kernel's buffer, so each waited for room; the replies came cut, with
    // real-time bytes between the pieces.
    EXPECT_EQ(device.counters().malformedFrames, 0);
    EXPECT_EQ(device.counters().unexpectedFrames, 0);
    EXPECT_EQ(fake.fullestBuffer(programmer), 4096u);
    EXPECT_GT(fake.shortWrites(programmer), 0);
    EXPECT_GT(fake.realTimeBytesSent(), 0);
}

// A programmer whose ports another program holds cannot be opened: the discovery runs its passes
// and reports the device as not found, as with no device at all.
TEST_F(LinkOverRawMidi, AProgrammerHeldByAnotherProgramIsNotFound)
{
    fake.setHeldElsewhere(programmer, Direction::output, true);
    fake.setHeldElsewhere(programmer, Direction::input, true);
    link.setTimerPeriods({ 1, never, never });
    link.restartScan();
    ASSERT_TRUE(testsupport::pumpUntil([this] { return countOf(posts, MSG_DEVICE_NOT_FOUND) > 0; }));
    testsupport::deliverPosted();
    EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
    EXPECT_EQ(link.chosenOutput, nullptr);
    EXPECT_EQ(device.receivedCount(), 0);
}
}
