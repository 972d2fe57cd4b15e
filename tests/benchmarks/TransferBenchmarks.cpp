// End to end: the link programs an 8 MiB image into the emulated programmer and reads it back
// into a file, through the in-memory MIDI ports, with the device answering at once. The device
// sends each read block either as one packet or in 512-byte packets, with the checksum trailer.
//
// Counters (wall time, the emulated device's own work included, so the host's share is at most
// this): MB/s of the whole round trip (image bytes over programming plus read-back time), MB/s of
// each direction, and the time per 4096-byte block in each direction.
#include "devicelink/Communication.h"
#include "devicelink/DeviceFrame.h"
#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "platform/Platform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace
{
constexpr int imageSize = 8 * 1024 * 1024;
constexpr int blocksPerImage = imageSize / DeviceFrame::blockSize;
constexpr int never = 3600 * 1000;

using Clock = std::chrono::steady_clock;

// Hands every frame to the emulated programmer and then drops its traffic record, which would
// otherwise keep some 20 MB of frames per round trip.
class UnrecordedProgrammer : public testmidi::Endpoint
{
public:
    explicit UnrecordedProgrammer(emulator::EmulatedProgrammer& d) : device(d) {}

    void receiveFromHost(int outputIndex, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        device.receiveFromHost(outputIndex, data, size, replies);
        device.clearTraffic();
    }

private:
    emulator::EmulatedProgrammer& device;
};

// Counts the link's finished jobs. Without a log writer the link posts no payloads.
class JobCounter : public juce::MessageListener
{
public:
    void handleMessage(const juce::Message& message) override
    {
        const auto* posted = dynamic_cast<const CCustomMessage*>(&message);
        if (posted != nullptr && posted->code == MSG_JOB_FINISHED)
        {
            ++finished;
            failed = failed || posted->param1 != 0;
        }
    }

    int finished = 0;
    bool failed = false;
};

class RoundTrip
{
public:
    explicit RoundTrip(int packetDataBytes) : device(config(packetDataBytes)), endpoint(device)
    {
        backend.addInput("QVD In");
        backend.addOutput("QVD Out");
        backend.wire(0, &endpoint, 0);
        // The device always answers at once; the tool's own timer periods stay.
        LinkTimerPeriods periods;
        periods.scanMs = never;
        link.setTimerPeriods(periods);
        link.setListener(&jobs);
    }

    ~RoundTrip() { readFile.deleteFile(); }

    // Finds the programmer and downloads a driver whose sector map covers the whole chip.
    bool prepare()
    {
        link.restartScan();
        if (! testmidi::finishScanByHand(link, backend) || ! link.fullSpeedMode)
            return false;
        const auto driver = emulator::buildDriverImage({ { 128, imageSize / 0x20000 } }, "QVD828", "S29GL256_S");
        link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
        return waitForJob();
    }

    // Each direction's wall time, in seconds.
    bool program(double& seconds)
    {
        const auto start = Clock::now();
        link.programFromMemory(image.data(), 0, 0, imageSize, 0, 100);
        const bool ok = waitForJob();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ok;
    }

    bool readBack(double& seconds)
    {
        const auto start = Clock::now();
        link.readToFile(readFile.getFullPathName(), 0, 0, imageSize, 0, 100);
        const bool ok = waitForJob();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ok;
    }

    // Outside the timing: erases the chip, and forgets what the ports recorded.
    void reset()
    {
        device.fillFlash(0, imageSize, 0xFF);
        backend.clearMessagesSent();
    }

    bool readBackMatches() const
    {
        juce::MemoryBlock read;
        return readFile.loadFileAsData(read) && read.getSize() == image.size()
            && std::memcmp(read.getData(), image.data(), image.size()) == 0;
    }

private:
    static emulator::EmulatedProgrammer::Config config(int packetDataBytes)
    {
        emulator::EmulatedProgrammer::Config c;
        c.flashSize = imageSize;
        c.fullSpeed = true;
        c.packetDataBytes = packetDataBytes;
        return c;
    }

    static std::vector<uint8_t> makeImage()
    {
        std::vector<uint8_t> bytes(imageSize);
        uint32_t x = 12345;
        for (auto& b : bytes)
        {
            x = x * 1664525u + 1013904223u;
            b = (uint8_t) (x >> 24);
        }
        return bytes;
    }

    // Runs the message loop until the job started last has finished (its posts are delivered
    // there); the transfer itself runs on the ports' delivery thread meanwhile.
    bool waitForJob()
    {
        const int before = jobs.finished;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (jobs.finished == before && Clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        return jobs.finished > before && ! jobs.failed;
    }

    const std::vector<uint8_t> image = makeImage();
    const juce::File readFile = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                    .getChildFile("qvd-bench-" + juce::Uuid().toString() + ".bin");
    emulator::EmulatedProgrammer device;
    UnrecordedProgrammer endpoint;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scoped { backend };
    JobCounter jobs;
    Communication link;
};

void ProgramAndReadBack8MiB(benchmark::State& state)
{
    RoundTrip run((int) state.range(0));
    if (! run.prepare())
    {
        state.SkipWithError("the emulated programmer was not found or took no driver");
        return;
    }

    double programSeconds = 0;
    double readSeconds = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();

        double programmed = 0;
        double read = 0;
        if (! run.program(programmed) || ! run.readBack(read))
        {
            state.SkipWithError("an operation failed");
            return;
        }
        programSeconds += programmed;
        readSeconds += read;
    }
    if (! run.readBackMatches())
    {
        state.SkipWithError("the file read back differs from the image");
        return;
    }

    const double bytes = (double) state.iterations() * imageSize;
    const double blocks = (double) state.iterations() * blocksPerImage;
    state.SetBytesProcessed((int64_t) bytes);
    state.counters["MB/s"] = bytes / 1e6 / (programSeconds + readSeconds);
    state.counters["program_MB/s"] = bytes / 1e6 / programSeconds;
    state.counters["read_MB/s"] = bytes / 1e6 / readSeconds;
    state.counters["program_us/block"] = programSeconds * 1e6 / blocks;
    state.counters["read_us/block"] = readSeconds * 1e6 / blocks;
}
}

// Argument: data bytes per read packet; 0 sends each read block as one packet.
BENCHMARK(ProgramAndReadBack8MiB)->ArgName("packet_bytes")->Arg(0)->Arg(512)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
