// The link's transfer engine driven by direct calls: replies are handed to the receive path as
// the input thread would hand them, and the timer's ticks are given by hand, so every count of
// silent ticks and every retry is exact and nothing waits on a clock.
#include "LinkTestSupport.h"

#include "support/Pattern.h"
#include "support/TempDirectory.h"

#include <thread>

using namespace linktest;
using testsupport::pattern;
using testsupport::readFileBytes;
using testsupport::recorded;

namespace
{
class LinkStateMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::setTickSource([this] { return now.load(); });
        platform::setMessageBoxHandler([this](const juce::String& text) { onBox(text); });
        log.setEditor(&logView);
        link.setListener(&posts);
        link.setLogWriter(&log);
        link.setTimerPeriods({ never, never, never });
        auto capture = std::make_unique<CapturingOutput>();
        output = capture.get();
        link.chosenOutput = std::move(capture);
    }

    void TearDown() override
    {
        platform::setTickSource(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    virtual void onBox(const juce::String& text) { boxes.add(text); }

    void deliver(const Bytes& message)
    {
        link.handleIncomingMidiMessage(nullptr, juce::MidiMessage(message.data(), (int) message.size()));
    }

    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            link.timerCallback();
    }

    // Downloads a driver of 256 sectors of 128 KiB and forgets what that posted and logged; the
    // driver's timer keeps running, as it does before every flash test.
    void downloadDriver()
    {
        const auto image = driverImage({ { 128, 256 } });
        link.sendFlashDriver(image.data(), (int) image.size(), "S29GL256_S", 0, 100);
        deliver(deviceAck(0));
        forget();
    }

    void forget()
    {
        testsupport::deliverPosted();
        posts.messages.clear();
        logView.messages.clear();
        output->clear();
    }

    std::vector<Posted> postsSoFar()
    {
        testsupport::deliverPosted();
        return posts.messages;
    }

    juce::String logSoFar(bool styled = false)
    {
        testsupport::deliverPosted();
        return logText(logView, styled);
    }

    // Sends the 4096 (or 4100) bytes of one read block in packets of `packetData` bytes.
    void sendReadBlock(const Bytes& block, size_t packetData = 511)
    {
        for (size_t at = 0; at < block.size(); at += packetData)
        {
            const size_t n = std::min(packetData, block.size() - at);
            deliver(devicePacket(at + n == block.size(), block.data() + at, n));
        }
    }

    std::atomic<uint32_t> now { 1000 };
    juce::StringArray boxes;
    testsupport::RecordingListener posts;
    testsupport::RecordingListener logView;
    LogWriter log;
    ScratchDirectory scratch;
    Communication link;
    CapturingOutput* output = nullptr;
};

// ---- Downloads -------------------------------------------------------------------------------

TEST_F(LinkStateMachine, ProgrammingSendsBlocksOnAcknowledgementsAndFillsTheShortLastOneWithFF)
{
    const auto data = pattern(10000, 7);
    now = 1000;
    link.programFromMemory(data.data(), 0, 0x40000, (int) data.size(), 10, 20);
    deliver(deviceAck(0));
    deliver(deviceAck(0));
    now = 2500;
    deliver(deviceAck(0));

    const auto frames = output->sent();
    ASSERT_EQ(commandsOf(frames), (std::vector<int> { CMD_SET_ADDRESS, CMD_DATA, CMD_DATA, CMD_DATA }));
    EXPECT_EQ(frames[0], (Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF7 }));
    EXPECT_EQ(blockOf(frames[1]), Bytes(data.begin(), data.begin() + 4096));
    EXPECT_EQ(blockOf(frames[2]), Bytes(data.begin() + 4096, data.begin() + 8192));
    // The last block carries 1808 bytes; the rest would otherwise still hold the previous block.
    Bytes last(data.begin() + 8192, data.end());
    last.resize(4096, 0xFF);
    EXPECT_EQ(blockOf(frames[3]), last);

    EXPECT_EQ(postsSoFar(), (std::vector<Posted> {
                                recorded(MSG_PROGRESS, 4, 100, 200),
                                recorded(MSG_PROGRESS, 2, 0, 1),
                                recorded(MSG_PROGRESS, 2, 4096, 10000),
                                recorded(MSG_PROGRESS, 2, 8192, 10000),
                                recorded(MSG_PROGRESS, 2, 12288, 10000),
                                recorded(MSG_PROGRESS, 0, 0, 0),
                                recorded(MSG_JOB_FINISHED, 0, 0),
                            }));
    // No erase or read came first, so the total counts from the link's start.
    EXPECT_EQ(logSoFar(), "Program finished, time:00:00:01.500\nTotal time:00:00:02.500\nProgram OK.\n");
    EXPECT_FALSE(link.isTimerRunning());
}

TEST_F(LinkStateMachine, ADownloadStoppedEarlyLeavesNoBlockWaitingForAnAcknowledgement)
{
    downloadDriver();
    const auto data = pattern(3 * 4096, 3);
    link.programFromMemory(data.data(), 0, 0, (int) data.size(), 0, 100);
    deliver(deviceAck(2)); // the device gives up after the first block

    EXPECT_EQ(logSoFar(), "Timer out when operating the flash.\n");
    EXPECT_EQ(only(posts, { MSG_OPERATION_STATE, MSG_JOB_FINISHED }),
              (std::vector<Posted> { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) }));
    forget();

    // A stray acknowledgement now completes nothing and sends no further block ...
    deliver(deviceAck(0));
    EXPECT_TRUE(output->sent().empty());
    EXPECT_TRUE(postsSoFar().empty());

    // ... and a flash test's acknowledgement is the flash test's.
    link.testFlash(0, "S29GL256_S");
    deliver(deviceAck(0));
    EXPECT_EQ(commandsOf(output->sent()), (std::vector<int> { CMD_TEST_FLASH }));
    EXPECT_EQ(logSoFar(), "Testing flash \"S29GL256_S\"...OK.\n");
    EXPECT_EQ(postsSoFar(), (std::vector<Posted> { recorded(MSG_JOB_FINISHED, 0, 0) }));
}

// ---- Silence --------------------------------------------------------------------------------

TEST_F(LinkStateMachine, TheNinthSilentTickEndsAnOperationAndEveryReplyRestartsTheCount)
{
    downloadDriver();
    const auto data = pattern(3 * 4096, 5);
    link.programFromMemory(data.data(), 0, 0, (int) data.size(), 0, 100);
    tick(8);
    deliver(deviceAck(0)); // traffic: the count starts again
    tick(8);
    EXPECT_EQ(logSoFar(), "");
    EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 0);

    tick(1);
    EXPECT_EQ(logSoFar(), "The device has no response.\n");
    EXPECT_EQ(only(posts, { MSG_OPERATION_STATE, MSG_JOB_FINISHED }), (std::vector<Posted> { recorded(MSG_JOB_FINISHED, 1, 5) }));
    EXPECT_FALSE(link.isTimerRunning());
    EXPECT_EQ(link.operation, OP_IDLE);
}

TEST_F(LinkStateMachine, ASilentReadBlockIsAskedForAgainAndTheRetryLineEndsWhenItArrives)
{
    downloadDriver();
    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0x20000, 2 * 4096, 0, 100);
    const auto request = output->sent().at(0);

    // A last packet that leaves the block short gets no acknowledge: the time-out asks again,
    // once the line has been quiet as long again.
    const auto block1 = pattern(4096, 11);
    deliver(devicePacket(true, block1.data(), 3000));
    tick(8);
    EXPECT_EQ(output->sent().size(), 1u);
    tick(1);
    tick(Communication::quietTicks);
    EXPECT_EQ(output->sent(), (std::vector<Bytes> { request, request }));
    tick(9 + Communication::quietTicks);
    EXPECT_EQ(output->sent(), (std::vector<Bytes> { request, request, request }));

    // The block arrives whole after the second retry: it starts at the block's beginning again.
    sendReadBlock(block1);
    const auto block2 = pattern(4096, 12);
    sendReadBlock(block2);

    EXPECT_EQ(logSoFar(), "Reading...\nTime out, retry...1,2\nRead finished, read time:00:00:00.000\nRead OK.\n");
    EXPECT_EQ(only(posts, { MSG_OPERATION_STATE, MSG_JOB_FINISHED }),
              (std::vector<Posted> { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_JOB_FINISHED, 0, 0) }));
    Bytes expected = block1;
    expected.insert(expected.end(), block2.begin(), block2.end());
    EXPECT_EQ(readFileBytes(file), expected);
}

// Read answers carry no address: an answer that comes after the time-out would be taken for
// the block asked for next, and every later block would be one behind. After a time-out nothing
// is asked, and whatever comes is dropped, until the line has been quiet for as long as a
// time-out; the next read waits for the same quiet before its first request, since the answer
// to the last request of a read that timed out may come after it ended.
TEST_F(LinkStateMachine, AnAnswerThatComesAfterTheTimeOutIsDroppedAndNeverTakenForAnotherBlock)
{
    downloadDriver();
    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0x20000, 2 * 4096, 0, 100);
    const auto first = pattern(4096, 71);
    const auto second = pattern(4096, 72);
    const auto request = [](uint32_t address) { return emulator::host::setAddress(address, true); };
    ASSERT_EQ(output->sent(), (std::vector<Bytes> { request(0x20000) }));

    tick(9);
    // The late answer to the first request: dropped, and the quiet counted from it.
    sendReadBlock(first);
    tick(Communication::quietTicks - 1);
    EXPECT_EQ(output->sent().size(), 1u) << "nothing asked while the line is not quiet";
    EXPECT_TRUE(readFileBytes(file).empty());
    tick(1);
    EXPECT_EQ(output->sent(), (std::vector<Bytes> { request(0x20000), request(0x20000) }));
    sendReadBlock(first);
    sendReadBlock(second);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(readFileBytes(file), both);
    EXPECT_EQ(logSoFar(), "Reading...\nTime out, retry...1\nRead finished, read time:00:00:00.000\nRead OK.\n");
    EXPECT_EQ(only(posts, { MSG_JOB_FINISHED }), (std::vector<Posted> { recorded(MSG_JOB_FINISHED, 0, 0) }));
    forget();

    // The next read: its first request waits for quiet, and a second answer to the first read's
    // last request, still on its way, is dropped.
    const auto next = scratch.file("next.bin");
    link.readToFile(next.getFullPathName(), 0, 0x40000, 4096, 0, 100);
    EXPECT_TRUE(output->sent().empty());
    sendReadBlock(second);
    tick(Communication::quietTicks - 1);
    EXPECT_TRUE(output->sent().empty());
    tick(1);
    EXPECT_EQ(output->sent(), (std::vector<Bytes> { request(0x40000) }));
    const auto third = pattern(4096, 73);
    sendReadBlock(third);
    EXPECT_EQ(readFileBytes(next), third);
    forget();

    // With the line quiet since, a read after that asks at once.
    link.readToFile(next.getFullPathName(), 0, 0x60000, 4096, 0, 100);
    EXPECT_EQ(output->sent(), (std::vector<Bytes> { request(0x60000) }));
}

// A device that never stops sending would keep the wait for quiet, and the update, from ending.
TEST_F(LinkStateMachine, AWaitForQuietThatTheDeviceKeepsFillingEndsTheRead)
{
    downloadDriver();
    link.readToFile(scratch.file("read.bin").getFullPathName(), 0, 0, 4096, 0, 100);
    tick(9);
    const auto stray = pattern(100, 81);
    for (int i = 0; i < Communication::quietWaitLimit && countOf(posts, MSG_JOB_FINISHED) == 0; ++i)
    {
        deliver(devicePacket(true, stray.data(), stray.size()));
        tick(1);
        testsupport::deliverPosted();
    }
    // Its own reason: the device is there, and the status says what it does.
    EXPECT_EQ(only(posts, { MSG_OPERATION_STATE, MSG_JOB_FINISHED }),
              (std::vector<Posted> { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_OPERATION_STATE, 1, 0),
                                     recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_KEEPS_SENDING) }));
    EXPECT_TRUE(logSoFar().endsWith("The device does not stop sending.\n")) << logSoFar();
    EXPECT_EQ(commandsOf(output->sent()), (std::vector<int> { CMD_SET_ADDRESS })) << "never asked again";
    EXPECT_FALSE(link.isTimerRunning());
}

// A read goes on from the block that timed out: the answer given up on is dropped while the link
// waits for quiet, so it is never taken for the block asked for again nor for the next one. The
// time-outs count per block, so a line that is late now and then, more than ten times in one
// read, still reads it whole.
TEST_F(LinkStateMachine, AReadGoesOnFromTheBlockThatTimedOutAndNeverTakesTheLateAnswerForAnother)
{
    downloadDriver();
    const auto file = scratch.file("backup.bin");
    const Bytes blocks[] = { pattern(4096, 91), pattern(4096, 92), pattern(4096, 93) };
    const auto late = pattern(4096, 90); // what a late answer would put in the wrong place
    const auto asked = [this] {
        std::vector<uint32_t> addresses;
        for (const auto& frame : output->sent())
            if (frame.size() == 12 && frame[5] == CMD_SET_ADDRESS)
                addresses.push_back(emulator::decodeWordAddress(frame.data() + 6));
        return addresses;
    };

    link.readToFile(file.getFullPathName(), 0, 0x40000, 3 * 4096, 0, 100);
    sendReadBlock(blocks[0]);
    tick(9);
    sendReadBlock(late); // the second block's answer, after the time-out: dropped
    tick(Communication::quietTicks);
    EXPECT_EQ(asked(), (std::vector<uint32_t> { 0x40000, 0x41000, 0x41000 }));
    sendReadBlock(blocks[1]);
    sendReadBlock(blocks[2]);

    Bytes all;
    for (const auto& block : blocks)
        all.insert(all.end(), block.begin(), block.end());
    EXPECT_EQ(readFileBytes(file), all);
    EXPECT_EQ(logSoFar(), "Reading...\nTime out, retry...1\nRead finished, read time:00:00:00.000\nRead OK.\n");
    EXPECT_EQ(only(posts, { MSG_JOB_FINISHED }), (std::vector<Posted> { recorded(MSG_JOB_FINISHED, 0, 0) }));
    forget();

    // Six time-outs at each of the first two blocks, twelve in all, each with its late answer:
    // the read is whole.
    constexpr int timeOutsPerBlock = 6;
    static_assert(2 * timeOutsPerBlock > Communication::maxRetries, "more time-outs than one block may have");
    link.readToFile(file.getFullPathName(), 0, 0x40000, 3 * 4096, 0, 100);
    tick(Communication::quietTicks); // the last read timed out: this one begins with quiet
    for (int b = 0; b < 3; ++b)
    {
        for (int i = 0; i < (b < 2 ? timeOutsPerBlock : 0); ++i)
        {
            tick(9);
            sendReadBlock(late);
            tick(Communication::quietTicks);
        }
        sendReadBlock(blocks[b]);
    }
    EXPECT_EQ(readFileBytes(file), all);
    EXPECT_EQ(asked(), (std::vector<uint32_t> { 0x40000, 0x40000, 0x40000, 0x40000, 0x40000, 0x40000, 0x40000,
                                                0x41000, 0x41000, 0x41000, 0x41000, 0x41000, 0x41000, 0x41000,
                                                0x42000 }));
    EXPECT_EQ(logSoFar(), "Reading...\nTime out, retry...1,2,3,4,5,6\nTime out, retry...1,2,3,4,5,6\n"
                          "Read finished, read time:00:00:00.000\nRead OK.\n");
    EXPECT_EQ(only(posts, { MSG_JOB_FINISHED }), (std::vector<Posted> { recorded(MSG_JOB_FINISHED, 0, 0) }));
}

// ---- Read packets ---------------------------------------------------------------------------

TEST_F(LinkStateMachine, AFinalPacketOfTenBytesCarriesItsOneDataByte)
{
    downloadDriver();
    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0, 4096, 0, 100);
    const auto block = pattern(4096, 21);

    deliver(devicePacket(false, block.data(), 4095));
    const auto lastPacket = devicePacket(true, block.data() + 4095, 1);
    ASSERT_EQ(lastPacket.size(), 10u);
    deliver(lastPacket);

    EXPECT_EQ(postsSoFar().back(), (recorded(MSG_JOB_FINISHED, 0, 0)));
    EXPECT_EQ(readFileBytes(file), block);
}

TEST_F(LinkStateMachine, PacketsShorterThanTenBytesCarryNothingButCountAsTraffic)
{
    downloadDriver();
    link.readToFile(scratch.file("read.bin").getFullPathName(), 0, 0, 4096, 0, 100);
    output->clear();
    tick(8);
    deliver({ 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x01, 0x00, 0x05, 0xF7 }); // nine bytes
    tick(8);
    EXPECT_EQ(link.unpackPosition, 0);
    EXPECT_TRUE(output->sent().empty()) << "neither an acknowledge nor a retry";
    EXPECT_EQ(logSoFar(), "Reading...\n");
}

TEST_F(LinkStateMachine, APacketBeyondTheBlockIsCutAtTheBlockAndTheChecksDecide)
{
    struct Case
    {
        bool fullSpeed;
        bool goodTrailer;
        const char* logAfterBlock;
    };
    const Case cases[] = {
        { false, false, "Read finished" }, // 4096 bytes complete the block; the excess is dropped
        { true, true, "Read finished" },   // the trailer sits where it belongs, the excess after it
        { true, false, "." },              // the excess landed in the trailer: asked for again
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fullSpeed ? (c.goodTrailer ? "full speed, good" : "full speed, bad") : "plain");
        link.fullSpeedMode = c.fullSpeed;
        downloadDriver();
        const auto file = scratch.file("read.bin");
        link.readToFile(file.getFullPathName(), 0, 0, 100, 0, 100);

        const auto block = pattern(4096, 31);
        Bytes oversized = c.fullSpeed && c.goodTrailer ? withTrailer(block) : block;
        if (c.fullSpeed && ! c.goodTrailer)
            oversized.insert(oversized.end(), 4, 0x00);
        oversized.insert(oversized.end(), 900, 0xAB);
        if (c.fullSpeed && ! c.goodTrailer)
            oversized[4096] = (uint8_t) (withTrailer(block)[4096] ^ 0x55);
        deliver(devicePacket(true, oversized.data(), oversized.size()));

        EXPECT_TRUE(logSoFar().fromFirstOccurrenceOf("Reading...\n", false, false).startsWith(c.logAfterBlock));
        if (juce::String(c.logAfterBlock) == "Read finished")
        {
            EXPECT_EQ(readFileBytes(file), Bytes(block.begin(), block.begin() + 100));
        }
        forget();
    }
}

TEST_F(LinkStateMachine, ChecksumMismatchesAreAskedForAgainTenTimesThenTheReadFailsAsIncorrectData)
{
    link.fullSpeedMode = true;
    downloadDriver();
    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0, 4096, 0, 100);
    auto bad = withTrailer(pattern(4096, 41));
    bad[4099] ^= 0x01;

    for (int i = 0; i < 11; ++i)
        sendReadBlock(bad, 2048);

    EXPECT_EQ(logSoFar(), "Reading...\n..........Read data check sum error.\n");
    EXPECT_EQ(only(posts, { MSG_OPERATION_STATE, MSG_JOB_FINISHED }),
              (std::vector<Posted> { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE) }));
    EXPECT_FALSE(link.isTimerRunning());
    EXPECT_EQ(link.operation, OP_IDLE);
    EXPECT_EQ(link.readFile, nullptr);
    const auto commands = commandsOf(output->sent());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), CMD_SET_ADDRESS), 11) << "the request and ten more";

    // A good block resets the count: mismatches of the next block get ten more chances.
    forget();
    link.readToFile(file.getFullPathName(), 0, 0, 8192, 0, 100);
    sendReadBlock(bad, 2048);
    sendReadBlock(withTrailer(pattern(4096, 41)), 2048);
    for (int i = 0; i < 10; ++i)
        sendReadBlock(bad, 2048);
    EXPECT_EQ(countOf(posts, MSG_JOB_FINISHED), 0);
}

TEST_F(LinkStateMachine, PacketsAfterTheReadEndedChangeNothing)
{
    downloadDriver();
    const auto file = scratch.file("read.bin");
    link.readToFile(file.getFullPathName(), 0, 0, 4096, 0, 100);
    const auto block = pattern(4096, 51);
    sendReadBlock(block);
    forget();

    // The same block once more, late: no second completion, no acknowledge, the file as it was.
    sendReadBlock(pattern(4096, 52));
    EXPECT_TRUE(output->sent().empty());
    EXPECT_TRUE(postsSoFar().empty());
    EXPECT_EQ(readFileBytes(file), block);
}

TEST_F(LinkStateMachine, ReadRequestsAtTheTopOfTheAddressRangeWrapAsTheWireDoes)
{
    // Page 0x3FFF puts the block after the first at byte 0x80000000, past the 32-bit signed
    // range: each way of asking for it (the next block, a checksum mismatch, a time-out) sends
    // the word address the wire can carry, its low 28 bits, and nothing overflows.
    link.fullSpeedMode = true;
    downloadDriver();
    link.readToFile(scratch.file("read.bin").getFullPathName(), 0x3FFF, 0x1F000, 2 * 4096, 0, 100);
    sendReadBlock(withTrailer(pattern(4096, 61)), 4100);
    auto bad = withTrailer(pattern(4096, 62));
    bad[4096] ^= 0x01;
    sendReadBlock(bad, 4100);
    tick(9 + Communication::quietTicks);

    std::vector<Bytes> requests;
    for (const auto& frame : output->sent())
        if (frame.size() > 5 && frame[5] == CMD_SET_ADDRESS)
            requests.push_back(frame);
    const Bytes wrapped = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF7 };
    EXPECT_EQ(requests, (std::vector<Bytes> { { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x7F, 0x7F, 0x70, 0x00, 0x01, 0xF7 },
                                              wrapped, wrapped, wrapped }));
}

// ---- Sector map -----------------------------------------------------------------------------

TEST_F(LinkStateMachine, TheSectorTableFollowsTheDriversMapAndStopsAtTheImageEnd)
{
    struct Case
    {
        const char* name;
        Bytes image;
        std::vector<SectorEntry> expected;
    };
    // A map whose last group runs into the end of a 24-byte image, without terminating entry.
    Bytes unterminated(24, 0x00);
    unterminated[16] = 8;  // 8 KiB
    unterminated[18] = 2;  // x 2
    unterminated[20] = 64; // 64 KiB
    unterminated[22] = 1;  // x 1

    const Case cases[] = {
        { "mixed sectors", driverImage({ { 8, 2 }, { 64, 2 } }),
          { { 0, 0x2000 }, { 0x2000, 0x2000 }, { 0x4000, 0x10000 }, { 0x14000, 0x10000 } } },
        { "unterminated map", unterminated, { { 0, 0x2000 }, { 0x2000, 0x2000 }, { 0x4000, 0x10000 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        link.sendFlashDriver(c.image.data(), (int) c.image.size(), "x", 0, 100);
        ASSERT_EQ(link.sectorCount, (int) c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ(link.sectorTable[i].offset, c.expected[i].offset) << i;
            EXPECT_EQ(link.sectorTable[i].size, c.expected[i].size) << i;
        }
        EXPECT_EQ(blockOf(output->sent().back()), [&] { auto b = c.image; b.resize(4096, 0xFF); return b; }());
        forget();
    }

    const auto big = driverImage({ { 128, 256 } });
    link.sendFlashDriver(big.data(), (int) big.size(), "x", 0, 100);
    ASSERT_EQ(link.sectorCount, 256);
    EXPECT_EQ(link.sectorTable[255].offset, 255 * 0x20000);
    EXPECT_EQ(link.sectorTable[255].size, 0x20000);
}

// ---- Refusals -------------------------------------------------------------------------------

TEST_F(LinkStateMachine, EveryRefusalEndsItsJobWithAFailure)
{
    const auto program = scratch.write("program.bin", pattern(0x30000, 61));
    const auto programPath = program.getFullPathName();
    const auto missing = scratch.file("missing.bin").getFullPathName();
    const auto noDirectory = scratch.file("no-such-directory").getChildFile("read.bin").getFullPathName();
    // Paths of exactly 259 and 260 characters under the scratch directory.
    const auto pathOfLength = [&](int n) {
        auto base = scratch.file("").getFullPathName() + "/";
        return base + juce::String::repeatedString("p", n - base.length());
    };
    const auto noSectors = driverImage({});
    const auto zeroSizedSectors = driverImage({ { 128, 4 }, { 0, 4 } });
    // 0xFFFF sectors of 64 MiB: far more than 32-bit sector offsets can address.
    const auto hugeMap = driverImage({ { 0xFFFF, 0xFFFF } });

    struct Case
    {
        const char* name;
        bool driverFirst;
        std::function<void()> start;
        const char* log;
        std::vector<Posted> posts;
    };
    const std::vector<Posted> stoppedAndFailed = { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) };
    const std::vector<Posted> failed = { recorded(MSG_JOB_FINISHED, 1, 0) };
    const Case cases[] = {
        { "driver without sectors", true,
          [&] { link.sendFlashDriver(noSectors.data(), (int) noSectors.size(), "x", 0, 100); },
          "Flash infomation is not correct.", failed },
        { "driver with sectors of no size", true,
          [&] { link.sendFlashDriver(zeroSizedSectors.data(), (int) zeroSizedSectors.size(), "x", 0, 100); },
          "Flash infomation is not correct.", failed },
        { "driver whose map exceeds the addressable flash", true,
          [&] { link.sendFlashDriver(hugeMap.data(), (int) hugeMap.size(), "x", 0, 100); },
          "Flash infomation is not correct.", failed },
        { "driver file missing", true, [&] { link.sendFlashDriverFile(missing.toWideCharPointer(), "x"); },
          "Can't open flash driver file.\n", failed },
        { "driver file path too long", true,
          [&] { link.sendFlashDriverFile(pathOfLength(260).toWideCharPointer(), "x"); },
          "The file path is too long.\n", failed },
        { "erase without file name", true, [&] { link.eraseForProgram("", 0, 0, 0, 0, 0, 100); },
          "Please select a file to write first\n", stoppedAndFailed },
        { "erase of a missing file", true, [&] { link.eraseForProgram(missing, 0, 0, 0, 0, 0, 100); },
          "Can't open file to program.\n", stoppedAndFailed },
        { "erase with a path too long", true, [&] { link.eraseForProgram(pathOfLength(260), 0, 0, 0, 0, 0, 100); },
          "The file path is too long.\n", stoppedAndFailed },
        { "erase off a sector start", true, [&] { link.eraseForProgram(programPath, 0, 0x10000, 0, 0, 0, 100); },
          "Flash offset must at the start of one sector!\n", stoppedAndFailed },
        { "erase of nothing", true, [&] { link.eraseForProgram("***", 0, 0x40000, 0x1000, 0x1000, 0, 100); },
          "Program length is set to 0h bytes.\nSomething wrong in program...\n", stoppedAndFailed },
        { "program a missing file", true, [&] { link.programFile(missing, 0, 0, 0, 0, 0, 100); },
          "Can't open file to program.\n", stoppedAndFailed },
        { "program with a 259-character path", true, [&] { link.programFile(pathOfLength(259), 0, 0, 0, 0, 0, 100); },
          "Can't open file to program.\n", stoppedAndFailed },
        { "program with a 260-character path", true, [&] { link.programFile(pathOfLength(260), 0, 0, 0, 0, 0, 100); },
          "The file path is too long.\n", stoppedAndFailed },
        { "program from the end of the file", true, [&] { link.programFile(programPath, 0, 0x30000, 0, 0, 0, 100); },
          "File offset is beyond the end of the file.\n",
          { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) } },
        { "program from beyond the end in words", true,
          [&] { link.setUseWordAddress(true); link.programFile(programPath, 0, 0x18000, 0, 0, 0, 100); },
          "File offset is beyond the end of the file.\n",
          { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) } },
        { "read without file name", true, [&] { link.readToFile("", 0, 0, 0, 0, 100); },
          "Please select a file to save the data.\n", failed },
        { "read into a file that cannot be created", true, [&] { link.readToFile(noDirectory, 0, 0, 0, 0, 100); },
          "Can't create file to save.\n", { recorded(MSG_JOB_FINISHED, 1, 1) } },
        { "read with a path too long", true, [&] { link.readToFile(pathOfLength(260), 0, 0, 0, 0, 100); },
          "The file path is too long.\n", stoppedAndFailed },
        { "read from the end of the flash", true,
          [&] { link.readToFile(scratch.file("read.bin").getFullPathName(), 0, 256 * 0x20000, 0, 0, 100); },
          "Nothing to read: the range is empty or lies beyond the end of the flash.\n",
          { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_OPERATION_STATE, 1, 0),
            recorded(MSG_JOB_FINISHED, 1, 0) } },
        { "read of a negative length", true,
          [&] { link.readToFile(scratch.file("read.bin").getFullPathName(), 0, 0, -1, 0, 100); },
          "Nothing to read: the range is empty or lies beyond the end of the flash.\n",
          { recorded(MSG_OPERATION_STATE, 0, 0), recorded(MSG_PROGRESS, 4, 0, 1000), recorded(MSG_OPERATION_STATE, 1, 0),
            recorded(MSG_JOB_FINISHED, 1, 0) } },
        { "read before any driver", false, [&] { link.readToFile(scratch.file("r.bin").getFullPathName(), 0, 0, 0, 0, 100); },
          "Please send a flash driver first.\n", stoppedAndFailed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        link.setUseWordAddress(false);
        if (c.driverFirst)
            downloadDriver();
        else
        {
            link.sectorTable.reset();
            link.sectorCount = 0;
        }
        c.start();
        EXPECT_EQ(logSoFar(), c.log);
        EXPECT_EQ(postsSoFar(), c.posts);
        EXPECT_FALSE(link.isTimerRunning()) << "a running timer would end the job a second time";
        EXPECT_EQ(link.operation, OP_IDLE);
        EXPECT_FALSE(scratch.file("r.bin").exists());
        forget();
    }
}

// ---- No output port -------------------------------------------------------------------------

class LinkWithoutOutput : public LinkStateMachine
{
protected:
    void onBox(const juce::String& text) override
    {
        LinkStateMachine::onBox(text);
        // While the box is up, the input thread must still get through: the box may run a
        // modal loop for as long as the user looks at it.
        std::thread input([this] { deliver(deviceAck(0)); inputGotThrough = true; });
        for (int i = 0; i < 1000 && ! inputGotThrough; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        boxSawInput = inputGotThrough.load();
        input.join();
    }

    std::atomic<bool> inputGotThrough { false };
    bool boxSawInput = false;
};

TEST_F(LinkWithoutOutput, ADownloadShowsTheBoxOutsideTheLinkAndSendsNothing)
{
    link.chosenOutput.reset();
    link.transferPosition = 77;
    const auto data = pattern(4096, 71);
    link.programFromMemory(data.data(), 0, 0, 4096, 0, 100);

    EXPECT_EQ(boxes, juce::StringArray { "No out device" });
    EXPECT_TRUE(boxSawInput);
    EXPECT_EQ(link.transferPosition, 77);
    EXPECT_FALSE(link.sendingBlocks);
    testsupport::deliverPosted();
    EXPECT_EQ(only(posts, { MSG_PROGRESS }), (std::vector<Posted> { recorded(MSG_PROGRESS, 4, 0, 1000) }));
}
}
