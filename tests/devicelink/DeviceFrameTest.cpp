// The wire format: frame builders, word addresses, packing and unpacking, the acceptance rule and
// the read-block checksums.
#include "devicelink/DeviceFrame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Seeds a Mersenne Twister with the given seed and keeps the low eight bits of each draw, so the
// same seed always gives the same block and a failing case can be rerun.
Bytes randomBlock(unsigned seed, int size = DeviceFrame::blockSize)
{
    std::mt19937 random(seed);
    Bytes block((size_t) size);
    for (auto& b : block)
        b = (uint8_t) random();
    return block;
}

// The output is sized to packedBlockSize, which for a 4096-byte block is 4682 bytes: 585 full
// groups of eight plus a final group of two.
Bytes packed(const Bytes& block)
{
    Bytes out((size_t) DeviceFrame::packedBlockSize);
    DeviceFrame::packBlock(block.data(), out.data());
    return out;
}

// Each builder returns its frame length, and the case compares exactly that many bytes. In the
// write address, 0x1FFF4 becomes the word 0xFFFA, which is sent as 7-bit groups 00 03 7F 7A
// followed by a flag byte that is 00 for a write and 01 for a read.
TEST(DeviceFrameBuilders, EveryOutgoingFrameHasItsExactBytes)
{
    struct Case
    {
        const char* name;
        int (*build)(uint8_t*);
        Bytes expected;
    };
    const Case cases[] = {
        { "ack", [](uint8_t* o) { return DeviceFrame::buildAck(o); }, { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0x00, 0xF7 } },
        { "load driver", [](uint8_t* o) { return DeviceFrame::buildLoadDriver(o); }, { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x03, 0xF7 } },
        { "set address for a write", [](uint8_t* o) { return DeviceFrame::buildSetAddress(o, 0x1FFF4, false); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x03, 0x7F, 0x7A, 0x00, 0xF7 } },
        { "set address for a read", [](uint8_t* o) { return DeviceFrame::buildSetAddress(o, 0x40000, true); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x08, 0x00, 0x00, 0x01, 0xF7 } },
        { "erase sector at page 0x400", [](uint8_t* o) { return DeviceFrame::buildEraseSector(o, 0x8000000 + 0x20000); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x04, 0x20, 0x04, 0x00, 0x00, 0xF7 } },
        { "test flash id 0", [](uint8_t* o) { return DeviceFrame::buildTestFlash(o, 0); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x05, 0x00, 0x00, 0xF7 } },
        { "test flash id 0x3FFF", [](uint8_t* o) { return DeviceFrame::buildTestFlash(o, 0x3FFF); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x05, 0x7F, 0x7F, 0xF7 } },
        { "identify port 2", [](uint8_t* o) { return DeviceFrame::buildIdentify(o, 2); },
          { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x02, 0x01, 0xF7 } },
    };
    for (const auto& c : cases)
    {
        // Thirty-two zeroed bytes are more than any expected frame here, so a builder that writes
        // too little shows up as a mismatch against the expected bytes.
        uint8_t buffer[32] = {};
        const int size = c.build(buffer);
        EXPECT_EQ(Bytes(buffer, buffer + size), c.expected) << c.name;
    }
}

// The byte address is halved into a word address, and the 28 low bits of that word travel as four
// 7-bit bytes, highest first.
TEST(DeviceFrameBuilders, WordAddressesDropTheLowBitAndKeep28Bits)
{
    struct Case
    {
        uint32_t byteAddress;
        Bytes expected;
    };
    const Case cases[] = {
        { 0x1FFF4, { 0x00, 0x03, 0x7F, 0x7A } },
        { 0x1FFF5, { 0x00, 0x03, 0x7F, 0x7A } },      // an odd address loses its low bit
        { 0x1FFFFFFE, { 0x7F, 0x7F, 0x7F, 0x7F } },   // the highest word that travels
        { 0x20000000, { 0x00, 0x00, 0x00, 0x00 } },   // beyond 28 bits of words nothing travels
    };
    for (const auto& c : cases)
    {
        uint8_t out[4] = {};
        DeviceFrame::encodeWordAddress(c.byteAddress, out);
        EXPECT_EQ(Bytes(out, out + 4), c.expected) << std::hex << c.byteAddress;
    }
}

// Each group of seven data bytes is sent as their seven low 7-bit parts and then one byte of their
// high bits, the first byte's in bit 6. Here the high bits are 1,0,1,0,0,1,0, giving 0x52. The
// last byte, 0x9A, forms a group on its own: 1A and then 01.
TEST(DeviceFramePacking, GroupsCarryTheirHighBitsFirstByteHighest)
{
    Bytes block((size_t) DeviceFrame::blockSize, 0x00);
    const Bytes group = { 0x80, 0x01, 0xFF, 0x7F, 0x00, 0x81, 0x02 };
    std::copy(group.begin(), group.end(), block.begin());
    block.back() = 0x9A;

    const auto out = packed(block);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes { 0x00, 0x01, 0x7F, 0x7F, 0x00, 0x01, 0x02, 0x52 }));
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes { 0x1A, 0x01 }));
}

// A 4096-byte block is 585 groups of seven plus one byte. A data frame adds six header bytes and
// F7 to the 4682 packed bytes, giving 4689.
TEST(DeviceFramePacking, AllOnesPackToSevenBitGroupsAndADataFrameHasFixedLength)
{
    const Bytes ones((size_t) DeviceFrame::blockSize, 0xFF);
    Bytes expected;
    for (int g = 0; g < 585; ++g)
        expected.insert(expected.end(), 8, 0x7F);
    expected.push_back(0x7F);
    expected.push_back(0x01);
    EXPECT_EQ(packed(ones), expected);

    // The buffer is prefilled with 0xEE so that any write past the frame's end shows.
    std::vector<uint8_t> frame(8192, 0xEE);
    EXPECT_EQ(DeviceFrame::buildData(frame.data(), ones.data()), 4689);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x01 }));
    EXPECT_EQ(frame[4688], 0xF7);
    EXPECT_EQ(frame[4689], 0xEE); // nothing written past the frame
}

TEST(DeviceFramePacking, UnpackingPackedBlocksGivesThemBackInAnyPacketSplit)
{
    const int packetSizes[] = { 4682, 8, 512, 1000 };
    for (unsigned seed = 1; seed <= 4; ++seed)
    {
        const auto block = randomBlock(seed);
        const auto data = packed(block);
        for (const int packetSize : packetSizes)
        {
            // Device packets split the packed stream only at group boundaries.
            const int step = packetSize >= 4682 ? packetSize : (packetSize / 8) * 8;
            Bytes out((size_t) DeviceFrame::blockSize + 4, 0xEE);
            int position = 0;
            for (int at = 0; at < (int) data.size(); at += step)
            {
                const int n = std::min(step, (int) data.size() - at);
                position = DeviceFrame::unpack(data.data() + at, n, out.data(), position, DeviceFrame::blockSize);
            }
            EXPECT_EQ(position, DeviceFrame::blockSize);
            EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin())) << "seed " << seed << " step " << step;
        }
    }
}

// 0x41 sets bit 6 for the first byte (0x01 becomes 0x81) and bit 0 for the seventh (0x07 becomes
// 0x87). out[7] keeps its 0xEE because the lone 0x7F yields no data.
TEST(DeviceFramePacking, ShortGroupsAndExcessData)
{
    // Nine packed bytes: one full group of seven data bytes, then a lone byte that carries none.
    const Bytes nine = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x41, 0x7F };
    Bytes out(16, 0xEE);
    EXPECT_EQ(DeviceFrame::unpack(nine.data(), (int) nine.size(), out.data(), 0, 16), 7);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes { 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x87, 0xEE }));

    // A final group of k+1 bytes gives k data bytes, the first taking bit k-1.
    const Bytes three = { 0x10, 0x20, 0x02 };
    // Here k is 2 and the high-bit byte is 0x02: the first byte takes bit 1 and becomes 0x90, and
    // the second takes bit 0, which is clear, so it stays 0x20.
    EXPECT_EQ(DeviceFrame::unpack(three.data(), 3, out.data(), 0, 16), 2);
    EXPECT_EQ(out[0], 0x90);
    EXPECT_EQ(out[1], 0x20);

    // Data beyond the capacity is dropped, not written.
    const auto data = packed(randomBlock(9));
    Bytes small(4100 + 16, 0xEE);
    // The first call fills 4096 bytes and the second adds only 4, reaching the 4100 capacity.
    // Every byte after that must still hold 0xEE.
    int position = DeviceFrame::unpack(data.data(), (int) data.size(), small.data(), 0, 4100);
    position = DeviceFrame::unpack(data.data(), (int) data.size(), small.data(), position, 4100);
    EXPECT_EQ(position, 4100);
    for (size_t i = 4100; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xEE) << i;
}

// accept returns the device command for the three frames the device sends, and -1 for anything
// else. The wrong header bytes are rejected, and so are the seven-byte status and command 02,
// which only the host sends.
TEST(DeviceFrameAcceptance, OnlyTheDevicesThreeFramesAreTakenUp)
{
    struct Case
    {
        const char* name;
        Bytes message;
        int expected;
    };
    const Case cases[] = {
        { "status", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0x00, 0xF7 }, CMD_ACK },
        { "identify reply without flag", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, 0x02, 0xF7 }, CMD_IDENTIFY_REPLY },
        { "read packet", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x01, 0x01, 0x00, 0x00, 0xF7 }, CMD_DATA },
        { "seven bytes", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0xF7 }, -1 },
        { "other manufacturer", { 0xF0, 0x00, 0x6E, 0x3D, 0x7D, 0x00, 0x00, 0xF7 }, -1 },
        { "byte 4 not 7D", { 0xF0, 0x00, 0x6E, 0x3C, 0x7E, 0x00, 0x00, 0xF7 }, -1 },
        { "command 02 from the device", { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7 }, -1 },
        { "note on", { 0x90, 0x3C, 0x40 }, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceFrame::accept(c.message.data(), (int) c.message.size()), c.expected) << c.name;
}

// Each sum adds, for every 16-byte row, the bytes of eight columns, each byte rotated left within
// eight bits by that column's amount. For a row of 0x01 bytes the rotations give 0x02, 0x04 and so
// on up to 0x80, and then 0x01, which together make 0xFF. Over 256 rows that is 0xFF00.
TEST(DeviceFrameChecksums, KnownBlocks)
{
    Bytes zeros((size_t) DeviceFrame::blockSize + 4, 0x00);
    EXPECT_EQ(DeviceFrame::evenSum(zeros.data()) & 0xFFFF, 0u);
    EXPECT_EQ(DeviceFrame::oddSum(zeros.data()) & 0xFFFF, 0u);

    Bytes ones((size_t) DeviceFrame::blockSize, 0x01);
    EXPECT_EQ(DeviceFrame::evenSum(ones.data()) & 0xFFFF, 0xFF00u);
    EXPECT_EQ(DeviceFrame::oddSum(ones.data()) & 0xFFFF, 0xFF00u);

    // The extra four bytes hold the trailer at offset 4096.
    Bytes rows((size_t) DeviceFrame::blockSize + 4);
    for (int i = 0; i < DeviceFrame::blockSize; ++i)
        rows[(size_t) i] = (uint8_t) (i % 16);
    EXPECT_EQ(DeviceFrame::evenSum(rows.data()) & 0xFFFF, 0x1F00u);
    EXPECT_EQ(DeviceFrame::oddSum(rows.data()) & 0xFFFF, 0xED00u);

    // The trailer holds oddSum then evenSum, low bytes first; any altered byte rejects it.
    const Bytes trailer = { 0x00, 0xED, 0x00, 0x1F };
    std::copy(trailer.begin(), trailer.end(), rows.begin() + 4096);
    EXPECT_TRUE(DeviceFrame::trailerMatches(rows.data()));
    for (int i = 0; i < 4; ++i)
    {
        auto altered = rows;
        altered[4096 + (size_t) i] ^= 0x01;
        EXPECT_FALSE(DeviceFrame::trailerMatches(altered.data())) << "trailer byte " << i;
    }
}

// Placing the byte at offset 16 plus the column puts it in the second row. Even columns 0 to 14
// rotate 0x81 left by 1 to 8. Odd columns 13, 11 and so on down to 1 rotate it by 1 to 7, and
// column 15 rotates it by 8, which leaves 0x81 unchanged.
TEST(DeviceFrameChecksums, EachColumnHasItsOwnRotation)
{
    // One byte 0x81 in one column of the second row: which sum it enters, rotated by how much.
    struct Case
    {
        int column;
        uint32_t even;
        uint32_t odd;
    };
    const Case cases[] = {
        { 0, 0x03, 0 },  { 2, 0x06, 0 },  { 4, 0x0C, 0 },  { 6, 0x18, 0 },  { 8, 0x30, 0 },
        { 10, 0x60, 0 }, { 12, 0xC0, 0 }, { 14, 0x81, 0 }, { 13, 0, 0x03 }, { 11, 0, 0x06 },
        { 9, 0, 0x0C },  { 7, 0, 0x18 },  { 5, 0, 0x30 },  { 3, 0, 0x60 },  { 1, 0, 0xC0 },
        { 15, 0, 0x81 },
    };
    for (const auto& c : cases)
    {
        Bytes block((size_t) DeviceFrame::blockSize, 0x00);
        block[16 + (size_t) c.column] = 0x81;
        EXPECT_EQ(DeviceFrame::evenSum(block.data()), c.even) << "column " << c.column;
        EXPECT_EQ(DeviceFrame::oddSum(block.data()), c.odd) << "column " << c.column;
    }
}
}
