// The per-block work of the link: 7-in-8 packing of an outgoing block, unpacking of a read
// block, and the two read-block checksums. Each is reported in bytes of block data per second.
#include "devicelink/DeviceFrame.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
constexpr int blockSize = DeviceFrame::blockSize;

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed;
    for (auto& b : bytes)
    {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t) (x >> 24);
    }
    return bytes;
}

void PackBlock(benchmark::State& state)
{
    const auto block = randomBytes(blockSize, 1);
    std::vector<uint8_t> packed(DeviceFrame::packedBlockSize);
    for (auto _ : state)
    {
        DeviceFrame::packBlock(block.data(), packed.data());
        benchmark::DoNotOptimize(packed.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * blockSize);
}

void UnpackBlock(benchmark::State& state)
{
    // A whole read block in one packet, as the device packs it (the same layout the tool sends).
    const auto block = randomBytes(blockSize, 2);
    std::vector<uint8_t> packed(DeviceFrame::packedBlockSize);
    DeviceFrame::packBlock(block.data(), packed.data());
    std::vector<uint8_t> unpacked(blockSize + DeviceFrame::trailerSize);
    for (auto _ : state)
    {
        const int end = DeviceFrame::unpack(packed.data(), (int) packed.size(), unpacked.data(), 0, blockSize);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    if (std::vector<uint8_t>(unpacked.begin(), unpacked.begin() + blockSize) != block)
        state.SkipWithError("unpacking did not give the block back");
    state.SetBytesProcessed((int64_t) state.iterations() * blockSize);
}

template <uint32_t (*sum)(const uint8_t*)>
void BlockChecksum(benchmark::State& state)
{
    auto block = randomBytes(blockSize, 3);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(block.data());
        const uint32_t value = sum(block.data());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * blockSize);
}

void EvenSum(benchmark::State& state) { BlockChecksum<&DeviceFrame::evenSum>(state); }
void OddSum(benchmark::State& state) { BlockChecksum<&DeviceFrame::oddSum>(state); }
}

BENCHMARK(PackBlock);
BENCHMARK(UnpackBlock);
BENCHMARK(EvenSum);
BENCHMARK(OddSum);
