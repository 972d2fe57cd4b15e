// The checksum thread's whole run (size and byte sum, then MD5) on a 1 GiB file in the page
// cache, started as the tool starts it (the file set on fileBrowser1 with notification, the
// message loop pumped until the run has given the controls back), against the system's md5sum
// on the same file in the same run. Goal: the run takes at most 1.2 times md5sum's time.
//
// Counters: the run's and md5sum's wall times in seconds and their ratio (each the mean over
// the iterations); the run's digest is checked against md5sum's. Also the plain MD5 throughput
// over memory.
#include "support/MessagePump.h"
#include "ui/MainComponent.h"
#include "update/Md5.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int64_t fileSize = int64_t(1) << 30;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Pseudo-random bytes (xorshift), so that no stage of the read can take a short cut.
void fillPseudoRandom(std::vector<uint8_t>& bytes, uint64_t& x)
{
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
}

// The 1 GiB file, written once per program run and removed at its end.
class LargeFile
{
public:
    static const juce::File& get()
    {
        static LargeFile instance;
        return instance.file;
    }

    ~LargeFile() { file.deleteFile(); }

private:
    LargeFile()
    {
        file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getChildFile("qvd-bench-checksum-" + juce::Uuid().toString() + ".bin");
        juce::FileOutputStream out(file);
        std::vector<uint8_t> block(1 << 20);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int64_t written = 0; written < fileSize; written += (int64_t) block.size())
        {
            fillPseudoRandom(block, x);
            out.write(block.data(), block.size());
        }
        out.flush();
    }

    juce::File file;
};

// md5sum's digest of the file (lower-case hex), or an empty text when it could not run.
juce::String runMd5sum(const juce::File& file)
{
    juce::ChildProcess md5sum;
    if (! md5sum.start(juce::StringArray { "md5sum", file.getFullPathName() }))
        return {};
    const juce::String output = md5sum.readAllProcessOutput();
    if (! md5sum.waitForProcessToFinish(600000) || md5sum.getExitCode() != 0)
        return {};
    return output.substring(0, 32);
}

void ChecksumThreadRunVsMd5sum(benchmark::State& state)
{
    const juce::File& file = LargeFile::get();
    auto main = std::make_unique<MainComponent>();

    // Into the page cache, and the expected digest.
    const juce::String expected = runMd5sum(file);
    if (expected.length() != 32)
    {
        state.SkipWithError("md5sum did not run");
        return;
    }

    double runSeconds = 0.0;
    double md5sumSeconds = 0.0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        const juce::String digest = runMd5sum(file);
        md5sumSeconds += secondsSince(start);

        main->lblMd5->setText({}, juce::dontSendNotification);
        start = Clock::now();
        main->fileBrowser1->setFile(file.getFullPathName(), true);
        // The guard only stops a run that hangs: reading 1 GiB takes seconds.
        const bool ended = testsupport::pumpUntil(
            [&] {
                const auto md5 = main->lblMd5->getText();
                return md5.isNotEmpty() && md5 != "Updating..." && ! main->isThreadRunning();
            },
            600000);
        const double run = secondsSince(start);
        if (! ended)
        {
            state.SkipWithError("the checksum run did not end within ten minutes");
            return;
        }
        runSeconds += run;
        state.SetIterationTime(run);

        if (digest != expected || main->lblMd5->getText() != "MD5:" + expected.toUpperCase())
        {
            state.SkipWithError("the digests differ");
            return;
        }
    }

    const auto n = (double) state.iterations();
    state.counters["run_s"] = runSeconds / n;
    state.counters["md5sum_s"] = md5sumSeconds / n;
    state.counters["ratio"] = runSeconds / md5sumSeconds;
    state.SetBytesProcessed((int64_t) state.iterations() * fileSize);
}
BENCHMARK(ChecksumThreadRunVsMd5sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// MD5 alone over 64 MiB in memory, in the thread's 128 KiB pieces.
void Md5Throughput(benchmark::State& state)
{
    std::vector<uint8_t> bytes(64 << 20);
    uint64_t x = 12345;
    fillPseudoRandom(bytes, x);
    for (auto _ : state)
    {
        MD5_CTX context;
        MD5Init(&context);
        for (std::size_t done = 0; done < bytes.size(); done += 131072)
            MD5Update(&context, bytes.data() + done, 131072);
        uint8_t digest[16];
        MD5Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes.size());
}
BENCHMARK(Md5Throughput)->Unit(benchmark::kMillisecond);
}
