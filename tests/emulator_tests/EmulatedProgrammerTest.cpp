// The emulated programmer answering well-behaved and malformed host traffic.
#include "ProgrammerFixture.h"

using namespace emulator;
using namespace emulatortest;

TEST_F(ProgrammerTest, IdentifyEchoesThePortWithTheConfiguredFlag)
{
    struct Case
    {
        bool fullSpeed;
        bool flagByte;
        int port;
        Bytes reply;
    };
    // A full-speed device adds a 0x01 flag after the echoed port and a slow one adds 0x00. With
    // flagByte false the byte is left out. 127 is the largest port a 7-bit byte can carry.
    const Case cases[] = {
        {true, true, 2, {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x02, 0x01, 0xF7}},
        {false, true, 0, {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x00, 0x00, 0xF7}},
        {false, false, 127, {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x7F, 0xF7}},
    };
    for (const auto& c : cases)
    {
        device->setFullSpeed(c.fullSpeed, c.flagByte);
        EXPECT_EQ(sendFrames(host::identify(c.port)), std::vector<Bytes>{c.reply});
    }
}

TEST_F(ProgrammerTest, MalformedFramesGetNoReplyAndAreCounted)
{
    Bytes badPacking = host::data(Bytes(kBlockSize, 0x00));
    badPacking[badPacking.size() - 2] = 0x02;  // the last group's bit byte names a second data byte
    // Removing byte 6, the first byte after the command, leaves the frame one byte short of a
    // packed block.
    Bytes shortData = host::data(Bytes(kBlockSize, 0x00));
    shortData.erase(shortData.begin() + 6);
    // Byte 7 lies inside the sector address, so setting its bit 7 breaks the 7-bit rule for
    // parameters.
    Bytes highByte = host::eraseSector(0);
    highByte[7] = 0x80;
    Bytes noEnd = host::testFlash(0);
    noEnd.back() = 0x00;

    struct Case
    {
        const char* what;
        Bytes frame;
    };
    // Each frame breaks one rule: the framing bytes, the header, the command, the parameter count
    // or value, or the data block's packing. The device's own identify reply (command 09) is also
    // malformed when it comes from the host.
    const Case cases[] = {
        {"empty", {}},
        {"seven bytes, no command", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0xF7}},
        {"other manufacturer", {0xF0, 0x00, 0x6E, 0x3D, 0x7D, 0x08, 0x00, 0x01, 0xF7}},
        {"byte 4 not 7D", {0xF0, 0x00, 0x6E, 0x3C, 0x7E, 0x08, 0x00, 0x01, 0xF7}},
        {"not System Exclusive", {0x90, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x00, 0x01, 0xF7}},
        {"no closing F7", noEnd},
        {"unknown command 06", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x06, 0xF7}},
        {"device's identify reply", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x00, 0x01, 0xF7}},
        {"identify without its 01", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x00, 0x00, 0xF7}},
        {"acknowledge with a status", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0x01, 0xF7}},
        {"set address of 11 bytes", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x00, 0x00, 0x00, 0xF7}},
        {"set address with direction 02", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0xF7}},
        {"load driver with a parameter", {0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x03, 0x00, 0xF7}},
        {"parameter with bit 7", highByte},
        {"data block one byte short", shortData},
        {"data block with broken packing", badPacking},
    };
    // The driver is loaded first, so the data frames fail on their form alone and not for lack of
    // a download.
    downloadDriver();
    int expected = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(send(c.frame).empty());
        // Every case must raise the malformed count by exactly one, and the frame must still be
        // recorded as received.
        EXPECT_EQ(device->counters().malformedFrames, ++expected);
        EXPECT_EQ(device->received().back(), c.frame);
    }
    // Malformed frames are counted apart from unexpected ones and touch no flash.
    EXPECT_EQ(device->counters().unexpectedFrames, 0);
    EXPECT_EQ(device->counters().flashErrors, 0);
}

TEST_F(ProgrammerTest, DriverDownloadIsAcknowledgedPerBlockAndItsHeaderRead)
{
    // The image is built at three blocks' size, so the download runs over more than one data
    // frame.
    const Bytes image = buildDriverImage({{8, 8}, {64, 15}}, "QVD828", "S29GL256_S", 3 * kBlockSize);
    downloadDriver(image);
    EXPECT_TRUE(device->hasDriver());
    // The stored image must equal what was sent, byte for byte.
    EXPECT_EQ(device->driverImage(), image);
    const DriverHeader header = device->driver();
    ASSERT_EQ(header.map.size(), 2u);
    EXPECT_EQ(header.map[0].sectorSizeKB, 8);
    EXPECT_EQ(header.flashName, "S29GL256_S");
    EXPECT_EQ(header.mcuName, "QVD828");

    // A new download replaces the driver from its start frame on.
    EXPECT_TRUE(send(host::loadDriver()).empty());
    // The old driver is gone as soon as the start frame arrives, and that start frame gets no
    // reply.
    EXPECT_FALSE(device->hasDriver());
    EXPECT_TRUE(device->driverImage().empty());
}

TEST_F(ProgrammerTest, DataWithoutADownloadIsUnexpected)
{
    // Before any download, a data frame has nothing to belong to.
    EXPECT_TRUE(send(host::data(Bytes(kBlockSize, 0x00))).empty());
    downloadDriver();
    // A command between ends the download.
    send(host::testFlash());
    EXPECT_TRUE(send(host::data(Bytes(kBlockSize, 0x00))).empty());
    // Both stray data frames count as unexpected. Neither writes, so the flash stays erased.
    EXPECT_EQ(device->counters().unexpectedFrames, 2);
    EXPECT_EQ(device->flashBytes(0, 16), Bytes(16, 0xFF));
}

TEST_F(ProgrammerTest, FlashTestPassesOnlyForTheChipsOwnDriver)
{
    struct Case
    {
        const char* what;
        Bytes driver;  // empty: none downloaded
        uint8_t status;
    };
    // Status 0 needs the driver's flash name to equal the chip's exactly. A prefix, a header the
    // parser rejects or no driver at all gives status 1.
    const Case cases[] = {
        {"matching driver", buildDriverImage({{128, 8}}, "QVD828", "S29GL256_S"), 0},
        {"other flash", buildDriverImage({{128, 8}}, "QVD828", "S29GL512_S"), 1},
        {"name only a prefix", buildDriverImage({{128, 8}}, "QVD828", "S29GL256"), 1},
        {"header without terminator", Bytes(kBlockSize, 0x11), 1},
        {"no driver", {}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // SetUp runs again so that each case starts from a fresh device with no driver.
        SetUp();
        if (!c.driver.empty())
            downloadDriver(c.driver);
        EXPECT_EQ(sendFrames(host::testFlash(0)), std::vector<Bytes>{ackFrame(c.status)});
    }
}

TEST_F(ProgrammerTest, EraseClearsExactlyTheSectorOfTheDriversMap)
{
    // Eight 8 KiB sectors, then fifteen of 64 KiB: 1 MiB.
    downloadDriver(buildDriverImage({{8, 8}, {64, 15}}, "QVD828", "S29GL256_S"));
    device->fillFlash(0, kChipSize, 0x00);

    // 0x6000 is the start of the fourth 8 KiB sector (3 × 0x2000). 0x20000 is the start of the
    // second 64 KiB sector, which follows the first at 0x10000 + 0x10000.
    EXPECT_EQ(sendFrames(host::eraseSector(0x6000)), std::vector<Bytes>{ackFrame(0)});
    EXPECT_EQ(sendFrames(host::eraseSector(0x20000)), std::vector<Bytes>{ackFrame(0)});

    // Only those two ranges, of 0x2000 and 0x10000 bytes, may turn to 0xFF. compareFlash returns
    // -1 when every byte matches.
    Bytes expected(kChipSize, 0x00);
    std::fill_n(expected.begin() + 0x6000, 0x2000, 0xFF);
    std::fill_n(expected.begin() + 0x20000, 0x10000, 0xFF);
    EXPECT_EQ(device->compareFlash(0, expected), -1);
    EXPECT_EQ(device->counters().flashErrors, 0);
}

TEST_F(ProgrammerTest, EraseAtNoSectorStartIsRefused)
{
    struct Case
    {
        const char* what;
        uint32_t address;
        uint16_t driverSectors;  // 0: no driver
    };
    // With eight sectors, 8 × kSector lies just past the map. With sixteen, the map has a sector
    // there, but the chip ends before it.
    const Case cases[] = {
        {"inside a sector", 0x10000, 8},
        {"past the map", 8 * kSector, 8},
        {"sector of the map beyond the chip", 8 * kSector, 16},
        {"no driver", 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.driverSectors != 0)
            downloadDriver("S29GL256_S", c.driverSectors);
        device->fillFlash(0, kChipSize, 0x00);
        // Every refusal answers status 1, counts one flash error and leaves the zeros unchanged.
        EXPECT_EQ(sendFrames(host::eraseSector(c.address)), std::vector<Bytes>{ackFrame(1)});
        EXPECT_EQ(device->counters().flashErrors, 1);
        EXPECT_EQ(device->compareFlash(0, Bytes(kChipSize, 0x00)), -1);
    }
}

TEST_F(ProgrammerTest, ProgrammingOnlyClearsBits)
{
    downloadDriver();
    // Starting from 0xF0, each programmed byte becomes its data AND 0xF0, so at most the high four
    // bits of the data survive.
    device->fillFlash(0, kChipSize, 0xF0);
    const Bytes data = pattern(3 * kBlockSize, 1);
    program(0x40000, data);

    Bytes expected = data;
    for (auto& b : expected)
        b &= 0xF0;
    EXPECT_EQ(device->compareFlash(0x40000, expected), -1);
    // The bytes just before and just after the three blocks stay at 0xF0.
    EXPECT_EQ(device->flashBytes(0x40000 - 1, 1), Bytes{0xF0});
    EXPECT_EQ(device->flashBytes(0x40000 + 3 * kBlockSize, 1), Bytes{0xF0});

    // A second pass over the same place can only clear more bits.
    program(0x40000, Bytes(kBlockSize, 0x3C));
    // For example, if expected[0] is 0x50, the byte becomes 0x50 & 0x3C = 0x14.
    EXPECT_EQ(device->flashBytes(0x40000, 1), Bytes{static_cast<uint8_t>(expected[0] & 0x3C)});
}

TEST_F(ProgrammerTest, ChipOnTheSecondChipSelectAnswersAtPage400)
{
    auto config = smallChip();
    // Host addresses on this chip start at 0x8000000, while compareFlash takes offsets into the
    // chip. Host address 0x8000000 + kSector is therefore chip offset kSector.
    config.flashBase = 0x8000000;
    recreate(config);
    downloadDriver();
    const Bytes data = pattern(kBlockSize, 2);
    EXPECT_EQ(sendFrames(host::eraseSector(0x8000000 + kSector)), std::vector<Bytes>{ackFrame(0)});
    program(0x8000000 + kSector, data);
    EXPECT_EQ(device->compareFlash(kSector, data), -1);
    EXPECT_EQ(readBlock(0x8000000 + kSector), withTrailer(data));
    EXPECT_EQ(device->counters().flashErrors, 0);

    // Page 0 holds no chip here.
    EXPECT_EQ(sendFrames(host::eraseSector(kSector)), std::vector<Bytes>{ackFrame(1)});
}

TEST_F(ProgrammerTest, ProgramBlocksAtTheChipsEdge)
{
    downloadDriver();
    // The last block may overhang the chip's end: the part on the chip is programmed.
    const Bytes tail = pattern(kBlockSize, 3);
    // The block starts 1808 bytes before the chip's end, so only its first 1808 bytes land. The
    // other 2288 fall off the chip without an error.
    program(kChipSize - 1808, tail);
    EXPECT_EQ(device->compareFlash(kChipSize - 1808, Bytes(tail.begin(), tail.begin() + 1808)), -1);
    EXPECT_EQ(device->counters().flashErrors, 0);

    // A block that starts off the chip is refused, and the address still advances.
    send(host::setAddress(kChipSize, false));
    // The refused block is answered with status 1 and counts one flash error.
    EXPECT_EQ(sendFrames(host::data(tail)), std::vector<Bytes>{ackFrame(1)});
    EXPECT_EQ(device->counters().flashErrors, 1);
}

TEST_F(ProgrammerTest, ProgrammingWithoutADriverIsRefused)
{
    send(host::setAddress(0, false));
    // After a write address, a data frame is a program block rather than a driver block. It is
    // answered, but with status 1, because no driver is loaded.
    EXPECT_EQ(sendFrames(host::data(Bytes(kBlockSize, 0x00))), std::vector<Bytes>{ackFrame(1)});
    EXPECT_EQ(device->flashBytes(0, 4), Bytes(4, 0xFF));
    EXPECT_EQ(device->counters().flashErrors, 1);
}

// One read configuration: whether the device runs at full speed (which adds the trailer), the data
// bytes per packet (0 means the whole block in one packet) and how many packets a block takes.
struct ReadCase
{
    bool fullSpeed;
    int packetBytes;
    int packets;
};

// Runs the fixture once for each ReadCase.
class ReadBlocks : public ProgrammerTest, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(ReadBlocks, BlockArrivesInPacketsWithTheRightTrailer)
{
    const ReadCase c = GetParam();
    device->setFullSpeed(c.fullSpeed);
    device->setPacketDataBytes(c.packetBytes);
    downloadDriver();
    const Bytes data = pattern(2 * kBlockSize, 4);
    program(0x1F000, data);

    // The two blocks are consecutive, since 0x20000 is 0x1F000 plus one block of 0x1000 bytes.
    for (uint32_t address : {0x1F000u, 0x20000u})
    {
        int packets = 0;
        const Bytes block(data.begin() + (address - 0x1F000), data.begin() + (address - 0x1F000) + kBlockSize);
        EXPECT_EQ(readBlock(address, &packets), c.fullSpeed ? withTrailer(block) : block);
        EXPECT_EQ(packets, c.packets);
    }
    EXPECT_EQ(device->counters().unexpectedFrames, 0);
}

// With the trailer a block is 4100 bytes. 512-byte packets then take 8 full packets and one of 4,
// 1000-byte packets take 4 full and one of 100, and 7-byte packets take 586. Without the trailer,
// 4096 bytes fill exactly 8 packets of 512.
INSTANTIATE_TEST_SUITE_P(PacketSizes, ReadBlocks,
                         ::testing::Values(ReadCase{false, 0, 1}, ReadCase{true, 0, 1}, ReadCase{true, 512, 9},
                                           ReadCase{false, 512, 8}, ReadCase{true, 1000, 5}, ReadCase{true, 7, 586}),
                         [](const ::testing::TestParamInfo<ReadCase>& p) {
                             // Builds names such as Trailer_512Bytes or Plain_WholeBlock.
                             return std::string(p.param.fullSpeed ? "Trailer" : "Plain") + "_"
                                  + (p.param.packetBytes == 0 ? std::string("WholeBlock")
                                                                 : std::to_string(p.param.packetBytes) + "Bytes");
                         });

TEST_F(ProgrammerTest, ReadPacketsAreFlaggedAndPackedAsOnTheWire)
{
    device->setPacketDataBytes(512);
    downloadDriver();
    device->fillFlash(0, kBlockSize, 0xFF);

    const auto first = sendFrames(host::setAddress(0, true));
    ASSERT_EQ(first.size(), 1u);
    // 512 bytes: 73 groups of 7+1 and one of 1+1.
    EXPECT_EQ(first[0].size(), 8u + 73 * 8 + 2);
    // Index 6 is the last-packet flag, 0x00 while more packets follow. The packed data starts at
    // index 7.
    EXPECT_EQ(first[0][6], 0x00);
    // Index 14 is the first group's bit byte. It is 0x7F because all seven 0xFF bytes had bit 7
    // set.
    EXPECT_EQ(first[0][7 + 7], 0x7F);

    // Packets 2 to 8 each arrive after one acknowledge, and each is flagged as not last.
    for (int i = 1; i < 8; ++i)
        ASSERT_EQ(sendFrames(host::ack()).at(0)[6], 0x00);
    const auto last = sendFrames(host::ack());  // 4 trailer bytes
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0][6], 0x01);
    // The four trailer bytes pack as one group of 4 + 1 bytes after the 8 bytes of framing.
    EXPECT_EQ(last[0].size(), 8u + 5);

    // The block is complete: a further acknowledge is out of turn.
    EXPECT_TRUE(send(host::ack()).empty());
    EXPECT_EQ(device->counters().unexpectedFrames, 1);
}

TEST_F(ProgrammerTest, ANewReadRequestAbandonsTheBlockInProgress)
{
    device->setPacketDataBytes(1024);
    downloadDriver();
    const Bytes a = pattern(kBlockSize, 5);
    const Bytes b = pattern(kBlockSize, 6);
    program(0, a);
    program(kSector, b);

    // The read of block 0 is left after its second packet. The new request for kSector must still
    // come back whole, and the abandoned block counts as nothing unexpected.
    ASSERT_EQ(send(host::setAddress(0, true)).size(), 1u);
    ASSERT_EQ(send(host::ack()).size(), 1u);
    EXPECT_EQ(readBlock(kSector), withTrailer(b));
    EXPECT_EQ(device->counters().unexpectedFrames, 0);
}

TEST_F(ProgrammerTest, ReadWithoutADriverGetsNoAnswer)
{
    // A read request with no driver gets no reply but counts a flash error.
    EXPECT_TRUE(send(host::setAddress(0, true)).empty());
    EXPECT_EQ(device->counters().flashErrors, 1);
}

TEST_F(ProgrammerTest, ReadOffTheChipGivesErasedBytes)
{
    downloadDriver();
    // A block that overhangs the end reads 0xFF beyond it without an error. One that starts at the
    // end still gets an erased block but counts a flash error.
    EXPECT_EQ(readBlock(kChipSize - 16), withTrailer(Bytes(kBlockSize, 0xFF)));
    EXPECT_EQ(device->counters().flashErrors, 0);
    EXPECT_EQ(readBlock(kChipSize), withTrailer(Bytes(kBlockSize, 0xFF)));
    EXPECT_EQ(device->counters().flashErrors, 1);
}

TEST_F(ProgrammerTest, TrafficIsRecordedInOrder)
{
    const Bytes ping = host::identify(1);
    send(ping);
    send(host::loadDriver());
    // Three entries: the identify, its reply, and the load-driver start frame, which gets no
    // reply.
    const auto traffic = device->traffic();
    ASSERT_EQ(traffic.size(), 3u);
    EXPECT_EQ(traffic[0].direction, EmulatedProgrammer::Direction::FromHost);
    EXPECT_EQ(traffic[0].bytes, ping);
    EXPECT_EQ(traffic[1].direction, EmulatedProgrammer::Direction::ToHost);
    EXPECT_EQ(traffic[1].bytes, device::identifyReply(1, true, true));
    EXPECT_EQ(traffic[2].bytes, host::loadDriver());
    EXPECT_EQ(device->countReceived(CMD_IDENTIFY), 1);
    EXPECT_EQ(device->countSent(CMD_IDENTIFY_REPLY), 1);

    device->clearTraffic();
    EXPECT_TRUE(device->traffic().empty());
    // clearTraffic empties the log but leaves the frame count at 2.
    EXPECT_EQ(device->receivedCount(), 2);  // frame indices go on
}

TEST_F(ProgrammerTest, FlashSavesAndLoadsThroughAFile)
{
    const juce::File file = juce::File::createTempFile(".bin");
    const Bytes data = pattern(kChipSize, 7);
    device->setFlashBytes(0, data);
    ASSERT_TRUE(device->saveFlash(file));

    SetUp();
    // A fresh chip is erased, so the pattern does not match it.
    EXPECT_NE(device->compareFlash(0, data), -1);  // a fresh chip is erased
    ASSERT_TRUE(device->loadFlash(file));
    EXPECT_EQ(device->compareFlash(0, data), -1);

    // Loading at an offset, and a comparison that runs past the chip's end.
    ASSERT_TRUE(device->loadFlash(file, kChipSize - 8));
    EXPECT_EQ(device->flashBytes(kChipSize - 8, 8), Bytes(data.begin(), data.begin() + 8));
    // compareFlash returns the first index that differs. The ninth byte lies past the chip's end,
    // so the result is 8.
    EXPECT_EQ(device->compareFlash(kChipSize - 8, Bytes(data.begin(), data.begin() + 9)), 8);
    // Loading a file that does not exist fails.
    EXPECT_FALSE(device->loadFlash(file.getSiblingFile("missing.bin")));
    file.deleteFile();
}
