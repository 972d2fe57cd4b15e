#pragma once
// A reproducible byte pattern for test data: a linear congruential sequence that never holds long
// runs of one value, so that erased (0xFF) or zeroed memory never passes for it. Header-only and
// without the test framework, so that the benchmarks use it too.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport
{
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    return bytes;
}
}
