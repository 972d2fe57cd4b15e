// The emulator's own wire format against the worked examples of the protocol.
#include "emulator/DeviceProtocol.h"

#include <gtest/gtest.h>

#include <random>

using namespace emulator;

namespace
{
// Fills n bytes from a Mersenne Twister seeded with seed, so each length in the round-trip test
// gets its own repeatable data; only the low byte of each draw is kept.
Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}
}

TEST(DeviceProtocol, PacksAndUnpacksTheWorkedGroups)
{
    struct Case
    {
        Bytes data;
        Bytes packed;
    };
    // Each group is up to seven data bytes with bit 7 cleared, then one bit byte holding their
    // high bits. In the first case 0x80, 0xFF and 0x81 are data bytes 0, 2 and 5 of a full group
    // and set bits 6, 4 and 1, which gives 0x52. In a group of n bytes, byte i takes bit n-1-i, so
    // the lone 0x9A sets bit 0.
    const Case cases[] = {
        {{0x80, 0x01, 0xFF, 0x7F, 0x00, 0x81, 0x02}, {0x00, 0x01, 0x7F, 0x7F, 0x00, 0x01, 0x02, 0x52}},
        {{0x9A}, {0x1A, 0x01}},
        // A short last group: the first data byte takes the highest used bit.
        {{0x80, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x05}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(pack7(c.data), c.packed);
        Bytes back;
        EXPECT_TRUE(unpack7(c.packed.data(), c.packed.size(), back));
        EXPECT_EQ(back, c.data);
    }
}

TEST(DeviceProtocol, PacksWholeBlocksOfZerosAndOnes)
{
    // kBlockSize is 585 full groups plus one byte (585*7+1), so a zero block packs to 585*8+2 zero
    // bytes.
    const Bytes zeros = pack7(Bytes(kBlockSize, 0x00));
    ASSERT_EQ(zeros.size(), size_t(kPackedBlockSize));
    EXPECT_EQ(zeros, Bytes(kPackedBlockSize, 0x00));

    const Bytes ones = pack7(Bytes(kBlockSize, 0xFF));
    // All-0xFF data gives 0x7F for every low part and every full bit byte. The last one-byte group
    // ends in 0x7F and a bit byte of 0x01.
    Bytes expected(585 * 8, 0x7F);
    expected.push_back(0x7F);
    expected.push_back(0x01);
    EXPECT_EQ(ones, expected);
}

TEST(DeviceProtocol, UnpackInvertsPackForEveryLength)
{
    // The lengths straddle the 7-byte group edge at one and at two groups. They also include a
    // whole block and a block with its trailer.
    for (size_t n : {size_t(1), size_t(2), size_t(6), size_t(7), size_t(8), size_t(13), size_t(14), size_t(15),
                     size_t(512), size_t(kBlockSize), size_t(kBlockSize + kTrailerSize)})
    {
        SCOPED_TRACE(n);
        const Bytes data = randomBytes(n, static_cast<unsigned>(n));
        const Bytes packed = pack7(data);
        EXPECT_EQ(packed.size(), packedSize(n));
        for (uint8_t b : packed)
            ASSERT_LT(b, 0x80);
        Bytes back;
        EXPECT_TRUE(unpack7(packed.data(), packed.size(), back));
        EXPECT_EQ(back, data);
    }
}

TEST(DeviceProtocol, UnpackFlagsBrokenPacking)
{
    struct Case
    {
        const char* what;
        Bytes packed;
    };
    // In 0x00, 0x02 the bit byte sets bit 1, which a one-byte group does not use. The last case is
    // a full group followed by a group that is a bit byte alone.
    const Case cases[] = {
        {"data byte with bit 7", {0x80, 0x00}},
        {"bit byte with bit 7", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {"bit for a data byte the group does not have", {0x00, 0x02}},
        {"lone bit byte with a bit", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases)
    {
        Bytes out;
        EXPECT_FALSE(unpack7(c.packed.data(), c.packed.size(), out)) << c.what;
    }
}

TEST(DeviceProtocol, WordAddressesTravelInFourSevenBitGroups)
{
    struct Case
    {
        uint32_t byteAddress;
        std::array<uint8_t, 4> wire;
    };
    // The byte address is halved to a word address and sent as four 7-bit groups, most significant
    // first. For example, 0x1FFF4 becomes 0xFFFA, whose groups are 0x00, 0x03, 0x7F and 0x7A. The
    // last case's word 0xFFFFFFF fills all 28 bits.
    const Case cases[] = {
        {0x1FFF4, {0x00, 0x03, 0x7F, 0x7A}},
        {0x40000, {0x00, 0x08, 0x00, 0x00}},
        {0x8000000, {0x20, 0x00, 0x00, 0x00}},  // page 0x400
        {0x1FFFFFFE, {0x7F, 0x7F, 0x7F, 0x7F}},  // the highest word address
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(encodeWordAddress(c.byteAddress), c.wire) << std::hex << c.byteAddress;
        EXPECT_EQ(decodeWordAddress(c.wire.data()), c.byteAddress);
    }
    // An odd byte address loses its low bit.
    EXPECT_EQ(encodeWordAddress(0x1FFF5), encodeWordAddress(0x1FFF4));
}

TEST(DeviceProtocol, BlockChecksumsAndTrailer)
{
    Bytes rows(kBlockSize);
    for (int i = 0; i < kBlockSize; ++i)
        rows[size_t(i)] = static_cast<uint8_t>(i % 16);
    // A single byte shows which rotation each row position gets.
    Bytes r3(kBlockSize, 0x00);
    r3[3] = 0x81;
    Bytes r12(kBlockSize, 0x00);
    r12[16 + 12] = 0x81;

    struct Case
    {
        const char* what;
        Bytes block;
        uint16_t even;
        uint16_t odd;
        std::array<uint8_t, 4> trailer;
    };
    // The trailer carries the odd sum and then the even sum, each low byte first, so odd 0xED00
    // and even 0x1F00 give 00 ED 00 1F. A lone 0x81 at index 3 adds 0x0060 to the odd sum only. At
    // index 28 it adds 0x00C0 to the even sum only.
    const Case cases[] = {
        {"zeros", Bytes(kBlockSize, 0x00), 0, 0, {0x00, 0x00, 0x00, 0x00}},
        {"ones", Bytes(kBlockSize, 0x01), 0xFF00, 0xFF00, {0x00, 0xFF, 0x00, 0xFF}},
        {"rows 00..0F", rows, 0x1F00, 0xED00, {0x00, 0xED, 0x00, 0x1F}},
        {"81 at r3", r3, 0x0000, 0x0060, {0x60, 0x00, 0x00, 0x00}},
        {"81 at r12", r12, 0x00C0, 0x0000, {0x00, 0x00, 0xC0, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evenSum(c.block.data()), c.even);
        EXPECT_EQ(oddSum(c.block.data()), c.odd);
        EXPECT_EQ(checksumTrailer(c.block.data()), c.trailer);
    }
}

TEST(DeviceProtocol, HostFramesHaveTheirFixedLayout)
{
    // Each frame opens with F0 and the same four bytes, puts its command at index 5 and closes
    // with F7. setAddress carries the four address groups and then 0x01 for a read.
    EXPECT_EQ(host::testFlash(0), (Bytes{0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x05, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(host::ack(), (Bytes{0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(host::setAddress(0x1FFF4, true), (Bytes{0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x02, 0x00, 0x03, 0x7F, 0x7A, 0x01, 0xF7}));
    EXPECT_EQ(host::identify(3), (Bytes{0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x03, 0x01, 0xF7}));
    const Bytes data = host::data(Bytes(kBlockSize, 0x00));
    EXPECT_EQ(data.size(), size_t(kHostDataFrameSize));
    EXPECT_EQ(data.back(), 0xF7);
}

TEST(DeviceProtocol, DriverHeaderRoundTrip)
{
    // The map has two groups: eight sectors of 8 KiB and fifteen of 64 KiB.
    const Bytes image = buildDriverImage({{8, 8}, {64, 15}}, "QVD828", "S29GL256_S");
    const DriverHeader header = parseDriverHeader(image.data(), image.size());
    EXPECT_TRUE(header.valid);
    ASSERT_EQ(header.map.size(), 2u);
    EXPECT_EQ(header.map[1].sectorSizeKB, 64);
    EXPECT_EQ(header.map[1].sectorCount, 15);
    EXPECT_EQ(header.mcuName, "QVD828");
    EXPECT_EQ(header.flashName, "S29GL256_S");

    // One group: the zero word at 20, the names at 24 and 40.
    const Bytes one = buildDriverImage({{128, 256}}, "QVD828", "0123456789ABCDEF");
    EXPECT_EQ(Bytes(one.begin() + 20, one.begin() + 24), Bytes(4, 0x00));
    EXPECT_EQ(one[24], 'Q');
    // Byte 30 follows the six letters of the MCU name at 24, so it shows that name field's 0xFF
    // padding.
    EXPECT_EQ(one[30], 0xFF);
    // The 16-character flash name fills its field from 40 to 55 with no terminator and still
    // parses whole.
    EXPECT_EQ(parseDriverHeader(one.data(), one.size()).flashName, "0123456789ABCDEF");
}

TEST(DeviceProtocol, DriverHeaderWithoutMapOrTerminatorIsInvalid)
{
    const Bytes noSectors = buildDriverImage({}, "QVD828", "S29GL256_S");
    EXPECT_FALSE(parseDriverHeader(noSectors.data(), noSectors.size()).valid);

    // A block of 0x11 has no zero word anywhere, so the map never ends.
    const Bytes noTerminator(kBlockSize, 0x11);
    EXPECT_FALSE(parseDriverHeader(noTerminator.data(), noTerminator.size()).valid);

    // The terminator must leave room for both names.
    Bytes tight = buildDriverImage({{128, 8}}, "QVD828", "S29GL256_S");
    // At 55 bytes the image ends one byte short of the flash name's field, which needs 40 + 16 =
    // 56.
    tight.resize(20 + 4 + 31);
    EXPECT_FALSE(parseDriverHeader(tight.data(), tight.size()).valid);
}
