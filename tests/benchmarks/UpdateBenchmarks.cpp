// The whole UPDATE through the tool's main component, from the YES in the confirmation to
// "Update completed successfully.", against the emulated programmer; and the conversion of the
// chosen file. The confirmation is a real dialog: these benchmarks need a display (run the
// benchmark program under xvfb-run); without one they are skipped.
//
// - UpdateAtOnce: the device answers at once. Time per MiB, and the process's peak resident
//   memory during the update. The emulated flash (a 32 MiB array, every page touched before the
//   click) lives in the same process: peak_minus_flash_MiB is the peak less that array, to hold
//   against the aim of the file size plus 64 MiB. The test harness keeps no traffic record.
// - UpdateAtUsbMidiPace: every frame crosses a modelled wire of 0.8 MB/s each way, with 1 ms of
//   latency each way (frames queue on their wire). bound_s is the protocol's own lower bound for
//   the frames exchanged: every byte's wire time plus one round trip of latency per reply.
// - ConvertRomFile / TransformRomBytes: the chosen file into the work file, and the byte map
//   alone in memory.
#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "main/ToolFiles.h"
#include "support/FileChooserAnswer.h"
#include "support/MessagePump.h"
#include "support/ModalAnswer.h"
#include "support/RecordingListener.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"
#include "update/RomFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;
using tooltest::Bytes;

constexpr size_t mib = 1024 * 1024;

// /proc/self/status in MiB (VmRSS, VmHWM); -1 when it cannot be read.
double statusMiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return -1.0;
}

// Starts the peak resident memory afresh from the current one (Linux: "5" to clear_refs).
bool resetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Collects what the emulated programmer answers to one frame.
class CollectedReplies : public testmidi::ReplyChannel
{
public:
    void send(std::vector<uint8_t> message, int) override { messages.push_back(std::move(message)); }
    std::vector<std::vector<uint8_t>> messages;
};

// The programmer behind a link: at once, or at a modelled pace. Keeps no traffic record (some
// hundred MB for a 16 MiB update) and counts what crossed the link.
class LinkedProgrammer : public testmidi::Endpoint
{
public:
    LinkedProgrammer(emulator::EmulatedProgrammer& d, testmidi::InMemoryBackend& b) : device(d), backend(b) {}

    void setPace(double bytesPerSecond, double latencySeconds)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        rate = bytesPerSecond;
        latency = toDuration(latencySeconds);
    }

    void receiveFromHost(int outputIndex, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        CollectedReplies collected;
        device.receiveFromHost(outputIndex, data, size, collected);
        device.clearTraffic();
        backend.clearMessagesSent();

        const std::lock_guard<std::mutex> lock(mutex);
        hostBytes += (uint64_t) size;
        const auto now = Clock::now();
        // The host's frame queues on its wire, then travels; the device answers on arrival.
        const auto hostStart = std::max(now, hostWireFree);
        hostWireFree = hostStart + wireTime((size_t) size);
        const auto arrival = hostWireFree + latency;
        for (auto& message : collected.messages)
        {
            deviceBytes += message.size();
            ++replyCount;
            if (rate <= 0)
            {
                replies.send(std::move(message), 0);
                continue;
            }
            const auto leaves = std::max(arrival, deviceWireFree);
            deviceWireFree = leaves + wireTime(message.size());
            const auto due = deviceWireFree + latency;
            replies.sendAfterMicroseconds(std::move(message),
                                          std::chrono::duration_cast<std::chrono::microseconds>(due - now).count());
        }
    }

    struct Totals
    {
        uint64_t hostBytes = 0;
        uint64_t deviceBytes = 0;
        uint64_t replies = 0;
    };

    Totals totals() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return { hostBytes, deviceBytes, replyCount };
    }

    // The protocol's lower bound for the traffic between two totals: every byte on its wire,
    // and a round trip of latency for every reply the host waited for.
    double boundSeconds(const Totals& from, const Totals& to) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const double bytes = (double) (to.hostBytes - from.hostBytes + to.deviceBytes - from.deviceBytes);
        const double latencySeconds = std::chrono::duration<double>(latency).count();
        return bytes / rate + 2.0 * latencySeconds * (double) (to.replies - from.replies);
    }

private:
    static Clock::duration toDuration(double seconds)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    Clock::duration wireTime(size_t bytes) const { return rate > 0 ? toDuration((double) bytes / rate) : Clock::duration {}; }

    emulator::EmulatedProgrammer& device;
    testmidi::InMemoryBackend& backend;
    mutable std::mutex mutex;
    double rate = 0;
    Clock::duration latency {};
    Clock::time_point hostWireFree {};
    Clock::time_point deviceWireFree {};
    uint64_t hostBytes = 0;
    uint64_t deviceBytes = 0;
    uint64_t replyCount = 0;
};

// The main component, noting the moment it shows the completion.
class TimedMainComponent : public MainComponent
{
public:
    void handleMessage(const juce::Message& message) override
    {
        MainComponent::handleMessage(message);
        if (! completed && lblStatus->getText() == "Update completed successfully.")
        {
            completed = true;
            completedAt = Clock::now();
        }
    }

    bool completed = false;
    Clock::time_point completedAt;
};

class ToolUnderBench
{
public:
    ToolUnderBench() : device(tooltest::deviceConfig()), link(device, backend)
    {
        backend.addInput("QVD Programmer In");
        backend.addOutput("QVD Programmer Out");
        backend.wire(0, &link, 0);
        tooltest::fillAsDelivered(device);

        // A quick scan; the tool's own transfer and read periods.
        savedPeriods = Communication::getDefaultTimerPeriods();
        LinkTimerPeriods periods;
        periods.scanMs = 5;
        Communication::setDefaultTimerPeriods(periods);
        platform::setBeepObserver([](unsigned, unsigned) {});
    }

    ~ToolUnderBench()
    {
        tool.reset();
        backend.waitUntilIdle();
        backend.wire(0, nullptr, 0);
        Communication::setDefaultTimerPeriods(savedPeriods);
        platform::setBeepObserver(nullptr);
    }

    // Connected, identity read, the file of this size chosen and accepted.
    juce::String prepare(size_t fileSize)
    {
        tool = std::make_unique<TimedMainComponent>();
        if (! testsupport::pumpUntil([&] { return tool->lblStatus->getText() == "Device connected."; }, 30000))
            return "not connected: " + tool->lblStatus->getText();
        const auto file = temp.getFile("picked.bin");
        {
            const Bytes picked = tooltest::firmwareFile(fileSize);
            expected = tooltest::converted(picked);
            file.replaceWithData(picked.data(), picked.size());
        }
        testsupport::ScopedFileChooserAnswer chooser(file);
        tool->ibFile->triggerClick();
        testsupport::deliverPosted();
        if (! tool->ibExecute->isEnabled())
            return "the file was not accepted";
        return {};
    }

    // Clicks Execute, says YES, and waits for the end. The seconds from the YES to the
    // completion; negative when the update failed.
    double update(std::function<void()> atYes = {})
    {
        Clock::time_point yesAt;
        testsupport::ModalAnswer yes(testsupport::clickButton("YES"), "Confirmation");
        yes.beforeAnswer = [&](juce::Component&) {
            if (atYes)
                atYes();
            yesAt = Clock::now();
        };
        tool->ibExecute->triggerClick();
        testsupport::pumpUntil([&] { return yes.wasGiven() && ! tool->updateInProgress; }, 3600 * 1000);
        if (! tool->completed || device.compareFlash(0, expected) != -1)
            return -1.0;
        return std::chrono::duration<double>(tool->completedAt - yesAt).count();
    }

    testsupport::ScopedTempDirectory temp;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scopedBackend { backend };
    emulator::EmulatedProgrammer device;
    LinkedProgrammer link;
    std::unique_ptr<TimedMainComponent> tool;
    Bytes expected;
    LinkTimerPeriods savedPeriods;
};

bool haveDisplay(benchmark::State& state)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        return true;
    state.SkipWithError("the confirmation dialog needs a display: run under xvfb-run");
    return false;
}

void UpdateAtOnce(benchmark::State& state)
{
    if (! haveDisplay(state))
        return;
    const size_t fileSize = (size_t) state.range(0);
    for (auto _ : state)
    {
        ToolUnderBench bench;
        const auto problem = bench.prepare(fileSize);
        if (problem.isNotEmpty())
        {
            state.SkipWithError(problem.toRawUTF8());
            return;
        }
        double rssAtYes = 0;
        const double seconds = bench.update([&] {
            resetPeakMemory();
            rssAtYes = statusMiB("VmRSS");
        });
        const double peak = statusMiB("VmHWM");
        if (seconds < 0)
        {
            state.SkipWithError("the update failed");
            return;
        }
        state.SetIterationTime(seconds);
        const double fileMiB = (double) fileSize / mib;
        state.counters["ms_per_MiB"] = seconds * 1000.0 / fileMiB;
        state.counters["rss_at_yes_MiB"] = rssAtYes;
        state.counters["peak_rss_MiB"] = peak;
        const double flashMiB = (double) bench.device.flashSize() / mib;
        state.counters["emulated_flash_MiB"] = flashMiB;
        state.counters["peak_minus_flash_MiB"] = peak - flashMiB;
        state.counters["aim_MiB"] = fileMiB + 64.0;
    }
}
BENCHMARK(UpdateAtOnce)->Arg(16 * 1024 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void UpdateAtUsbMidiPace(benchmark::State& state)
{
    if (! haveDisplay(state))
        return;
    const size_t fileSize = (size_t) state.range(0);
    for (auto _ : state)
    {
        ToolUnderBench bench;
        bench.link.setPace(800000.0, 0.001);
        const auto problem = bench.prepare(fileSize);
        if (problem.isNotEmpty())
        {
            state.SkipWithError(problem.toRawUTF8());
            return;
        }
        LinkedProgrammer::Totals atYes;
        const double seconds = bench.update([&] { atYes = bench.link.totals(); });
        if (seconds < 0)
        {
            state.SkipWithError("the update failed");
            return;
        }
        const double bound = bench.link.boundSeconds(atYes, bench.link.totals());
        state.SetIterationTime(seconds);
        state.counters["bound_s"] = bound;
        state.counters["ratio_to_bound"] = seconds / bound;
        state.counters["ms_per_MiB"] = seconds * 1000.0 / ((double) fileSize / mib);
    }
}
// 4 MiB: the protocol's bound alone is some 15 s at this pace (a 16 MiB file takes a minute).
BENCHMARK(UpdateAtUsbMidiPace)->Arg(4 * 1024 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void ConvertRomFile(benchmark::State& state)
{
    testsupport::ScopedTempDirectory temp;
    const auto chosen = temp.getFile("picked.bin");
    const auto work = temp.getFile("tmpwrite.bin");
    const Bytes picked = tooltest::pattern((size_t) state.range(0), 3);
    chosen.replaceWithData(picked.data(), picked.size());
    for (auto _ : state)
    {
        const auto result = convertRomFile(chosen, work);
        if (result.written != (int64_t) picked.size())
            state.SkipWithError("short conversion");
    }
    state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
}
BENCHMARK(ConvertRomFile)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void TransformRomBytes(benchmark::State& state)
{
    Bytes bytes = tooltest::pattern((size_t) state.range(0), 5);
    for (auto _ : state)
    {
        transformRomBytes(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
}
BENCHMARK(TransformRomBytes)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMillisecond);
}
