/*
 * Builds the programmer's System Exclusive frames into caller buffers and takes incoming ones
 * apart. Every builder starts with startFrame, which lays down the fixed prefix and the command,
 * then appends 7-bit parameters and F7; buildData adds a block from packBlock. accept filters
 * received messages, unpack restores read data from 7-in-8 groups, and trailerMatches checks a
 * full-speed read block against evenSum and oddSum.
 */
#include "devicelink/DeviceFrame.h"

#include <cstring>

namespace
{
// accept compares incoming messages with these same five values written out literally, so the two
// must change together.
constexpr uint8_t header[5] = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D };

int startFrame(uint8_t* out, DeviceCommand command)
{
    std::memcpy(out, header, sizeof(header));
    out[5] = (uint8_t) command;
    return DeviceFrame::headerSize;
}

// Rotates the low 8 bits left by n, for n from 1 to 7: rotl8(0x81, 1) gives 0x103, masked to 0x03.
inline uint32_t rotl8(uint32_t x, int n)
{
    return ((x << n) | (x >> (8 - n))) & 0xFF;
}
}

void DeviceFrame::encodeWordAddress(uint32_t byteAddress, uint8_t* out)
{
    // Example: byte address 0x40000 is word 0x20000, sent as 00 08 00 00; an odd address loses its
    // low bit.
    const uint32_t word = byteAddress / 2;
    out[0] = (uint8_t) ((word >> 21) & 0x7F);
    out[1] = (uint8_t) ((word >> 14) & 0x7F);
    out[2] = (uint8_t) ((word >> 7) & 0x7F);
    out[3] = (uint8_t) (word & 0x7F);
}

int DeviceFrame::buildAck(uint8_t* out)
{
    int n = startFrame(out, CMD_ACK);
    out[n++] = 0x00;
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildSetAddress(uint8_t* out, uint32_t byteAddress, bool read)
{
    int n = startFrame(out, CMD_SET_ADDRESS);
    encodeWordAddress(byteAddress, out + n);
    n += 4;
    out[n++] = read ? 0x01 : 0x00;
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildLoadDriver(uint8_t* out)
{
    int n = startFrame(out, CMD_LOAD_DRIVER);
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildEraseSector(uint8_t* out, uint32_t byteAddress)
{
    int n = startFrame(out, CMD_ERASE_SECTOR);
    encodeWordAddress(byteAddress, out + n);
    n += 4;
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildTestFlash(uint8_t* out, int flashId)
{
    int n = startFrame(out, CMD_TEST_FLASH);
    out[n++] = (uint8_t) ((flashId >> 7) & 0x7F);
    out[n++] = (uint8_t) (flashId & 0x7F);
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildIdentify(uint8_t* out, int portIndex)
{
    int n = startFrame(out, CMD_IDENTIFY);
    out[n++] = (uint8_t) (portIndex & 0x7F);
    out[n++] = 0x01;
    out[n++] = 0xF7;
    return n;
}

int DeviceFrame::buildData(uint8_t* out, const uint8_t* block)
{
    const int n = startFrame(out, CMD_DATA);
    packBlock(block, out + n);
    // The terminator lands at 6 + 4682 = 4688, so out must hold dataFrameSize, 4689 bytes.
    out[n + packedBlockSize] = 0xF7;
    return dataFrameSize;
}

void DeviceFrame::packBlock(const uint8_t* block, uint8_t* out)
{
    // 585 full groups of 7 bytes, unrolled: this runs once per 4 KiB sent.
    for (int g = 0; g < blockSize / 7; ++g)
    {
        const uint8_t* s = block + g * 7;
        uint8_t* d = out + g * 8;
        d[0] = (uint8_t) (s[0] & 0x7F);
        d[1] = (uint8_t) (s[1] & 0x7F);
        d[2] = (uint8_t) (s[2] & 0x7F);
        d[3] = (uint8_t) (s[3] & 0x7F);
        d[4] = (uint8_t) (s[4] & 0x7F);
        d[5] = (uint8_t) (s[5] & 0x7F);
        d[6] = (uint8_t) (s[6] & 0x7F);
        // Bit 7 of s[0] goes to bit 6 and that of s[6] to bit 0: s[0] = 0x80 with the rest clear
        // gives 0x40.
        d[7] = (uint8_t) (((s[0] & 0x80) >> 1) | ((s[1] & 0x80) >> 2) | ((s[2] & 0x80) >> 3) | ((s[3] & 0x80) >> 4)
                          | ((s[4] & 0x80) >> 5) | ((s[5] & 0x80) >> 6) | ((s[6] & 0x80) >> 7));
    }
    // The last group holds one byte.
    const uint8_t last = block[blockSize - 1];
    // The 4096th byte: low 7 bits at 4680, bit 7 in bit 0 of 4681, the layout unpack reads from a
    // two-byte group.
    out[packedBlockSize - 2] = (uint8_t) (last & 0x7F);
    out[packedBlockSize - 1] = (uint8_t) (last >> 7);
}

int DeviceFrame::unpack(const uint8_t* packed, int packedSize, uint8_t* dest, int position, int capacity)
{
    int i = 0;
    // Whole groups of 8 that fit, unrolled; a read block is mostly these.
    while (packedSize - i >= 8 && capacity - position >= 7)
    {
        const uint8_t* g = packed + i;
        uint8_t* d = dest + position;
        const unsigned bits = g[7];
        d[0] = (uint8_t) ((g[0] & 0x7F) | ((bits << 1) & 0x80));
        d[1] = (uint8_t) ((g[1] & 0x7F) | ((bits << 2) & 0x80));
        d[2] = (uint8_t) ((g[2] & 0x7F) | ((bits << 3) & 0x80));
        d[3] = (uint8_t) ((g[3] & 0x7F) | ((bits << 4) & 0x80));
        d[4] = (uint8_t) ((g[4] & 0x7F) | ((bits << 5) & 0x80));
        d[5] = (uint8_t) ((g[5] & 0x7F) | ((bits << 6) & 0x80));
        d[6] = (uint8_t) ((g[6] & 0x7F) | ((bits << 7) & 0x80));
        i += 8;
        position += 7;
    }
    // A short last group, or the groups that reach the capacity.
    for (; i < packedSize; i += 8)
    {
        const int groupSize = packedSize - i < 8 ? packedSize - i : 8;
        const int dataBytes = groupSize - 1;
        const uint32_t bits = packed[i + dataBytes];
        for (int k = 0; k < dataBytes; ++k)
        {
            if (position >= capacity)
                return position; // more than the block holds: the excess is dropped
            // Byte k takes bit dataBytes-1-k of the group's last byte, so a full group matches the
            // fast path and a two-byte group reads bit 0. A 4682-byte packed block gives 585 fast
            // groups plus this one: 4096 bytes.
            const uint32_t high = (bits >> (dataBytes - 1 - k)) & 1u;
            dest[position++] = (uint8_t) ((packed[i + k] & 0x7F) | (high << 7));
        }
    }
    return position;
}

int DeviceFrame::accept(const uint8_t* message, int size)
{
    if (message == nullptr || size < minimumSize)
        return -1;
    if (message[0] != 0xF0 || message[1] != 0x00 || message[2] != 0x6E || message[3] != 0x3C || message[4] != 0x7D)
        return -1;
    switch (message[5])
    {
        case CMD_ACK:
        case CMD_DATA:
        case CMD_IDENTIFY_REPLY:
            return message[5];
        default:
            return -1;
    }
}

uint32_t DeviceFrame::evenSum(const uint8_t* block)
{
    uint32_t sum = 0;
    // Bytes 0, 2, ..., 12 of each 16-byte row are rotated left by 1 to 7 and byte 14 is added as
    // is; the total is at most 8 × 255 × 256 = 522240, so it cannot overflow.
    for (int row = 0; row < blockSize; row += 16)
    {
        const uint8_t* r = block + row;
        sum += rotl8(r[0], 1) + rotl8(r[2], 2) + rotl8(r[4], 3) + rotl8(r[6], 4)
             + rotl8(r[8], 5) + rotl8(r[10], 6) + rotl8(r[12], 7) + r[14];
    }
    return sum;
}

uint32_t DeviceFrame::oddSum(const uint8_t* block)
{
    uint32_t sum = 0;
    for (int row = 0; row < blockSize; row += 16)
    {
        const uint8_t* r = block + row;
        // The mirror over the odd bytes, from 13 down to 1, with byte 15 unrotated.
        sum += rotl8(r[13], 1) + rotl8(r[11], 2) + rotl8(r[9], 3) + rotl8(r[7], 4)
             + rotl8(r[5], 5) + rotl8(r[3], 6) + rotl8(r[1], 7) + r[15];
    }
    return sum;
}

bool DeviceFrame::trailerMatches(const uint8_t* block)
{
    // Only the low 16 bits count: 4096 bytes of 0xFF give 522240, 0x7F800, for both sums, so the
    // trailer must read 00 F8 00 F8.
    const uint32_t odd = oddSum(block) & 0xFFFF;
    const uint32_t even = evenSum(block) & 0xFFFF;
    // The trailer follows the data, so block must hold 4100 bytes.
    const uint8_t* t = block + blockSize;
    return t[0] == (odd & 0xFF) && t[1] == (odd >> 8) && t[2] == (even & 0xFF) && t[3] == (even >> 8);
}
