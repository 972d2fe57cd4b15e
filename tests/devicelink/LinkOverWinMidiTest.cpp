// The link against the emulated programmer through the Windows MIDI backend, over a fake of the
// winmm calls: the discovery's pings by winmm's own device index, frames sent in one buffer each,
// replies cut across the driver's input buffers with real-time bytes between the pieces, and the
// link's next frame sent from its input callback. The discovery, a driver download and a
// programming run with its read-back must work exactly as over the other ports.
#include "LinkTestSupport.h"

#include "emulator/EmulatedProgrammer.h"
#include "emulator/FakeWinmm.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "platform/WinMidi.h"
#include "support/Pattern.h"
#include "support/TempDirectory.h"

using namespace linktest;
using emulator::EmulatedProgrammer;
using testmidi::FakeWinmm;
using testsupport::pattern;
using testsupport::readFileBytes;
using testsupport::recorded;

namespace
{
EmulatedProgrammer::Config smallChip()
{
    EmulatedProgrammer::Config c;
    c.flashSize = chipSize;
    return c;
}

class LinkOverWinMidi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A synthesizer another program holds and a device whose driver cannot name it come
        // before the programmer, so that it is the third output of winmm's list.
        const int synthOut = fake.addOutput("Synth MIDI");
        const int synthIn = fake.addInput("Synth MIDI");
        fake.setHeldElsewhere(synthOut, true);
        fake.setHeldElsewhere(synthIn, true);
        fake.setNameQueryFails(fake.addOutput("Broken Driver"), true);
        programmerOut = fake.addOutput("QVD Programmer MIDI");
        programmerIn = fake.addInput("QVD Programmer MIDI");
        fake.wire(programmerOut, &device, programmerIn, 7);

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
        EXPECT_EQ(fake.callsFromCallback(), std::vector<std::string> {}) << "winmm called from inside its callback";
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(fake.preparedHeaders(), 0);
    }

    Posted finish() { return awaitJobFinished(posts); }

    void forget()
    {
        testsupport::deliverPosted();
        posts.messages.clear();
        logView.messages.clear();
    }

    int programmerOut = 0;
    int programmerIn = 0;
    // Before the fake, so that it outlives the fake's thread that hands it the host's bytes.
    EmulatedProgrammer device { smallChip() };
    FakeWinmm fake;
    // The tool's own buffers and limits.
    const std::unique_ptr<midiports::Backend> backend = midiports::winmm::makeBackend(fake);
    testmidi::ScopedBackend scoped { *backend };
    testsupport::RecordingListener posts;
    testsupport::RecordingListener logView;
    LogWriter log;
    ScratchDirectory scratch;
    Communication link;
};

TEST_F(LinkOverWinMidi, FindsTheProgrammerDownloadsTheDriverProgramsAndReadsBack)
{
    link.restartScan();
    ASSERT_TRUE(testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); }));
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer MIDI");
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

    // Every frame the device took was whole, each data frame in one buffer of its own; the
    // replies came cut across the driver's buffers, with real-time bytes between the pieces.
    EXPECT_EQ(device.counters().malformedFrames, 0);
    EXPECT_EQ(device.counters().unexpectedFrames, 0);
    const auto sizes = fake.longMessageSizes(programmerOut);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), (size_t) DeviceFrame::dataFrameSize), 3 + 10);
    EXPECT_GT(fake.realTimeBytesSent(), 0);
    EXPECT_GT(fake.buffersReturned(programmerIn), 10);
}

// A programmer whose ports another program holds cannot be opened: the discovery runs its passes
// and reports the device as not found, as with no device at all.
TEST_F(LinkOverWinMidi, AProgrammerHeldByAnotherProgramIsNotFound)
{
    fake.setHeldElsewhere(programmerOut, true);
    fake.setHeldElsewhere(programmerIn, true);
    link.setTimerPeriods({ 1, never, never });
    link.restartScan();
    ASSERT_TRUE(testsupport::pumpUntil([this] { return countOf(posts, MSG_DEVICE_NOT_FOUND) > 0; }));
    testsupport::deliverPosted();
    EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
    EXPECT_EQ(link.chosenOutput, nullptr);
    EXPECT_EQ(device.receivedCount(), 0);
}
}
