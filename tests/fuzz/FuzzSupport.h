#pragma once
// What every fuzz target shares: the check that stops the run on a broken expectation, and the
// reader that takes the input apart, giving zeros once it is used up.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Stops the run, so that libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do                                                                                         \
    {                                                                                          \
        if (! (condition))                                                                     \
        {                                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace fuzzsupport
{
class ByteReader
{
public:
    ByteReader(const uint8_t* d, size_t n) : data(d), size(n) {}

    bool atEnd() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16()
    {
        const uint16_t high = byte();
        return (uint16_t) ((high << 8) | byte());
    }
    int16_t s16() { return (int16_t) u16(); }
    uint32_t u32()
    {
        const uint32_t high = u16();
        return (high << 16) | u16();
    }
    int32_t s32() { return (int32_t) u32(); }
    // The next n bytes, or as many as are left.
    std::vector<uint8_t> bytes(size_t n)
    {
        const size_t k = std::min(n, size - std::min(at, size));
        std::vector<uint8_t> out(data + at, data + at + k);
        at += k;
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};
}
