#pragma once
// The layout of a fuzz input for the firmware-file rules, shared by the fuzz target that decodes
// it and the generator of its seed corpus that writes it.
//
// An input describes a sparse file: a size, and chunks of bytes at chosen offsets over zeros.
// Sizes and offsets are an anchor (a place the tool reads at) plus a signed 16-bit delta, so a
// few bytes reach the identity bytes at 0x9E0000 of a 10 MiB file. Reading past the end of the
// input gives zeros, so every byte string decodes to something.
//
//   byte 0        flags (below)
//   byte 1        size anchor (modulo AnchorCount), then s16 size delta
//   12 bytes      the device's identity block A, when the flags take it from the input
//   12 bytes      block B, likewise
//   s32           a third descriptor base for readFirmwareId, when the flags ask for one
//   chunks        until the input ends: anchor byte, s16 delta, u16 length, that many bytes
//                 (fewer when the input ends); a later chunk overwrites an earlier one

#include "FuzzSupport.h"

#include <cstdint>
#include <vector>

namespace firmwarefuzz
{
using Bytes = std::vector<uint8_t>;

// Where the tool reads, and the sizes its rules turn on.
enum Anchor : uint8_t
{
    AtStart,          // the version bytes, the signature's first byte
    AtSignature,      // the signature "BD" at 0xFFF8
    AtIdDescriptor,   // the descriptor of the device's identity record (base 0xFEE)
    AtIdentityA,      // identity bytes A at 0x1FFF4
    AtFileDescriptor, // the descriptor of the update file (base 0x1FFEE)
    AtSizeUnit,       // 256 KiB, the size unit of the update-file rules
    AtIdentityB,      // identity bytes B at 0x9E0000
    AtTenMiB,         // a 10 MiB file
    AnchorCount
};
constexpr int64_t anchors[AnchorCount] = { 0, 0xFFF8, 0xFEE + 0x192, 0x1FFF4, 0x1FFEE + 0x192, 0x40000, 0x9E0000, 0xA00000 };
// Files stay below this, so that one run never writes more than a few megabytes past 10 MiB.
constexpr int64_t largestFile = 0xA40000;

// Where a device identity block comes from (two bits per block in the flags).
enum BlockSource : uint8_t
{
    BlockFromInput, // the 12 bytes of the input
    BlockMatching,  // the converted file's bytes at the block's offset (zeros past its end)
    BlockErased,    // all 0xFF, as an erased flash reads
    BlockOneOff,    // the file's bytes with one byte changed (index and change from the input bytes)
};

enum Flags : uint8_t
{
    blockAShift = 0,          // bits 0-1: block A's source
    blockBShift = 2,          // bits 2-3: block B's source
    rulesToldUnit = 0x10,     // the size rules are told the size rounded up to 256 KiB, not the
                              // file's own size, so the signature read can fall past the end
    thirdBase = 0x20,         // readFirmwareId also runs with the base from the input
};

inline int64_t place(uint8_t anchor, int16_t delta)
{
    return anchors[anchor % AnchorCount] + delta;
}

// The tool's byte transform from its bit-by-bit definition, independent of the tool's step table.
// It is its own inverse: it also gives the chosen-file byte that converts to a value.
inline uint8_t referenceTransform(uint8_t in)
{
    const auto bit = [in](int n) { return (in >> n) & 1; };
    return (uint8_t) (((bit(7) ^ 1) << 1) | (bit(6) << 0) | ((bit(5) ^ 1) << 2) | (bit(4) << 3)
                      | (bit(3) << 4) | ((bit(2) ^ 1) << 5) | ((bit(1) ^ 1) << 7) | (bit(0) << 6));
}

using Reader = fuzzsupport::ByteReader;

// Writes inputs in the layout above, for the seed corpus.
class Writer : public fuzzsupport::ByteWriter<Writer>
{
public:
    Writer(uint8_t flags, uint8_t sizeAnchor, int16_t sizeDelta)
    {
        byte(flags).byte(sizeAnchor).u16((uint16_t) sizeDelta);
    }

    Writer& s32(int32_t v) { return u32((uint32_t) v); }
    // Block A, block B (12 bytes each; shorter ones are padded with zeros) and the third base.
    Writer& blocks(Bytes a, Bytes b, int32_t base = 0)
    {
        a.resize(12);
        b.resize(12);
        return append(a).append(b).s32(base);
    }
    Writer& chunk(uint8_t anchor, int16_t delta, const Bytes& data)
    {
        return byte(anchor).u16((uint16_t) delta).u16((uint16_t) data.size()).append(data);
    }
};
}
