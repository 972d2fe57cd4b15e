#pragma once
// What every fuzz target shares: the check that stops the run on a broken expectation, and the
// reader that takes the input apart, giving zeros once it is used up. Also what the generators of
// the seed corpora share: the writer that puts numbers in the order the reader takes them, and
// the saving of an input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// The counterpart of ByteReader. The layouts' writers derive from it (as Derived), so that their
// own steps chain with these.
template <typename Derived>
class ByteWriter
{
public:
    const std::vector<uint8_t>& bytes() const { return out; }

    Derived& byte(uint8_t b)
    {
        out.push_back(b);
        return static_cast<Derived&>(*this);
    }
    Derived& u16(uint16_t v) { return byte((uint8_t) (v >> 8)).byte((uint8_t) v); }
    Derived& u32(uint32_t v) { return u16((uint16_t) (v >> 16)).u16((uint16_t) v); }
    Derived& append(const std::vector<uint8_t>& b)
    {
        out.insert(out.end(), b.begin(), b.end());
        return static_cast<Derived&>(*this);
    }

private:
    std::vector<uint8_t> out;
};

// Writes the bytes to a new file at path; false when that failed.
inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}
}
