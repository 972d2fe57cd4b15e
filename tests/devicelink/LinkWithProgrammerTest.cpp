// The link against the emulated programmer through the in-memory ports, with the message loop
// pumped and the timers shortened: every flash operation end to end, checked on the posted
// messages, the log, and the emulated flash or the read file.
//
// Timer periods: tests that are not about silence use periods whose nine ticks lie far above the
// emulator's reply time even on a loaded machine; tests about silence use very short ones.
#include "LinkTestSupport.h"

#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "support/Pattern.h"
#include "support/TempDirectory.h"
#include "support/TestSystem.h"

#include <cerrno>
#include <mutex>

using namespace linktest;
using emulator::EmulatedProgrammer;
using testsupport::pattern;
using testsupport::readFileBytes;
using testsupport::recorded;

namespace
{
// The erase unit that the expected progress posts count in: 0x20000 bytes, the 128 KB of each
// group in the fixture's driver image, so eight groups fill the 1 MB chip.
constexpr size_t sectorSize = 0x20000;

// Each test gets a fresh emulated programmer, wired through the in-memory backend, and a link set
// up by prepareLink. Members are destroyed in reverse order of declaration, so link goes first,
// before the log writer, the listeners and the backend it was handed.
class LinkWithProgrammer : public ::testing::Test
{
protected:
    // Called from SetUp rather than from the constructor, so an override in a derived fixture such
    // as EraseWithProgrammer takes effect. The base asks only for a chip of chipSize bytes and
    // leaves the config's other fields as they are.
    virtual EmulatedProgrammer::Config config()
    {
        EmulatedProgrammer::Config c;
        c.flashSize = chipSize;
        return c;
    }

    void SetUp() override
    {
        device = std::make_unique<EmulatedProgrammer>(config());
        backend.addInput("QVD In");
        backend.addOutput("QVD Out");
        // Connects the backend's port 0 to the emulated device; the doubling and late-packet tests
        // rewire the same port to their wrappers and back again.
        backend.wire(0, device.get(), 0);
        prepareLink(link, posts, log, logView);
    }

    // Hands the clock and message boxes back even when a test ended early, since prepareLink
    // replaced them for the whole process.
    void TearDown() override { restorePlatform(); }

    // Runs the three scan passes by hand; the link then holds the programmer's ports.
    void connect()
    {
        link.restartScan();
        // The scan only ends when the three passes reach the programmer; on failure the test stops
        // here, because every later step needs the link holding its ports.
        ASSERT_TRUE(testmidi::finishScanByHand(link, backend));
        // Drops the scan's posts, log and device traffic, so each check sees only what the test's
        // own operation caused.
        forget();
    }

    // Returns the newest MSG_JOB_FINISHED, so callers compare the outcome against
    // recorded(MSG_JOB_FINISHED, ok, code).
    Posted finish() { return awaitJobFinished(posts); }

    void downloadDriver()
    {
        // The driver is loaded before each job that needs it. The progress bounds 0 and 100 appear
        // as 0 and 1000 in the first MSG_PROGRESS, a factor of ten the tests rely on throughout.
        link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
        ASSERT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
        forget();
    }

    void forget()
    {
        // Posts still queued are delivered before the records are cleared; otherwise they would
        // land in the next step's record and break its exact comparisons.
        testsupport::deliverPosted();
        posts.messages.clear();
        logView.messages.clear();
        device->clearTraffic();
    }

    juce::String logSoFar(bool styled = false)
    {
        // Log appends reach the listener as posted messages, so they are delivered first or the
        // text would lag behind the link.
        testsupport::deliverPosted();
        return logText(logView, styled);
    }

    Bytes flash(size_t offset, size_t length) const { return device->flashBytes(offset, length); }

    // One group of eight 128 KB sectors, 1 MB in all, which matches chipSize; the flash test
    // checks that link.sectorCount comes out as 8.
    const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S");
    std::unique_ptr<EmulatedProgrammer> device;
    testmidi::InMemoryBackend backend;
    // Built after backend, which it is handed, and destroyed before it.
    testmidi::ScopedBackend scoped { backend };
    testsupport::RecordingListener posts;
    testsupport::RecordingListener logView;
    LogWriter log;
    ScratchDirectory scratch;
    Communication link;
};

// ---- Driver and flash test ------------------------------------------------------------------

TEST_F(LinkWithProgrammer, TheDriverArrivesWholeAndTheFlashTestReportsItsOutcome)
{
    struct Case
    {
        const char* name;
        // A status that failNext makes the device answer the flash test with.
        int forcedStatus; // -1: the device's own answer
        const char* styledTestLine;
        std::vector<Posted> afterTest;
    };
    // The styled lines show the outcome in bold and colour; a device time-out is logged plainly
    // and still fails the job.
    const Case cases[] = {
        { "passes", -1, "Testing flash \"S29GL256_S\"...<b><#FF008000>OK.\n</b><#black>", { recorded(MSG_JOB_FINISHED, 0, 0) } },
        { "fails", 4, "Testing flash \"S29GL256_S\"...<b><#FFFF0000>Fail.\n</b><#black>",
          { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) } },
        { "times out in the device", 2, "Testing flash \"S29GL256_S\"...Timer out when operating the flash.\n",
          { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) } },
    };
    connect();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // 12.5 and 25.0 come back as 125 and 250 in the MSG_PROGRESS with first value 4, the
        // factor of ten again. The driver download itself finishes well in every case; only the
        // test that follows differs.
        link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 12.5f, 25.0f);
        EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_EQ(posts.messages, (std::vector<Posted> {
                                      recorded(MSG_PROGRESS, 4, 125, 250),
                                      recorded(MSG_PROGRESS, 2, 0, 1),
                                      recorded(MSG_PROGRESS, 2, 4096, 4096),
                                      recorded(MSG_PROGRESS, 0, 0, 0),
                                      recorded(MSG_JOB_FINISHED, 0, 0),
                                  }));
        EXPECT_EQ(logSoFar(), "Sending flash driver for \"S29GL256_S\"...\nSend driver OK!\n");
        // The whole image must reach the device byte for byte, not just the 4096 bytes the
        // progress reports.
        EXPECT_EQ(device->driverImage(), driver);
        EXPECT_EQ(link.sectorCount, 8);
        forget();

        // Armed only after the download, so it hits the flash test and not the driver's blocks.
        if (c.forcedStatus >= 0)
            device->failNext(EmulatedProgrammer::Operation::FlashTest, 0, (uint8_t) c.forcedStatus);
        link.testFlash(0, "S29GL256_S");
        finish();
        EXPECT_EQ(posts.messages, c.afterTest);
        EXPECT_EQ(logSoFar(true), c.styledTestLine);
        // A finished test must leave no timer behind, or a later tick could act on an operation
        // that is over.
        EXPECT_FALSE(link.isTimerRunning());
        forget();
    }
}

// ---- Erase ----------------------------------------------------------------------------------

// The chip sits at byte 0x8000000 of the device's bus, where page 0x400 puts it.
class EraseWithProgrammer : public LinkWithProgrammer
{
protected:
    EmulatedProgrammer::Config config() override
    {
        auto c = LinkWithProgrammer::config();
        // 0x8000000 is 0x400 times 0x20000, so the link's page 0x400 reaches the chip's first
        // byte.
        c.flashBase = 0x8000000;
        return c;
    }
};

TEST_F(EraseWithProgrammer, ErasesTheSectorsTheRangeTouchesAndAdjustsTheLength)
{
    struct Case
    {
        const char* name;
        bool words;
        size_t fileSize; // 0: the data in memory ("***")
        int flashOffset, length, fileOffset;
        size_t erasedFrom, erasedTo; // chip offsets; equal: nothing erased
        const char* log;
        bool refused;
    };
    // Worked example, "past the last sector": a 0x30000-byte file at flash offset 0xE0000 would
    // run past the 1 MB chip, so the length becomes 0x100000 - 0xE0000 = 0x20000 and exactly one
    // sector is erased. With length 0 a file's own size is used, and the erase always covers whole
    // sectors: a 0x30000-byte file clears 0x40000 bytes.
    const Case cases[] = {
        { "file shorter than a sector pair", false, 0x30000, 0, 0, 0, 0, 0x40000,
          "Program length is set to 30000h bytes.\nErasing ...\nErase finished, time:00:00:00.000\n", false },
        { "file ending on a sector boundary", false, 0x40000, 0, 0x40000, 0, 0, 0x40000,
          "Erasing ...\nErase finished, time:00:00:00.000\n", false },
        { "data in memory", false, 0, 0x40000, 0x20000, 0, 0x40000, 0x60000,
          "Erasing ...\nErase finished, time:00:00:00.000\n", false },
        { "data in memory, word mode changes nothing", true, 0, 0x40000, 0x20000, 0, 0x40000, 0x60000,
          "Erasing ...\nErase finished, time:00:00:00.000\n", false },
        { "file in words", true, 0x30000, 0x20000, 0x8000, 0, 0x40000, 0x60000,
          "Program length is set to 20000h bytes.\nErasing ...\nErase finished, time:00:00:00.000\n", false },
        { "past the last sector", false, 0x30000, 0xE0000, 0, 0, 0xE0000, 0x100000,
          "Program length is larger than the flash size.\nProgram length is set to 20000h bytes.\nErasing ...\n"
          "Erase finished, time:00:00:00.000\n",
          false },
        { "offset inside a sector", false, 0x30000, 0x10000, 0, 0, 0, 0, "Flash offset must at the start of one sector!\n", true },
    };
    connect();
    downloadDriver();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case starts from a patterned chip, so both a missed sector and one erased too many
        // show in the comparison.
        const auto before = emulator::Bytes(pattern(chipSize, 1));
        device->setFlashBytes(0, before);
        link.setUseWordAddress(c.words);
        // "***" selects the data in memory instead of a file; only the file cases write one.
        juce::String file = "***";
        if (c.fileSize != 0)
            file = scratch.write("image.bin", pattern(c.fileSize, 2)).getFullPathName();

        link.eraseForProgram(file, 0x400, c.flashOffset, c.length, c.fileOffset, 10, 20);
        const auto finished = finish();

        EXPECT_EQ(logSoFar(), c.log);
        auto expected = before;
        // When erasedFrom equals erasedTo this fills nothing, and the whole chip must still match
        // the pattern, as in the refused case.
        std::fill(expected.begin() + (long) c.erasedFrom, expected.begin() + (long) c.erasedTo, 0xFF);
        // compareFlash names the first differing offset, which says far more than a bare mismatch
        // of 1 MB.
        EXPECT_TRUE(flash(0, chipSize) == expected) << "first difference at "
                                                   << device->compareFlash(0, expected);
        if (c.refused)
        {
            // A refused range posts only the failure; no progress is reported and nothing is
            // erased.
            EXPECT_EQ(posts.messages, (std::vector<Posted> { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) }));
        }
        else
        {
            // One MSG_PROGRESS with first value 1 per erased sector, counting up from 0; "data in
            // memory" erases 0x40000 to 0x60000, one sector, and so posts (1, 0, 1).
            const int sectors = (int) ((c.erasedTo - c.erasedFrom) / sectorSize);
            std::vector<Posted> expectedPosts = { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_PROGRESS, 4, 100, 200) };
            for (int i = 0; i < sectors; ++i)
                expectedPosts.push_back(recorded(MSG_PROGRESS, 1, i, sectors));
            expectedPosts.push_back(recorded(MSG_PROGRESS, 0, 0, 0));
            expectedPosts.push_back(recorded(MSG_JOB_FINISHED, 0, 0));
            EXPECT_EQ(posts.messages, expectedPosts);
            EXPECT_EQ(finished, recorded(MSG_JOB_FINISHED, 0, 0));
        }
        forget();
        // The per-case erase leaves the device's driver state spent, so the next case would
        // otherwise start without one.
        downloadDriver(); // the driver's timer runs again, as it does before every job
    }
}

// ---- Programming ----------------------------------------------------------------------------

TEST_F(LinkWithProgrammer, ProgramsFilesAndMemoryInBytesAndWords)
{
    struct Case
    {
        const char* name;
        bool fromFile;
        bool words;
        size_t sourceSize;
        int fileOffset, flashOffset, length;
        size_t sourceFrom, flashAt, count; // what must land where
    };
    // In words, both offsets and the length count two-byte units: file offset 0x100, flash offset
    // 0x8000 and length 0x80 land as source byte 0x200 at flash 0x10000 for 0x100 bytes. Length 0
    // programs up to the file's end, a length past the end is clipped to the file, and data in
    // memory ignores word mode.
    const Case cases[] = {
        { "file range in bytes", true, false, 0x1000, 0x100, 0x8000, 0x80, 0x100, 0x8000, 0x80 },
        { "file range in words", true, true, 0x1000, 0x100, 0x8000, 0x80, 0x200, 0x10000, 0x100 },
        { "file to its end", true, false, 10000, 0x10, 0x20000, 0, 0x10, 0x20000, 10000 - 0x10 },
        { "length beyond the file", true, false, 10000, 0, 0x20000, 0x10000, 0, 0x20000, 10000 },
        { "memory, never in words", false, true, 10000, 0, 0x40000, 10000, 0, 0x40000, 10000 },
    };
    connect();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        downloadDriver();
        // The erased state the trailing-block check and the check before the target rely on.
        device->fillFlash(0, chipSize, 0xFF);
        link.setUseWordAddress(c.words);
        const auto source = pattern(c.sourceSize, 3);

        if (c.fromFile)
            link.programFile(scratch.write("image.bin", source).getFullPathName(), 0, c.fileOffset, c.flashOffset,
                             c.length, 0, 100);
        else
            link.programFromMemory(source.data(), 0, c.flashOffset, c.length, 0, 100);

        EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_TRUE(logSoFar().endsWith("Program OK.\n"));
        EXPECT_EQ(flash(c.flashAt, c.count), Bytes(source.begin() + (long) c.sourceFrom, source.begin() + (long) (c.sourceFrom + c.count)));
        // The whole last block is programmed: beyond the data the flash must stay erased.
        const size_t blockEnd = c.flashAt + (c.count + 4095) / 4096 * 4096;
        // Worked example: 10000 bytes make (10000 + 4095) / 4096 = 3 blocks, so blockEnd lies
        // 12288 bytes on and the 2288 bytes after the data must still read 0xFF.
        EXPECT_EQ(flash(c.flashAt + c.count, blockEnd - c.flashAt - c.count), Bytes(blockEnd - c.flashAt - c.count, 0xFF));
        // Nothing may be written below the target address either.
        EXPECT_EQ(flash(0, c.flashAt), Bytes(c.flashAt, 0xFF));
        forget();
    }
}

// A status other than 2 and 3 while blocks are still to be sent ends the download as a failure;
// on the last block's acknowledgement it completes the download, as the device expects.
TEST_F(LinkWithProgrammer, ADownloadTheDeviceStopsWithBlocksLeftFails)
{
    struct Case
    {
        const char* name;
        bool driver;
        int refusedBlock;
        uint8_t status;
        std::vector<Posted> postsAfterStart;
        const char* logEnd;
        int blocksSent;
    };
    // refusedBlock counts from 0. A 10000-byte program makes three blocks; refusing the second
    // means two CMD_DATA frames arrive and one progress post at 4096. Refusing the third still
    // ends well, with all three blocks sent.
    const Case cases[] = {
        { "driver, first of two blocks", true, 0, 1,
          { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) },
          "Sending flash driver for \"S29GL256_S\"...\nThe device stopped the transfer (status 1).\n", 1 },
        { "program, second of three blocks", false, 1, 4,
          { recorded(MSG_PROGRESS, 2, 4096, 10000), recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) },
          "The device stopped the transfer (status 4).\n", 2 },
        { "program, the last block", false, 2, 4,
          { recorded(MSG_PROGRESS, 2, 4096, 10000), recorded(MSG_PROGRESS, 2, 8192, 10000), recorded(MSG_JOB_FINISHED, 0, 0) },
          "Program OK.\n", 3 },
    };
    // 8192 bytes give the driver two blocks, so refusing the first leaves one still to send.
    const auto twoBlockDriver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S", 8192);
    const auto source = pattern(10000, 8);
    connect();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (! c.driver)
            downloadDriver();
        device->fillFlash(0, chipSize, 0xFF);
        device->failNext(c.driver ? EmulatedProgrammer::Operation::DriverBlock : EmulatedProgrammer::Operation::ProgramBlock,
                         c.refusedBlock, c.status);

        if (c.driver)
            link.sendFlashDriver(twoBlockDriver.data(), (int) twoBlockDriver.size(), "S29GL256_S", 0, 100);
        else
            link.programFromMemory(source.data(), 0, 0x20000, (int) source.size(), 0, 100);
        finish();
        // Waits for all traffic to settle, so countReceived below sees any frame the link might
        // still send after the refusal.
        ASSERT_TRUE(backend.waitUntilIdle());

        std::vector<Posted> expected = { recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_PROGRESS, 2, 0, 1) };
        expected.insert(expected.end(), c.postsAfterStart.begin(), c.postsAfterStart.end());
        EXPECT_EQ(posts.messages, expected);
        EXPECT_TRUE(logSoFar().endsWith(c.logEnd)) << logSoFar();
        EXPECT_EQ(device->countReceived(CMD_DATA), c.blocksSent);
        EXPECT_FALSE(link.isTimerRunning());
        EXPECT_FALSE(link.sendingBlocks);
        // Only a failed job is required to return the link to OP_IDLE; the successful last-block
        // case is not checked for it.
        if (c.postsAfterStart.back().param1 != 0)
        {
            EXPECT_EQ(link.operation, OP_IDLE);
        }
        if (! c.driver)
        {
            // In all three program cases the first block was accepted, so it must be in the flash
            // even when the job failed.
            EXPECT_EQ(flash(0x20000, 4096), Bytes(source.begin(), source.begin() + 4096));
        }
        // Clears whatever failNext armed so it cannot hit the next case.
        device->clearFaults();
        forget();
    }
}

// ---- Replies that come twice ----------------------------------------------------------------

// Hands every status reply of the device on twice, as a flaky interface or a merged MIDI stream
// might.
class DoubledStatusReplies : public testmidi::Endpoint
{
public:
    explicit DoubledStatusReplies(EmulatedProgrammer& d) : device(d) {}

    // Wraps the device's reply channel for this one call, so only replies to this frame are
    // doubled.
    void receiveFromHost(int output, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        Doubling doubling(replies);
        device.receiveFromHost(output, data, size, doubling);
    }

private:
    struct Doubling : testmidi::ReplyChannel
    {
        explicit Doubling(testmidi::ReplyChannel& r) : target(r) {}
        void send(std::vector<uint8_t> message, int delayMs) override
        {
            // Only the device's 8-byte CMD_ACK frames are doubled; data packets and anything else
            // pass through once.
            if (message.size() == 8 && message[5] == CMD_ACK)
                target.send(message, delayMs);
            target.send(std::move(message), delayMs);
        }
        testmidi::ReplyChannel& target;
    };

    EmulatedProgrammer& device;
};

TEST_F(LinkWithProgrammer, AStatusReplyThatComesTwiceEndsTheOperationOnce)
{
    const auto block = pattern(4096, 9);
    struct Case
    {
        const char* name;
        std::function<void()> start;
        std::vector<Posted> posts;
        const char* lastLogLine;
        std::vector<int> commandsSent;
    };
    // commandsSent lists every frame the device received; an extra frame would mean the second
    // acknowledgement was taken as a reply to a new step.
    const Case cases[] = {
        { "driver download",
          [&] { link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100); },
          { recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_PROGRESS, 2, 0, 1), recorded(MSG_PROGRESS, 2, 4096, 4096),
            recorded(MSG_PROGRESS, 0, 0, 0), recorded(MSG_JOB_FINISHED, 0, 0) },
          "Send driver OK!\n", { CMD_LOAD_DRIVER, CMD_DATA } },
        { "flash test that passes", [&] { link.testFlash(0, "S29GL256_S"); }, { recorded(MSG_JOB_FINISHED, 0, 0) },
          "OK.\n", { CMD_TEST_FLASH } },
        // The second reply must not turn the failure into a success.
        { "flash test that fails",
          [&] {
              device->failNext(EmulatedProgrammer::Operation::FlashTest, 0, 4);
              link.testFlash(0, "S29GL256_S");
          },
          { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) }, "Fail.\n", { CMD_TEST_FLASH } },
        { "erase of one sector", [&] { link.eraseForProgram("***", 0, 0x20000, 0x20000, 0, 0, 100); },
          { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_PROGRESS, 1, 0, 1),
            recorded(MSG_PROGRESS, 0, 0, 0), recorded(MSG_JOB_FINISHED, 0, 0) },
          "Erase finished, time:00:00:00.000\n", { CMD_ERASE_SECTOR } },
        { "program of one block", [&] { link.programFromMemory(block.data(), 0, 0x20000, 4096, 0, 100); },
          { recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_PROGRESS, 2, 0, 1), recorded(MSG_PROGRESS, 2, 4096, 4096),
            recorded(MSG_PROGRESS, 0, 0, 0), recorded(MSG_JOB_FINISHED, 0, 0) },
          "Program OK.\n", { CMD_SET_ADDRESS, CMD_DATA } },
    };
    connect();
    downloadDriver();
    DoubledStatusReplies doubled(*device);
    // From here on the device's replies pass through the doubling wrapper.
    backend.wire(0, &doubled, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.start();
        finish();
        ASSERT_TRUE(backend.waitUntilIdle());
        testsupport::deliverPosted();

        EXPECT_EQ(posts.messages, c.posts);
        const auto logged = logSoFar();
        // Compares the log from the first occurrence of the line to its end, so the line must come
        // once and last, with nothing logged after it by the second reply.
        EXPECT_EQ(logged.fromFirstOccurrenceOf(c.lastLogLine, true, false), c.lastLogLine) << logged;
        std::vector<int> commands;
        for (const auto& frame : device->received())
            commands.push_back(frame[5]);
        EXPECT_EQ(commands, c.commandsSent);
        forget();
    }
    // Restores the direct wiring before doubled goes out of scope, so the backend keeps no
    // reference to it.
    backend.wire(0, device.get(), 0);
}

// A MIDI loop in the cabling sends each of the tool's frames back on its input; the packet
// acknowledges of a read then arrive as status replies of the device.
TEST_F(LinkWithProgrammer, WithTheToolsFramesEchoedEveryOperationEndsOnce)
{
    const auto source = pattern(10000, 10);
    const auto file = scratch.file("read.bin");
    struct Step
    {
        const char* name;
        std::function<void()> start;
        Posted finished;
    };
    const Step steps[] = {
        { "driver", [&] { link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100); },
          recorded(MSG_JOB_FINISHED, 0, 0) },
        { "flash test", [&] { link.testFlash(0, "S29GL256_S"); }, recorded(MSG_JOB_FINISHED, 0, 0) },
        { "erase", [&] { link.eraseForProgram("***", 0, 0x20000, 0x40000, 0, 0, 100); }, recorded(MSG_JOB_FINISHED, 0, 0) },
        { "program", [&] { link.programFromMemory(source.data(), 0, 0x20000, (int) source.size(), 0, 100); },
          recorded(MSG_JOB_FINISHED, 0, 0) },
        { "read back", [&] { link.readToFile(file.getFullPathName(), 0, 0x20000, (int) source.size(), 0, 100); },
          recorded(MSG_JOB_FINISHED, 0, 0) },
    };
    // Set before connect, so the read-back step arrives in 700-byte packets, several per block.
    device->setPacketDataBytes(700);
    connect();
    // Turned on only after connect, so the scan runs without the echo and every step below runs
    // with it.
    device->setEcho(true);
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.start();
        EXPECT_EQ(finish(), step.finished);
        ASSERT_TRUE(backend.waitUntilIdle());
        testsupport::deliverPosted();
        // forget cleared the record after the previous step, so exactly one finish belongs to this
        // step.
        EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 1);
        forget();
    }
    // Checked at the end because the program and read-back steps build on each other: what was
    // programmed at 0x20000 must come back in the file unchanged.
    EXPECT_EQ(flash(0x20000, source.size()), source);
    EXPECT_EQ(readFileBytes(file), source);
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(LinkWithProgrammer, ReadsRangesIntoTheFileWithAndWithoutTheTrailer)
{
    struct Case
    {
        const char* name;
        bool fullSpeed;
        int packetBytes; // 0: one packet per block
        bool words;
        int flashOffset, length;
        size_t from, count;
    };
    // Length 0 reads to the chip's end: from 0xF0000 that is 0x10000 bytes. In words the offset
    // 0x8000 and length 0x1000 become byte 0x10000 and 0x2000 bytes.
    const Case cases[] = {
        { "twelve bytes, plain", false, 0, false, 0x1FFF4, 12, 0x1FFF4, 12 },
        { "twelve bytes, with trailer", true, 0, false, 0x1FFF4, 12, 0x1FFF4, 12 },
        { "three blocks and a bit, small packets", true, 512, false, 0x20000, 3 * 4096 + 100, 0x20000, 3 * 4096 + 100 },
        { "to the end of the flash", false, 1000, false, 0xF0000, 0, 0xF0000, 0x10000 },
        { "in words", true, 4100, true, 0x8000, 0x1000, 0x10000, 0x2000 },
    };
    device->setFlashBytes(0, pattern(chipSize, 4));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Reconnects inside the loop because the scan is where the link learns fullSpeedMode,
        // which the next assertion checks.
        device->setFullSpeed(c.fullSpeed, c.fullSpeed);
        device->setPacketDataBytes(c.packetBytes);
        connect();
        ASSERT_EQ(link.fullSpeedMode, c.fullSpeed);
        downloadDriver();
        link.setUseWordAddress(c.words);
        const auto file = scratch.file("read.bin");

        link.readToFile(file.getFullPathName(), 0, c.flashOffset, c.length, 50, 75);
        EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));

        EXPECT_EQ(readFileBytes(file), flash(c.from, c.count));
        EXPECT_EQ(logSoFar(), "Reading...\nRead finished, read time:00:00:00.000\nRead OK.\n");
        // 50 and 75 come back as 500 and 750. After (3, 0, 1) one post follows per block, giving
        // its starting offset and the total: twelve bytes post (3, 0, 12), and 3 * 4096 + 100
        // bytes post four.
        std::vector<Posted> expected = { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_PROGRESS, 4, 500, 750),
                                         recorded(MSG_PROGRESS, 3, 0, 1) };
        for (size_t at = 0; at < c.count; at += 4096)
            expected.push_back(recorded(MSG_PROGRESS, 3, (int) at, (int) c.count));
        expected.push_back(recorded(MSG_PROGRESS, 0, 0, 0));
        expected.push_back(recorded(MSG_JOB_FINISHED, 0, 0));
        EXPECT_EQ(posts.messages, expected);
        EXPECT_FALSE(link.isTimerRunning());
        forget();
    }
}

TEST_F(LinkWithProgrammer, AReadRecoversFromBlocksThatArriveWrong)
{
    struct Case
    {
        const char* name;
        int readMs;
        std::function<void(EmulatedProgrammer&)> fault;
        const char* logStart;
    };
    // A time-out retry logs "Time out, retry...1", while a trailer mismatch only adds a "." before
    // the read finishes; the log's start tells which path the link took.
    const Case cases[] = {
        // Only the trailer tells: the block is asked for again at once.
        { "corrupted trailer", patient, [](EmulatedProgrammer& d) { d.corruptTrailer(); }, "Reading...\n.Read finished" },
        // The last packet leaves the block short: no acknowledge, the time-out asks again.
        { "block cut short", 5, [](EmulatedProgrammer& d) { d.cutBlock(3000); }, "Reading...\nTime out, retry...1" },
        { "packet lost", 5, [](EmulatedProgrammer& d) { d.dropPacket(2); }, "Reading...\nTime out, retry...1" },
        // A packet more than the block: cut at the block, then the trailer decides.
        { "extra packet", patient, [](EmulatedProgrammer& d) { d.extraPacket(); }, "Reading...\n.Read finished" },
    };
    device->setFlashBytes(0, pattern(chipSize, 5));
    device->setPacketDataBytes(1024);
    connect();
    ASSERT_TRUE(link.fullSpeedMode);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        downloadDriver();
        // Set after downloadDriver, so the driver download still runs under the patient periods
        // and only the read uses the case's shorter wait.
        link.setTimerPeriods({ never, patient, c.readMs });
        c.fault(*device);
        const auto file = scratch.file("read.bin");

        link.readToFile(file.getFullPathName(), 0, 0x60000, 2 * 4096, 0, 100);
        EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));

        // Whatever went wrong, the file must end up exactly as the flash, with the faulty block
        // read again.
        EXPECT_EQ(readFileBytes(file), flash(0x60000, 2 * 4096));
        EXPECT_TRUE(logSoFar().startsWith(c.logStart)) << logSoFar();
        EXPECT_TRUE(logSoFar().endsWith("Read OK.\n"));
        EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 1);
        device->clearFaults();
        forget();
    }
}

// A full disk must fail the read: the file may be the backup that the update later writes back
// to the flash. The file is made, but no byte written to it is taken.
TEST_F(LinkWithProgrammer, AReadWhoseFileCannotBeWrittenFails)
{
    // The file name is taken before the limit is set; the file itself can still be made under a
    // size limit of 0.
    const auto refusing = scratch.file("read.bin").getFullPathName();
    struct Case
    {
        const char* name;
        int length; // fails at the close (the bytes sit in the buffer) or at a block's write
    };
    const Case cases[] = { { "twelve bytes", 12 }, { "three blocks", 3 * 4096 } };
    connect();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        downloadDriver();
        {
            // The limit lasts only for this block, so the checks below run with normal file writes
            // again.
            const testsupport::FileSizeLimit full(0);
            // Where no such limit can be set, the whole test is skipped rather than run without a
            // full disk.
            if (! full.active())
                GTEST_SKIP() << "needs a per-process limit on the size of written files (RLIMIT_FSIZE)";
            link.readToFile(refusing, 0, 0, c.length, 0, 100);
            // Fails with second value 1, where the silent read below ends with 5.
            EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 1, 1));
        }
        // The file and the system's reason, for the user.
        const auto problem = link.takeFileProblem();
        EXPECT_TRUE(problem.contains(refusing)) << problem;
        // The reason text is built from EFBIG by the platform, so the check does not depend on its
        // exact wording.
        EXPECT_TRUE(problem.contains(platform::fileProblem(refusing, EFBIG).reason)) << problem;
        EXPECT_TRUE(logSoFar().endsWith("Can't write the read data to the file.\n")) << logSoFar();
        EXPECT_FALSE(logSoFar().contains("Read OK.")) << logSoFar();
        EXPECT_EQ(only(posts, { MSG_OPERATION_STATE }).back(), recorded(MSG_OPERATION_STATE, 1, 0));
        EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 1);
        // The failed read still closes and releases the file.
        EXPECT_EQ(link.readFile, nullptr);
        EXPECT_FALSE(link.isTimerRunning());
        forget();
    }
}

TEST_F(LinkWithProgrammer, ASilentReadIsAskedForTenTimesMoreThenFails)
{
    connect();
    downloadDriver();
    // A 2 ms read wait lets eleven time-outs pass quickly.
    link.setTimerPeriods({ never, patient, 2 });
    // The device answers nothing from the next CMD_SET_ADDRESS on, so every request of the read
    // times out.
    device->silenceFromNext(CMD_SET_ADDRESS);

    link.readToFile(scratch.file("read.bin").getFullPathName(), 0, 0, 4096, 0, 100);
    EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 1, 5));

    EXPECT_EQ(logSoFar(), "Reading...\nTime out, retry...1,2,3,4,5,6,7,8,9,10The device has no response.\n");
    EXPECT_EQ(posts.messages, (std::vector<Posted> {
                                  recorded(MSG_OPERATION_STATE, 0, 0),
                                  recorded(MSG_PROGRESS, 4, 0, 1000),
                                  recorded(MSG_PROGRESS, 3, 0, 1),
                                  recorded(MSG_OPERATION_STATE, 1, 0),
                                  recorded(MSG_JOB_FINISHED, 1, 5),
                              }));
    // The first request and ten retries: 11 in all, matching the retry numbers 1 to 10 in the log.
    EXPECT_EQ(device->countReceived(CMD_SET_ADDRESS), 11);
    EXPECT_FALSE(link.isTimerRunning());
    EXPECT_EQ(link.operation, OP_IDLE);
    EXPECT_EQ(link.readFile, nullptr);
}

// Holds the device's first packet of a read until the link has asked for the block again, then
// lets it arrive after the answer to that retry: a late packet crossing a time-out retry.
class LateFirstPacket : public testmidi::Endpoint
{
public:
    explicit LateFirstPacket(EmulatedProgrammer& d) : device(d) {}

    void receiveFromHost(int output, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        // What this wrapper takes for a read request: a 12-byte CMD_SET_ADDRESS frame with 0x01 at
        // byte 10.
        const bool readRequest = size == 12 && data[5] == CMD_SET_ADDRESS && data[10] == 0x01;
        std::lock_guard<std::mutex> held(mutex);
        // The first read request is answered into a private capture, so its packets are held back
        // and the link sees no reply and times out.
        if (readRequest && state == State::waitingForRequest)
        {
            Capture capture;
            device.receiveFromHost(output, data, size, capture);
            late = std::move(capture.messages);
            state = State::holding;
            return;
        }
        device.receiveFromHost(output, data, size, replies);
        // The retry has been answered normally, and only then are the held packets sent, so they
        // arrive after the answer to the retry.
        if (readRequest && state == State::holding)
        {
            for (auto& message : late)
                replies.send(std::move(message));
            state = State::released;
        }
    }

    // Lets the test confirm that the late packets really crossed a retry rather than the read
    // ending before the hold.
    bool released()
    {
        std::lock_guard<std::mutex> held(mutex);
        return state == State::released;
    }

private:
    struct Capture : testmidi::ReplyChannel
    {
        void send(std::vector<uint8_t> message, int) override { messages.push_back(std::move(message)); }
        std::vector<std::vector<uint8_t>> messages;
    };
    // Moves only forward: waiting for the first request, holding its answer, then released after
    // the retry.
    enum class State
    {
        waitingForRequest,
        holding,
        released
    };

    EmulatedProgrammer& device;
    // receiveFromHost and released are called from different threads, so the state and the held
    // packets are shared under this lock.
    std::mutex mutex;
    State state = State::waitingForRequest;
    std::vector<std::vector<uint8_t>> late;
};

TEST_F(LinkWithProgrammer, ALatePacketCrossingARetryCorruptsNeitherTheBlockNorTheFile)
{
    device->setFlashBytes(0, pattern(chipSize, 6));
    device->setPacketDataBytes(1024);
    connect();
    downloadDriver();
    LateFirstPacket lateDevice(*device);
    backend.wire(0, &lateDevice, 0);
    // 20 ms is short enough for the held first packet to trigger a time-out retry, yet the patient
    // driver periods are kept.
    link.setTimerPeriods({ never, patient, 20 });

    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0x80000, 6 * 4096, 0, 100);
    EXPECT_EQ(finish(), recorded(MSG_JOB_FINISHED, 0, 0));
    ASSERT_TRUE(backend.waitUntilIdle());
    // Pumps 50 ms more so any packet still on its way is handled before the file is checked.
    testsupport::pumpFor(50); // anything still on its way is handled, and must change nothing

    EXPECT_TRUE(lateDevice.released());
    EXPECT_EQ(readFileBytes(file), flash(0x80000, 6 * 4096));
    // The retry must appear in the log, showing the time-out path was taken.
    EXPECT_TRUE(logSoFar().startsWith("Reading...\nTime out, retry...1")) << logSoFar();
    EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 1);
    // Restores the device's direct wiring before lateDevice goes out of scope.
    backend.wire(0, device.get(), 0);
}
}
