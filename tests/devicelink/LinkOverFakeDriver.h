#pragma once
// The link against the emulated programmer through a MIDI backend over a fake of the system's
// driver: the fixture the backends' tests share, and the runs every port must carry as the
// in-memory ports do. The fixture that derives makes the backend, lists the fake's devices and
// wires the programmer in, then calls this one's SetUp.

#include "LinkTestSupport.h"

#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "support/Pattern.h"
#include "support/TempDirectory.h"

#include <functional>
#include <memory>

namespace linktest
{
// Answers every identify ping with a port index no output has: a device is there, so the passes
// ping through opened outputs, but none chooses a pair.
class AnswersWithoutAPort : public testmidi::Endpoint
{
public:
    void receiveFromHost(int, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        if (size >= 9 && data[5] == CMD_IDENTIFY)
            replies.send(emulator::device::identifyReply(0x7F, true, true));
    }
};

template <typename Fake>
class LinkOverFakeDriver : public ::testing::Test
{
protected:
    using MakeBackend = std::function<std::unique_ptr<midiports::Backend>(Fake&)>;

    explicit LinkOverFakeDriver(const MakeBackend& makeBackend) : backend(makeBackend(fake)) {}

    void SetUp() override { prepareLink(link, posts, log, logView); }

    void TearDown() override
    {
        link.shutDown();
        restorePlatform();
    }

    Posted finish() { return awaitJobFinished(posts); }

    void forget()
    {
        testsupport::deliverPosted();
        posts.messages.clear();
        logView.messages.clear();
    }

    // The discovery finds the programmer on the output of that name, and a driver download, a
    // programming run and its read-back work; every frame the device took was whole.
    void findDownloadProgramAndReadBack(const juce::String& outputName)
    {
        link.restartScan();
        const bool found = testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); });
        testsupport::deliverPosted();
        ASSERT_TRUE(found) << logText(logView);
        EXPECT_EQ(link.chosenOutput->getName(), outputName);
        EXPECT_TRUE(link.fullSpeedMode);
        testsupport::deliverPosted();
        EXPECT_EQ(only(posts, { MSG_DEVICE_FOUND }), (std::vector<Posted> { testsupport::recorded(MSG_DEVICE_FOUND, 1) }));
        forget();

        const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S", 3 * 4096);
        link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
        ASSERT_EQ(finish(), testsupport::recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_EQ(logText(logView), "Sending flash driver for \"S29GL256_S\"...\nSend driver OK!\n");
        EXPECT_EQ(device.driverImage(), driver);
        forget();

        device.fillFlash(0, chipSize, 0xFF);
        const Bytes image = testsupport::pattern(9 * 4096 + 123, 11);
        link.programFromMemory(image.data(), 0, 0x20000, (int) image.size(), 0, 100);
        ASSERT_EQ(finish(), testsupport::recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_TRUE(logText(logView).endsWith("Program OK.\n"));
        EXPECT_EQ(device.flashBytes(0x20000, image.size()), image);
        forget();

        const auto file = scratch.file("read.bin");
        link.readToFile(file.getFullPathName(), 0, 0x20000, (int) image.size(), 0, 100);
        ASSERT_EQ(finish(), testsupport::recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_EQ(testsupport::readFileBytes(file), image);

        EXPECT_EQ(device.counters().malformedFrames, 0);
        EXPECT_EQ(device.counters().unexpectedFrames, 0);
    }

    // With the programmer's ports held by another program, the discovery runs its passes and
    // reports the device as not found, as with no device at all. The log names every port it could
    // not open, with the reason, once in each scan: the lines, in order, of one scan.
    void expectNotFoundSaying(const juce::String& linesOfAScan)
    {
        link.setTimerPeriods({ 1, never, never });
        for (int scan = 1; scan <= 2; ++scan)
        {
            SCOPED_TRACE(scan);
            link.restartScan();
            ASSERT_TRUE(testsupport::pumpUntil([&] { return countOf(posts, MSG_DEVICE_NOT_FOUND) == scan; }));
            testsupport::deliverPosted();
            EXPECT_EQ(countOf(posts, MSG_DEVICE_FOUND), 0);
            EXPECT_EQ(link.chosenOutput, nullptr);
            EXPECT_EQ(device.receivedCount(), 0);
            EXPECT_EQ(logText(logView), juce::String::repeatedString(linesOfAScan, scan));
        }
    }

    // Ends the running pass once the ports are idle, and starts the next.
    void endPass()
    {
        ASSERT_TRUE(fake.waitUntilIdle());
        link.timerCallback();
    }

    // An output that does not let a ping out costs the message thread its allowance (the stall
    // limit) each time it is pinged: within one scan it is pinged once, the log says so once, and
    // the next scan (the reconnect button) tries it again. `stall` makes the output stall, and
    // `allowancesWaited` counts what it has cost since. With a device answering, the first two
    // passes ping by index and the reply makes the next ones ping through opened outputs, held to
    // the pass's end; the output stalls from then on.
    void expectOneAllowancePerScan(const juce::String& outputName, bool deviceAnswers, const std::function<void()>& stall,
                                   const std::function<int()>& allowancesWaited, bool triedAgain = true)
    {
        const juce::String line = "MIDI output \"" + outputName
                                  + "\" does not let its bytes out; it is not pinged again until the next scan.\n";
        link.restartScan();
        if (deviceAnswers)
        {
            endPass();
            endPass();
            ASSERT_TRUE(fake.waitUntilIdle());
        }
        stall();
        EXPECT_EQ(allowancesWaited(), 0);
        for (int pass = 0; pass < 6; ++pass)
            endPass();
        EXPECT_EQ(allowancesWaited(), 1);
        testsupport::deliverPosted();
        EXPECT_EQ(logText(logView).indexOf(line), logText(logView).lastIndexOf(line));
        EXPECT_TRUE(logText(logView).contains(line));
        if (! triedAgain)
            return;

        link.restartScan(); // its first pass pings every output by index
        EXPECT_EQ(allowancesWaited(), 2);
        endPass();
        endPass();
        EXPECT_EQ(allowancesWaited(), 2);
    }


    static emulator::EmulatedProgrammer::Config smallChip()
    {
        emulator::EmulatedProgrammer::Config c;
        c.flashSize = chipSize;
        return c;
    }

    // Before the fake, so that they outlive the fake's thread that hands them the host's bytes.
    emulator::EmulatedProgrammer device { smallChip() };
    AnswersWithoutAPort answersWithoutAPort;
    Fake fake;
    const std::unique_ptr<midiports::Backend> backend;
    testmidi::ScopedBackend scoped { *backend };
    testsupport::RecordingListener posts;
    testsupport::RecordingListener logView;
    LogWriter log;
    ScratchDirectory scratch;
    Communication link;
};
}
