/*
 * Builds and parses the device protocol's SysEx frames for the emulator tests: five header bytes,
 * a command byte, parameters, then 0xF7. Binary data travels in 7-bit form through pack7 and
 * unpack7, because SysEx data bytes carry only seven bits. Addresses go as word addresses split
 * into four 7-bit digits. host:: builds what the host sends and device:: what the device answers,
 * and parseReadPacket reverses device::readPacket. checksumTrailer computes a block's two sums,
 * while buildDriverImage and parseDriverHeader write and read a driver image's sector map and name
 * fields.
 */
#include "emulator/DeviceProtocol.h"

#include <algorithm>

namespace emulator
{
namespace
{
// Every frame starts with these five bytes, and parseReadPacket rejects a frame that doesn't.
const uint8_t kHeader[5] = {0xF0, 0x00, 0x6E, 0x3C, 0x7D};

Bytes frame(uint8_t command, std::initializer_list<uint8_t> params)
{
    Bytes f(kHeader, kHeader + 5);
    f.push_back(command);
    f.insert(f.end(), params);
    f.push_back(0xF7);
    return f;
}

// Callers pass n from 1 to 7 only.
uint8_t rotl(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Trailing 0xFF bytes are padding: a field of sixteen 0xFF bytes gives an empty name, and a name
// filling all 16 bytes has no terminator.
std::string nameField(const uint8_t* p)
{
    size_t length = 16;
    while (length > 0 && p[length - 1] == 0xFF)
        --length;
    return std::string(reinterpret_cast<const char*>(p), length);
}
}

// Both write through a pointer into storage sized once: the tests move megabytes through these,
// and a push_back per byte is slow in the Debug and sanitizer builds.
Bytes pack7(const uint8_t* data, size_t size)
{
    // Example: 10 bytes give a group of 7 plus its bit byte and a group of 3 plus its bit byte, so
    // 12 bytes, matching packedSize(10). Each bit byte holds the group's first high bit in its
    // highest used position.
    Bytes out(packedSize(size));
    uint8_t* next = out.data();
    for (size_t start = 0; start < size; start += 7)
    {
        const size_t group = std::min<size_t>(7, size - start);
        uint8_t bits = 0;
        for (size_t i = 0; i < group; ++i)
        {
            const uint8_t b = data[start + i];
            *next++ = b & 0x7F;
            bits = static_cast<uint8_t>((bits << 1) | (b >> 7));
        }
        *next++ = bits;
    }
    return out;
}

bool unpack7(const uint8_t* packed, size_t size, Bytes& out)
{
    // Every group of up to 8 bytes ends with its bit byte.
    const size_t base = out.size();
    // Appends after out's existing contents; each group of up to 8 packed bytes loses its bit
    // byte, so 12 packed bytes decode to 12 - 19/8 = 10.
    out.resize(base + size - (size + 7) / 8);
    uint8_t* next = out.data() + base;
    bool clean = true;
    for (size_t start = 0; start < size; start += 8)
    {
        const size_t group = std::min<size_t>(8, size - start);
        const size_t dataCount = group - 1;
        const uint8_t bits = packed[start + dataCount];
        // Only the low dataCount bits of the bit byte may be set; a stray bit marks the input
        // unclean, but decoding still goes on and the result only reports it.
        if (bits >> dataCount != 0)  // also catches bit 7 of the bit byte
            clean = false;
        for (size_t i = 0; i < dataCount; ++i)
        {
            const uint8_t b = packed[start + i];
            if (b & 0x80)
                clean = false;
            // The first data byte takes the highest used bit, mirroring pack7's left shifts.
            const bool high = (bits >> (dataCount - 1 - i)) & 1;
            *next++ = static_cast<uint8_t>((b & 0x7F) | (high ? 0x80 : 0));
        }
    }
    return clean;
}

// One bit byte per started group of seven: 7 bytes pack to 8, and 8 bytes pack to 10.
size_t packedSize(size_t dataSize) { return dataSize + (dataSize + 6) / 7; }

std::array<uint8_t, 4> encodeWordAddress(uint32_t byteAddress)
{
    // Example: byte address 0x1000 is word 2048, sent as 0, 0, 16, 0; an odd byte address loses
    // its low bit.
    const uint32_t w = byteAddress / 2;
    return {static_cast<uint8_t>((w >> 21) & 0x7F), static_cast<uint8_t>((w >> 14) & 0x7F),
            static_cast<uint8_t>((w >> 7) & 0x7F), static_cast<uint8_t>(w & 0x7F)};
}

uint32_t decodeWordAddress(const uint8_t* a)
{
    const uint32_t w = (uint32_t(a[0] & 0x7F) << 21) | (uint32_t(a[1] & 0x7F) << 14)
                     | (uint32_t(a[2] & 0x7F) << 7) | uint32_t(a[3] & 0x7F);
    // Each digit is masked to seven bits, so a stray high bit is ignored, and the result is always
    // even.
    return w * 2;
}

uint16_t evenSum(const uint8_t* block)
{
    uint32_t sum = 0;
    // Each row of 16 contributes its even-indexed bytes rotated by 1 to 7 plus byte 14 unrotated;
    // the sum runs in 32 bits and is cut to 16 on return.
    for (int row = 0; row < kBlockSize; row += 16)
    {
        const uint8_t* r = block + row;
        sum += rotl(r[0], 1) + rotl(r[2], 2) + rotl(r[4], 3) + rotl(r[6], 4) + rotl(r[8], 5)
             + rotl(r[10], 6) + rotl(r[12], 7) + r[14];
    }
    return static_cast<uint16_t>(sum);
}

uint16_t oddSum(const uint8_t* block)
{
    uint32_t sum = 0;
    for (int row = 0; row < kBlockSize; row += 16)
    {
        const uint8_t* r = block + row;
        // The odd bytes are walked from 13 down to 1 with rising rotation, and byte 15 is added
        // unrotated.
        sum += rotl(r[13], 1) + rotl(r[11], 2) + rotl(r[9], 3) + rotl(r[7], 4) + rotl(r[5], 5)
             + rotl(r[3], 6) + rotl(r[1], 7) + r[15];
    }
    return static_cast<uint16_t>(sum);
}

std::array<uint8_t, 4> checksumTrailer(const uint8_t* block)
{
    const uint16_t odd = oddSum(block);
    const uint16_t even = evenSum(block);
    // Order is odd sum low, odd high, even low, even high, each a full 8-bit byte.
    return {static_cast<uint8_t>(odd & 0xFF), static_cast<uint8_t>(odd >> 8),
            static_cast<uint8_t>(even & 0xFF), static_cast<uint8_t>(even >> 8)};
}

namespace host
{
Bytes ack() { return frame(CMD_ACK, {0x00}); }

Bytes data(const uint8_t* block)
{
    Bytes f(kHeader, kHeader + 5);
    f.push_back(CMD_DATA);
    // A data frame always carries one whole block, packed.
    const Bytes packed = pack7(block, kBlockSize);
    f.insert(f.end(), packed.begin(), packed.end());
    f.push_back(0xF7);
    return f;
}

Bytes data(const Bytes& block)
{
    // A shorter block is padded with 0xFF, and a longer one is cut to kBlockSize.
    Bytes full(kBlockSize, 0xFF);
    std::copy_n(block.begin(), std::min<size_t>(block.size(), kBlockSize), full.begin());
    return data(full.data());
}

Bytes setAddress(uint32_t byteAddress, bool read)
{
    const auto a = encodeWordAddress(byteAddress);
    // The last parameter is 1 for a read and 0 otherwise.
    return frame(CMD_SET_ADDRESS, {a[0], a[1], a[2], a[3], static_cast<uint8_t>(read ? 1 : 0)});
}

Bytes loadDriver() { return frame(CMD_LOAD_DRIVER, {}); }

Bytes eraseSector(uint32_t byteAddress)
{
    const auto a = encodeWordAddress(byteAddress);
    return frame(CMD_ERASE_SECTOR, {a[0], a[1], a[2], a[3]});
}

Bytes testFlash(int flashId)
{
    // flashId goes as two 7-bit digits, high first; bits above the fourteenth are dropped.
    return frame(CMD_TEST_FLASH, {static_cast<uint8_t>((flashId >> 7) & 0x7F), static_cast<uint8_t>(flashId & 0x7F)});
}

Bytes identify(int portIndex) { return frame(CMD_IDENTIFY, {static_cast<uint8_t>(portIndex & 0x7F), 0x01}); }
}

namespace device
{
Bytes ack(uint8_t status) { return frame(CMD_ACK, {static_cast<uint8_t>(status & 0x7F)}); }

Bytes identifyReply(int portIndex, bool withFlag, bool fullSpeed)
{
    const auto port = static_cast<uint8_t>(portIndex & 0x7F);
    // Without the flag the reply is one byte shorter and has no speed byte.
    if (!withFlag)
        return frame(CMD_IDENTIFY_REPLY, {port});
    return frame(CMD_IDENTIFY_REPLY, {port, static_cast<uint8_t>(fullSpeed ? 1 : 0)});
}

Bytes readPacket(bool last, const uint8_t* data, size_t size)
{
    Bytes f(kHeader, kHeader + 5);
    f.push_back(CMD_DATA);
    // The flag byte precedes the packed data; parseReadPacket reads it at index 6.
    f.push_back(last ? 0x01 : 0x00);
    const Bytes packed = pack7(data, size);
    f.insert(f.end(), packed.begin(), packed.end());
    f.push_back(0xF7);
    return f;
}
}

bool parseReadPacket(const Bytes& f, bool& last, Bytes& data)
{
    data.clear();
    // Eight bytes is header, command, flag and 0xF7 with no data; data is cleared first, so it
    // holds only this packet's bytes.
    if (f.size() < 8 || !std::equal(kHeader, kHeader + 5, f.begin()) || f[5] != CMD_DATA || f.back() != 0xF7)
        return false;
    // Any value other than 0x01 counts as not last.
    last = f[6] == 0x01;
    return unpack7(f.data() + 7, f.size() - 8, data);
}

Bytes buildDriverImage(const std::vector<SectorGroup>& map, const std::string& mcuName,
                       const std::string& flashName, size_t size, uint8_t fill)
{
    Bytes image(size, fill);
    // Bytes 0 to 15 keep the fill value; the map follows as little-endian size and count pairs,
    // then a 0,0 terminator, then two 16-byte names padded with 0xFF and cut at 16 characters.
    size_t at = 16;
    auto put16 = [&](uint16_t v) {
        image[at++] = static_cast<uint8_t>(v & 0xFF);
        image[at++] = static_cast<uint8_t>(v >> 8);
    };
    for (const auto& g : map)
    {
        put16(g.sectorSizeKB);
        put16(g.sectorCount);
    }
    put16(0);
    put16(0);
    for (const std::string* name : {&mcuName, &flashName})
    {
        for (size_t i = 0; i < 16; ++i)
            image[at + i] = i < name->size() ? static_cast<uint8_t>((*name)[i]) : 0xFF;
        at += 16;
    }
    return image;
}

DriverHeader parseDriverHeader(const uint8_t* image, size_t size)
{
    DriverHeader header;
    size_t at = 16;
    uint32_t sectors = 0;
    bool goodSizes = true;
    // Steps 4 bytes per entry until a count of 0; an entry with size 0 is still kept, but it makes
    // the header invalid.
    for (;; at += 4)
    {
        if (at + 4 + 32 > size)
            return header;  // no terminating entry with both names after it
        const uint16_t sizeKB = readLe16(image + at);
        const uint16_t count = readLe16(image + at + 2);
        if (count == 0)
            break;
        if (sizeKB == 0)
            goodSizes = false;
        header.map.push_back({sizeKB, count});
        sectors += count;
    }
    header.mcuName = nameField(image + at + 4);
    header.flashName = nameField(image + at + 20);
    // Valid needs at least one sector and every listed size nonzero, so an image whose first entry
    // has count 0 gives an empty, invalid map.
    header.valid = sectors > 0 && goodSizes;
    return header;
}
}
