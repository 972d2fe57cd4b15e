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
// its call, or never returns from it (or from a reset, an unprepare or the close), holds that
// thread and not the caller. Shared by the port and the thread: a port closed while the driver
// still holds a call leaves the thread to close the device once the call returns.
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
        return send(longJob(std::vector<uint8_t>(data, data + size),
                            Clock::now() + sendAllowance(size, options.stallLimitMs, options.slowestBytesPerSecond)));
    }

    bool sendShort(uint32_t packed)
    {
        auto job = std::make_shared<Job>();
        job->isLong = false;
        job->packed = packed;
        job->deadline = Clock::now() + sendAllowance(0, options.stallLimitMs, options.slowestBytesPerSecond);
        return send(job);
    }

    // The port is gone: the thread closes the device once it is done with what it holds. The
    // caller waits for that within the stall limit, and not at all for a driver that already holds
    // a call past its message's limit; the thread then goes on alone. True when the device closed
    // within that wait; a second call gives the first one's answer.
    bool close()
    {
        if (! thread.joinable())
            return closedInTime;
        {
            std::unique_lock<std::mutex> lock(mutex);
            quitting = true;
            changed.notify_all();
            if (! stuckInCall())
                changed.wait_until(lock, Clock::now() + millisecondsOf(options.stallLimitMs), [this] { return closed; });
            closedInTime = closed;
        }
        if (closedInTime)
            thread.join();
        else
            thread.detach();
        return closedInTime;
    }

private:
    // Waits at most until the message's deadline, whatever the driver does.
    bool send(const std::shared_ptr<Job>& job)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // One message at a time keeps the frames of two senders (the message thread and the input
        // thread) from interleaving. An output whose driver holds a call past its message's limit
        // takes no more.
        for (;;)
        {
            if (pending == nullptr && current == nullptr)
                break;
            if (stuckInCall() || Clock::now() >= job->deadline)
                return false;
            auto wake = job->deadline;
            if (current != nullptr && inCall)
                wake = std::min(wake, current->deadline);
            changed.wait_until(lock, wake);
        }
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
            perform(job);
            const std::lock_guard<std::mutex> lock(mutex);
            current = nullptr;
            changed.notify_all();
        }
        // Fails only while the driver still holds a buffer it would not give back.
        if (driverCall([&] { return system.midiOutClose(handle); }) != result::ok)
        {
            driverCall([&] { return system.midiOutReset(handle); });
            driverCall([&] { return system.midiOutClose(handle); });
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            changed.notify_all();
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

    // The sender learns the outcome as soon as it is known; what follows (the unprepare) may hold
    // the thread but not the sender.
    void finish(Job& job, bool sent)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        job.sent = sent;
        job.finished = true;
        changed.notify_all();
    }

    void perform(const std::shared_ptr<Job>& job)
    {
        // midiOutReset "does not send an EOX byte when it terminates a system-exclusive message;
        // applications are responsible for doing this": a device left inside the message cut
        // short would take the next frame's bytes as part of it.
        if (cutShort)
        {
            const auto eox = longJob({ 0xF7 }, job->deadline);
            if (! sendBuffer(eox, nullptr))
            {
                finish(*job, false);
                return;
            }
            cutShort = false;
        }
        if (job->isLong)
            sendBuffer(job, job.get());
        else
            finish(*job, driverCall([&] { return system.midiOutShortMsg(handle, job->packed); }) == result::ok);
    }

    static std::shared_ptr<Job> longJob(std::vector<uint8_t> bytes, Clock::time_point deadline)
    {
        auto job = std::make_shared<Job>();
        job->bytes = std::move(bytes);
        job->header.data = job->bytes.data();
        job->header.length = (uint32_t) job->bytes.size();
        job->deadline = deadline;
        return job;
    }

    // One buffer to the driver and back; true when it went whole before its deadline. The sender
    // whose job it is (`report`) learns that as soon as it is known; what follows (the unprepare)
    // may hold the thread but not the sender.
    bool sendBuffer(const std::shared_ptr<Job>& job, Job* report)
    {
        auto& header = job->header;
        bool sent = false;
        if (driverCall([&] { return system.midiOutPrepareHeader(handle, header); }) != result::ok)
        {
            if (report != nullptr)
                finish(*report, false);
            return false;
        }
        if (driverCall([&] { return system.midiOutLongMsg(handle, header); }) == result::ok)
        {
            sent = waitUntilDone(header, job->deadline);
            if (! sent)
            {
                // Hands the buffer back, perhaps a moment after the call returned, and perhaps
                // with some of its bytes gone already.
                driverCall([&] { return system.midiOutReset(handle); });
                cutShort = true;
                waitUntilDone(header, Clock::now() + millisecondsOf(options.handBackLimitMs));
            }
        }
        if (report != nullptr)
            finish(*report, sent);
        if (driverCall([&] { return system.midiOutUnprepareHeader(handle, header); }) != result::ok)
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
    bool closed = false;          // the thread has closed the device (or tried) and ends

    // The closing caller's: what its close() answered.
    bool closedInTime = false;

    // The thread's own: a reset took a buffer back, and no F7 has gone out since.
    bool cutShort = false;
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
    bool close() override { return line->close(); }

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
    bool close() override { return line->close(); }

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
