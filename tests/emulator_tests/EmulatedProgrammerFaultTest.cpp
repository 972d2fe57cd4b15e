// Faults the emulated programmer injects on a test's request.
#include "ProgrammerFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace emulator;
using namespace emulatortest;

namespace
{
using Operation = EmulatedProgrammer::Operation;
}

TEST_F(ProgrammerTest, SilenceFromAChosenFrameKeepsProcessingWithoutReplies)
{
    downloadDriver();
    const int next = device->receivedCount();
    device->silenceFromFrame(next + 1);
    EXPECT_EQ(sendFrames(host::testFlash()), std::vector<Bytes>{ackFrame(0)});

    send(host::setAddress(0, false));
    EXPECT_TRUE(send(host::data(Bytes(kBlockSize, 0x12))).empty());
    EXPECT_EQ(device->flashBytes(0, 1), Bytes{0x12});
    EXPECT_TRUE(send(host::identify(0)).empty());
    EXPECT_TRUE(device->isSilent());

    device->setSilent(false);
    EXPECT_EQ(send(host::identify(0)).size(), 1u);
}

TEST_F(ProgrammerTest, SilenceFromTheNextFrameOfACommand)
{
    downloadDriver();
    device->silenceFromNext(CMD_ERASE_SECTOR, 1);
    device->fillFlash(0, 2 * kSector, 0x00);
    EXPECT_EQ(send(host::eraseSector(0)).size(), 1u);
    EXPECT_EQ(send(host::testFlash()).size(), 1u);
    EXPECT_TRUE(send(host::eraseSector(kSector)).empty());
    EXPECT_EQ(device->flashBytes(kSector, 1), Bytes{0xFF});
}

TEST_F(ProgrammerTest, ChosenOperationAnswersStatusTwoAndIsNotCarriedOut)
{
    struct Case
    {
        const char* what;
        Operation operation;
        uint8_t status;
    };
    const Case cases[] = {
        {"erase", Operation::Erase, 2},
        {"program block", Operation::ProgramBlock, 2},
        {"flash test", Operation::FlashTest, 4},
        {"driver block", Operation::DriverBlock, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.operation != Operation::DriverBlock)
            downloadDriver();
        device->fillFlash(0, kSector, 0x0F);
        device->failNext(c.operation, 0, c.status);

        std::vector<Bytes> first;
        switch (c.operation)
        {
            case Operation::Erase: first = sendFrames(host::eraseSector(0)); break;
            case Operation::FlashTest: first = sendFrames(host::testFlash()); break;
            case Operation::ProgramBlock:
                send(host::setAddress(0, false));
                first = sendFrames(host::data(Bytes(kBlockSize, 0x00)));
                break;
            case Operation::DriverBlock:
                send(host::loadDriver());
                first = sendFrames(host::data(buildDriverImage({{128, 8}}, "QVD828", "S29GL256_S")));
                break;
        }
        EXPECT_EQ(first, std::vector<Bytes>{ackFrame(c.status)});
        EXPECT_EQ(device->flashBytes(0, 1), Bytes{0x0F});
        EXPECT_EQ(device->hasDriver(), c.operation != Operation::DriverBlock);
    }
}

TEST_F(ProgrammerTest, FailedProgramBlockLeavesTheWriteAddress)
{
    downloadDriver();
    device->failNext(Operation::ProgramBlock, 1);
    send(host::setAddress(0, false));
    const Bytes a = pattern(kBlockSize, 1);
    const Bytes b = pattern(kBlockSize, 2);
    EXPECT_EQ(sendFrames(host::data(a)), std::vector<Bytes>{ackFrame(0)});
    EXPECT_EQ(sendFrames(host::data(b)), std::vector<Bytes>{ackFrame(2)});
    EXPECT_EQ(sendFrames(host::data(b)), std::vector<Bytes>{ackFrame(0)});  // once only
    EXPECT_EQ(device->compareFlash(0, a), -1);
    EXPECT_EQ(device->compareFlash(kBlockSize, b), -1);
    EXPECT_EQ(device->flashBytes(2 * kBlockSize, 1), Bytes{0xFF});
}

TEST_F(ProgrammerTest, CorruptedTrailerOnceOrAlways)
{
    downloadDriver();
    const Bytes data = pattern(kBlockSize, 3);
    program(0, data);
    const Bytes good = withTrailer(data);

    device->corruptTrailer();
    const Bytes bad = readBlock(0);
    ASSERT_EQ(bad.size(), good.size());
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + kBlockSize, bad.begin()));
    EXPECT_NE(Bytes(bad.begin() + kBlockSize, bad.end()), Bytes(good.begin() + kBlockSize, good.end()));
    EXPECT_EQ(readBlock(0), good);

    device->corruptTrailer(EmulatedProgrammer::kAlways);
    EXPECT_NE(readBlock(0), good);
    EXPECT_NE(readBlock(0), good);
}

TEST_F(ProgrammerTest, DroppedPacketNeverArrives)
{
    device->setPacketDataBytes(1024);
    downloadDriver();
    const Bytes data = pattern(kBlockSize, 4);
    program(0, data);
    device->dropPacket(1);

    ASSERT_EQ(send(host::setAddress(0, true)).size(), 1u);
    EXPECT_TRUE(send(host::ack()).empty());  // packet 1 is lost
    // The device went on: the next acknowledge brings packet 2.
    const auto third = sendFrames(host::ack());
    ASSERT_EQ(third.size(), 1u);
    bool last = true;
    Bytes chunk;
    ASSERT_TRUE(parseReadPacket(third[0], last, chunk));
    EXPECT_FALSE(last);
    EXPECT_EQ(chunk, Bytes(data.begin() + 2048, data.begin() + 3072));

    // Once: a re-request is whole.
    EXPECT_EQ(readBlock(0), withTrailer(data));
}

TEST_F(ProgrammerTest, DroppedFirstPacketLeavesTheRequestUnanswered)
{
    downloadDriver();
    device->dropPacket(0);
    EXPECT_TRUE(send(host::setAddress(0, true)).empty());
    EXPECT_EQ(readBlock(0), withTrailer(Bytes(kBlockSize, 0xFF)));
}

TEST_F(ProgrammerTest, ExtraPacketFollowsTheLastOne)
{
    downloadDriver();
    device->extraPacket();
    const auto replies = sendFrames(host::setAddress(0, true));
    ASSERT_EQ(replies.size(), 2u);
    bool last = false;
    Bytes chunk;
    ASSERT_TRUE(parseReadPacket(replies[0], last, chunk));
    EXPECT_TRUE(last);
    EXPECT_EQ(chunk, withTrailer(Bytes(kBlockSize, 0xFF)));
    ASSERT_TRUE(parseReadPacket(replies[1], last, chunk));
    EXPECT_TRUE(last);
    EXPECT_EQ(chunk, Bytes(kBlockSize + kTrailerSize, 0x5A));

    EXPECT_EQ(sendFrames(host::setAddress(0, true)).size(), 1u);  // once
}

TEST_F(ProgrammerTest, CutBlockEndsShortWithItsLastPacketFlagged)
{
    device->setPacketDataBytes(512);
    downloadDriver();
    const Bytes data = pattern(kBlockSize, 5);
    program(0, data);
    device->cutBlock(3000);

    int packets = 0;
    EXPECT_EQ(readBlock(0, &packets), Bytes(data.begin(), data.begin() + 3000));
    EXPECT_EQ(packets, 6);  // five of 512 and one of 440
    EXPECT_TRUE(send(host::ack()).empty());
    EXPECT_EQ(device->counters().unexpectedFrames, 1);

    EXPECT_EQ(readBlock(0, &packets), withTrailer(data));
    EXPECT_EQ(packets, 9);
}

TEST_F(ProgrammerTest, LateRepliesCarryTheirDelay)
{
    device->setReplyDelay(250);
    device->setEcho(true);
    const auto replies = send(host::identify(0));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].delayMs, 0);  // the loop does not wait for the device
    EXPECT_EQ(replies[1].delayMs, 250);
    EXPECT_EQ(device->traffic().back().delayMs, 250);
}

// A read answered after the host's time-out: the answer to the held request and the answer to
// the host's repeated request arrive one after the other, each a whole block of its own address.
TEST_F(ProgrammerTest, HeldRepliesGoOutBeforeTheNextFramesOwn)
{
    downloadDriver();
    const Bytes first = pattern(kBlockSize, 3);
    const Bytes second = pattern(kBlockSize, 4);
    program(0, first);
    program(kBlockSize, second);

    device->holdRepliesToNext(CMD_SET_ADDRESS, 1);
    EXPECT_EQ(sendFrames(host::setAddress(0, true)).size(), 1u);  // skipped
    EXPECT_TRUE(send(host::setAddress(kBlockSize, true)).empty());
    const auto replies = sendFrames(host::setAddress(0, true));
    ASSERT_EQ(replies.size(), 2u);
    bool last = false;
    Bytes chunk;
    ASSERT_TRUE(parseReadPacket(replies[0], last, chunk));
    EXPECT_EQ(chunk, withTrailer(second));
    ASSERT_TRUE(parseReadPacket(replies[1], last, chunk));
    EXPECT_EQ(chunk, withTrailer(first));

    EXPECT_EQ(readBlock(kBlockSize), withTrailer(second));  // once
}

// Paced as on a cable: each reply leaves once the one before has arrived and takes its bytes'
// time, so that a reply can never overtake one sent before it, whatever frame it answers.
TEST_F(ProgrammerTest, PacedRepliesLeaveOneAfterTheOtherAtTheirBytesTime)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    downloadDriver();
    // A long pace, so that the time between two sends is small beside any reply's.
    const auto perByte = milliseconds(1);
    device->setReplyPace(perByte);
    device->setEcho(true);
    device->extraPacket();

    const auto start = std::chrono::steady_clock::now();
    const auto first = send(host::setAddress(0, true));
    const auto second = send(host::identify(0));
    const auto elapsed = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start).count();

    // The read block and the packet after it, from one frame: one line, one after the other.
    // The loop-back of the host's frame does not wait for the device's line.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].delayMs, 0);
    EXPECT_EQ(first[0].delayUs, -1);
    const int64_t perByteUs = std::chrono::duration_cast<microseconds>(perByte).count();
    const int64_t blockUs = static_cast<int64_t>(first[1].bytes.size()) * perByteUs;
    const int64_t extraUs = static_cast<int64_t>(first[2].bytes.size()) * perByteUs;
    EXPECT_EQ(first[1].delayUs, blockUs);
    EXPECT_EQ(first[2].delayUs, blockUs + extraUs);

    // The next frame's answer waits for the line: it arrives after both, less the time that
    // passed between the two sends.
    ASSERT_EQ(second.size(), 2u);
    const int64_t identifyUs = static_cast<int64_t>(second[1].bytes.size()) * perByteUs;
    EXPECT_LE(second[1].delayUs, blockUs + extraUs + identifyUs);
    EXPECT_GE(second[1].delayUs, blockUs + extraUs + identifyUs - elapsed);

    // Without a pace, every reply goes at once again.
    device->setReplyPace(std::chrono::nanoseconds(0));
    const auto unpaced = send(host::identify(0));
    ASSERT_EQ(unpaced.size(), 2u);
    EXPECT_EQ(unpaced[1].delayMs, 0);
    EXPECT_EQ(unpaced[1].delayUs, -1);
}

// A device that answers after the host's time-out on its own time: the held answer leaves when
// the test says so, not when the host sends again, and only once.
TEST_F(ProgrammerTest, HeldRepliesCanLeaveBeforeTheHostSendsAgain)
{
    downloadDriver();
    const Bytes data = pattern(kBlockSize, 5);
    program(0, data);

    device->holdRepliesToNext(CMD_SET_ADDRESS);
    EXPECT_TRUE(send(host::setAddress(0, true)).empty());
    EXPECT_TRUE(device->holdsReplies());
    RecordingChannel late;
    device->releaseHeldReplies(late);
    EXPECT_FALSE(device->holdsReplies());
    ASSERT_EQ(late.replies.size(), 1u);
    bool last = false;
    Bytes chunk;
    ASSERT_TRUE(parseReadPacket(late.replies[0].bytes, last, chunk));
    EXPECT_EQ(chunk, withTrailer(data));

    // The host's next frame gets its own answer alone.
    EXPECT_EQ(readBlock(0), withTrailer(data));
    RecordingChannel nothing;
    device->releaseHeldReplies(nothing);
    EXPECT_TRUE(nothing.replies.empty());
}

TEST_F(ProgrammerTest, EchoSendsEveryFrameBackEvenWithoutPower)
{
    device->setEcho(true);
    const std::vector<Bytes> frames = {host::identify(0), {0xF0, 0x01, 0xF7}, host::loadDriver()};
    for (const auto& f : frames)
    {
        const auto replies = sendFrames(f);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0], f);
    }
    device->powerCut();
    EXPECT_EQ(sendFrames(host::identify(0)), std::vector<Bytes>{host::identify(0)});
    EXPECT_EQ(device->countSent(CMD_IDENTIFY_REPLY), 1);  // echoes are not device replies
}

TEST_F(ProgrammerTest, PowerCutStopsEverythingAndPowerOnForgetsTheDriver)
{
    downloadDriver();
    const Bytes data = pattern(2 * kBlockSize, 6);
    device->powerCutAtNext(CMD_DATA, 1);
    send(host::setAddress(0, false));
    EXPECT_EQ(send(host::data(Bytes(data.begin(), data.begin() + kBlockSize))).size(), 1u);
    EXPECT_TRUE(send(host::data(Bytes(data.begin() + kBlockSize, data.end()))).empty());
    EXPECT_FALSE(device->isPoweredOn());
    EXPECT_TRUE(send(host::identify(0)).empty());
    EXPECT_TRUE(send(host::eraseSector(0)).empty());

    device->powerOn();
    EXPECT_FALSE(device->hasDriver());
    EXPECT_EQ(device->compareFlash(0, Bytes(data.begin(), data.begin() + kBlockSize)), -1);
    EXPECT_EQ(device->flashBytes(kBlockSize, 1), Bytes{0xFF});
    EXPECT_EQ(sendFrames(host::testFlash()), std::vector<Bytes>{ackFrame(1)});
    // A program block right after power-on has no download to belong to.
    EXPECT_TRUE(send(host::data(data)).empty());
    EXPECT_EQ(device->counters().unexpectedFrames, 1);
}

// NOR programming only clears bits, byte after byte: a power failure in the middle of a block
// leaves its bytes up to the cut, one byte with only some of its bits cleared, and the rest as
// the erase left it. The first programming of the block passes; the cut is the second one.
TEST_F(ProgrammerTest, AProgrammingCutPartWayLeavesAPrefixThenAByteOnItsWayThenErasedFlash)
{
    downloadDriver();
    const Bytes data = pattern(3 * kBlockSize, 8);
    const Bytes second(data.begin() + kBlockSize, data.begin() + 2 * kBlockSize);
    device->cutProgrammingAt(kBlockSize, 0x123, 0x0F, 1);
    program(kBlockSize, second);
    send(host::eraseSector(0));

    send(host::setAddress(0, false));
    EXPECT_EQ(sendFrames(host::data(Bytes(data.begin(), data.begin() + kBlockSize))), std::vector<Bytes>{ackFrame(0)});
    EXPECT_TRUE(send(host::data(second)).empty()) << "the cut block is not answered";
    EXPECT_FALSE(device->isPoweredOn());
    EXPECT_TRUE(send(host::data(Bytes(data.begin() + 2 * kBlockSize, data.end()))).empty());

    device->powerOn();
    EXPECT_EQ(device->compareFlash(0, Bytes(data.begin(), data.begin() + kBlockSize + 0x123)), -1);
    const uint8_t target = second[0x123];
    const uint8_t half = device->flashBytes(kBlockSize + 0x123, 1)[0];
    // Only the low half of the bits the byte clears made it; none it keeps set was cleared.
    EXPECT_EQ(half, (uint8_t) (0xF0 | target));
    EXPECT_EQ(half & target, target);
    EXPECT_EQ(device->flashBytes(kBlockSize + 0x124, 2 * kBlockSize - 0x124), Bytes(2 * kBlockSize - 0x124, 0xFF));
}

TEST_F(ProgrammerTest, PowerCutAtAFrameIndexDropsThatFrame)
{
    device->powerCutAtFrame(1);
    EXPECT_EQ(send(host::identify(0)).size(), 1u);
    EXPECT_TRUE(send(host::identify(0)).empty());
    EXPECT_EQ(device->received().size(), 2u);  // still recorded
}

TEST_F(ProgrammerTest, ClearFaultsRestoresNormalAnswers)
{
    downloadDriver();
    device->setReplyDelay(100);
    device->setEcho(true);
    device->setSilent(true);
    device->corruptTrailer(EmulatedProgrammer::kAlways);
    device->failNext(Operation::FlashTest);
    device->clearFaults();
    const auto replies = send(host::testFlash());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].bytes, ackFrame(0));
    EXPECT_EQ(replies[0].delayMs, 0);
    EXPECT_EQ(readBlock(0), withTrailer(Bytes(kBlockSize, 0xFF)));
}

// Tests read the state while a host thread drives the device.
TEST_F(ProgrammerTest, StateCanBeInspectedWhileTrafficRuns)
{
    downloadDriver();
    std::atomic<bool> done{false};
    std::thread hostThread([&] {
        RecordingChannel channel;
        const Bytes block = host::data(Bytes(kBlockSize, 0x00));
        for (int i = 0; i < 64; ++i)
        {
            const Bytes address = host::setAddress(static_cast<uint32_t>(i) * kBlockSize, i % 2 == 1);
            device->receiveFromHost(0, address.data(), static_cast<int>(address.size()), channel);
            if (i % 2 == 0)
                device->receiveFromHost(0, block.data(), static_cast<int>(block.size()), channel);
        }
        done = true;
    });
    size_t seen = 0;
    while (!done)
    {
        seen = std::max(seen, device->traffic().size());
        (void)device->flashBytes(0, 64);
        (void)device->counters();
    }
    hostThread.join();
    EXPECT_EQ(device->countReceived(CMD_SET_ADDRESS), 64);
    EXPECT_EQ(device->countSent(CMD_DATA), 32);
    EXPECT_EQ(device->flashBytes(0, 1), Bytes{0x00});
}
