// The outputs of the winmm backend: each sends from a thread of its own (see WinMidi.h).
#include "platform/WinMidiShared.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace midiports::winmm::detail
{
namespace
{
// One message for an output's thread: its bytes live here until the driver has let go of them.
struct Job
{
    bool isLong = true;
    uint32_t packed = 0; // a short message
    std::vector<uint8_t> bytes;
    Header header;
    Clock::time_point deadline;
    // Guarded by the output's mutex.
    bool finished = false;
    bool sent = false;
};

// One open output and the thread that makes its winmm calls, so that a driver that sends inside
// its call, or never returns from it, holds that thread and not the caller. Shared by the port and
// the thread: a port closed while the driver still holds a call leaves the thread to close the
// device once the call returns.
class OutputLine
{
public:
    static std::shared_ptr<OutputLine> open(System& system, Handle handle, const Options& options,
                                            const std::shared_ptr<ThreadCount>& threads)
    {
        auto line = std::make_shared<OutputLine>(system, handle, options, threads);
        threads->add();
        line->thread = std::thread([line] { line->run(); });
        return line;
    }

    OutputLine(System& s, Handle h, const Options& o, std::shared_ptr<ThreadCount> t)
        : system(s), handle(h), options(o), threads(std::move(t))
    {
    }

    // One System Exclusive message, whole, in one buffer.
    bool sendLong(const uint8_t* data, size_t size)
    {
        auto job = std::make_shared<Job>();
        job->bytes.assign(data, data + size);
        job->header.data = job->bytes.data();
        job->header.length = (uint32_t) size;
        job->deadline = Clock::now() + sendAllowance(size, options.stallLimitMs, options.slowestBytesPerSecond);
        return send(job);
    }

    bool sendShort(uint32_t packed)
    {
        auto job = std::make_shared<Job>();
        job->isLong = false;
        job->packed = packed;
        job->deadline = Clock::now() + sendAllowance(0, options.stallLimitMs, options.slowestBytesPerSecond);
        return send(job);
    }

    // The port is gone: the thread closes the device once it is done with what it holds.
    void close()
    {
        bool idle = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quitting = true;
            idle = current == nullptr;
            changed.notify_all();
        }
        // A thread inside a driver call that has not returned is left to finish on its own.
        if (idle)
            thread.join();
        else
            thread.detach();
    }

private:
    // Waits at most until the message's deadline, whatever the driver does.
    bool send(const std::shared_ptr<Job>& job)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // One message at a time keeps the frames of two senders (the message thread and the input
        // thread) from interleaving. An output whose driver holds a call past its message's limit
        // takes no more.
        const auto free = [this] { return pending == nullptr && current == nullptr; };
        changed.wait_until(lock, job->deadline, [&] { return free() || stuckInCall(); });
        if (! free())
            return false;
        pending = job;
        changed.notify_all();
        if (changed.wait_until(lock, job->deadline, [&] { return job->finished; }))
            return job->sent;
        if (pending == job)
            pending = nullptr; // never reached the driver
        return false;
    }

    bool stuckInCall() const { return current != nullptr && inCall && Clock::now() >= current->deadline; }

    void run()
    {
        for (;;)
        {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return pending != nullptr || quitting; });
                if (pending == nullptr)
                    break;
                job = std::move(pending);
                pending = nullptr;
                current = job;
            }
            const bool sent = perform(job);
            const std::lock_guard<std::mutex> lock(mutex);
            job->sent = sent;
            job->finished = true;
            current = nullptr;
            changed.notify_all();
        }
        // Fails only while the driver still holds a buffer it would not give back.
        if (system.midiOutClose(handle) != result::ok)
        {
            system.midiOutReset(handle);
            system.midiOutClose(handle);
        }
        threads->remove();
    }

    template <typename Call>
    Result driverCall(Call&& call)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            inCall = true;
        }
        const Result r = call();
        const std::lock_guard<std::mutex> lock(mutex);
        inCall = false;
        return r;
    }

    bool perform(const std::shared_ptr<Job>& job)
    {
        if (! job->isLong)
            return driverCall([&] { return system.midiOutShortMsg(handle, job->packed); }) == result::ok;
        auto& header = job->header;
        if (system.midiOutPrepareHeader(handle, header) != result::ok)
            return false;
        bool sent = false;
        if (driverCall([&] { return system.midiOutLongMsg(handle, header); }) == result::ok)
        {
            sent = waitUntilDone(header, job->deadline);
            if (! sent)
            {
                // Hands the buffer back, perhaps a moment after the call returned.
                system.midiOutReset(handle);
                waitUntilDone(header, Clock::now() + millisecondsOf(options.handBackLimitMs));
            }
        }
        if (system.midiOutUnprepareHeader(handle, header) != result::ok)
            keepForever(job);
        return sent;
    }

    bool waitUntilDone(const Header& header, Clock::time_point until)
    {
        while (! system.outHeaderDone(handle, header))
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            // The driver's signal ends the wait early; the slices only guard against a lost one.
            system.outWait(handle, (int) std::min<int64_t>(left, 50));
        }
        return true;
    }

    System& system;
    const Handle handle;
    const Options options;
    const std::shared_ptr<ThreadCount> threads;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex.
    std::shared_ptr<Job> pending; // handed over, not yet taken by the thread
    std::shared_ptr<Job> current; // the thread's
    bool inCall = false;          // the thread is inside a call that may hold it
    bool quitting = false;
};

// A short message packed as winmm takes it; false for what is neither a short message nor a
// real-time byte (meta events, a lone F0 or F7).
bool packShortMessage(const uint8_t* data, int size, uint32_t& packed)
{
    if (size < 1 || size > 3 || data[0] < 0x80 || data[0] == 0xF0 || data[0] == 0xF7)
        return false;
    packed = 0;
    for (int i = 0; i < size; ++i)
        packed |= (uint32_t) data[i] << (8 * i);
    return true;
}

class WinOutputPort final : public MidiOutputPort
{
public:
    WinOutputPort(std::shared_ptr<OutputLine> l, juce::String portName) : line(std::move(l)), name(std::move(portName)) {}
    ~WinOutputPort() override { line->close(); }

    juce::String getName() const override { return name; }

    bool sendMessageNow(const juce::MidiMessage& message) override
    {
        const auto* data = message.getRawData();
        const int size = message.getRawDataSize();
        uint32_t packed = 0;
        if (isWholeSysEx(data, size))
            return line->sendLong(data, (size_t) size);
        if (packShortMessage(data, size, packed))
            return line->sendShort(packed);
        return true; // nothing winmm would send
    }

private:
    const std::shared_ptr<OutputLine> line;
    const juce::String name;
};

class WinPingOutput final : public PingOutput
{
public:
    WinPingOutput(System& s, std::shared_ptr<OutputLine> l, unsigned index) : system(s), line(std::move(l)), device(index) {}
    ~WinPingOutput() override { line->close(); }

    bool queryName(juce::String& name) override { return deviceName(system, Direction::output, device, name); }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        return isWholeSysEx(data, size) && line->sendLong(data, (size_t) size);
    }

private:
    System& system;
    const std::shared_ptr<OutputLine> line;
    const unsigned device;
};
}

std::unique_ptr<MidiOutputPort> makeOutputPort(System& system, Handle handle, const Options& options,
                                               const std::shared_ptr<ThreadCount>& threads, juce::String name)
{
    return std::make_unique<WinOutputPort>(OutputLine::open(system, handle, options, threads), std::move(name));
}

std::unique_ptr<PingOutput> makePingOutput(System& system, Handle handle, const Options& options,
                                           const std::shared_ptr<ThreadCount>& threads, unsigned device)
{
    return std::make_unique<WinPingOutput>(system, OutputLine::open(system, handle, options, threads), device);
}
}
