#include "platform/WinMidi.h"

#include "platform/CallbackGate.h"
#include "platform/MidiStreamAssembler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace midiports::winmm
{
namespace
{
enum class Direction
{
    output,
    input
};

juce::String prefixOf(Direction direction)
{
    return direction == Direction::output ? "winmm:out:" : "winmm:in:";
}

juce::String identifierOf(Direction direction, unsigned index, const juce::String& name)
{
    return prefixOf(direction) + juce::String(index) + ":" + name;
}

// Writing the parts back refuses signs, leading zeros and anything but this backend's own form.
bool parseIdentifier(const juce::String& identifier, Direction direction, unsigned& index, juce::String& name)
{
    const auto prefix = prefixOf(direction);
    if (! identifier.startsWith(prefix))
        return false;
    const auto rest = identifier.substring(prefix.length());
    const int colon = rest.indexOfChar(':');
    const auto digits = rest.substring(0, colon);
    if (colon <= 0 || colon > 9 || ! digits.containsOnly("0123456789"))
        return false;
    index = (unsigned) digits.getIntValue();
    name = rest.substring(colon + 1);
    return identifier == identifierOf(direction, index, name);
}

juce::String fromUtf16(const std::u16string& text)
{
    static_assert(sizeof(juce::CharPointer_UTF16::CharType) == sizeof(char16_t), "UTF-16 code units");
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())));
}

// The device's name, or "" when the query fails (a missing or broken driver).
bool deviceName(System& system, Direction direction, unsigned device, juce::String& name)
{
    std::u16string raw;
    const Result r = direction == Direction::output ? system.midiOutGetDevCapsW(device, raw)
                                                    : system.midiInGetDevCapsW(device, raw);
    name = r == result::ok ? fromUtf16(raw) : juce::String();
    return r == result::ok;
}

juce::Array<PortInfo> listPorts(System& system, Direction direction)
{
    const unsigned count = direction == Direction::output ? system.midiOutGetNumDevs() : system.midiInGetNumDevs();
    juce::Array<PortInfo> ports;
    for (unsigned device = 0; device < count; ++device)
    {
        juce::String name;
        deviceName(system, direction, device, name);
        ports.add({ name, identifierOf(direction, device, name) });
    }
    return ports;
}

// The device an identifier names, when it is in the list now and still reports the same name.
bool findDevice(System& system, Direction direction, const juce::String& identifier, unsigned& device, juce::String& name)
{
    if (! parseIdentifier(identifier, direction, device, name) || name.isEmpty())
        return false;
    const unsigned count = direction == Direction::output ? system.midiOutGetNumDevs() : system.midiInGetNumDevs();
    juce::String now;
    return device < count && deviceName(system, direction, device, now) && now == name;
}

// Memory the driver did not give back stays allocated for good: the driver may still write into
// it. The list is never destroyed, not even at exit, since a driver thread may write until the
// process is gone.
void keepForever(std::shared_ptr<void> held)
{
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    const std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(std::move(held));
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds millisecondsOf(int ms)
{
    return std::chrono::milliseconds(std::max(0, ms));
}

// The threads of the open outputs and of closed ones whose driver still held a call: they call
// the system, so the backend waits for them when it goes.
class ThreadCount
{
public:
    void add()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }

    void remove()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --count;
        none.notify_all();
    }

    void waitForNone(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        none.wait_for(lock, limit, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable none;
    int count = 0;
};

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

    void sendMessageNow(const juce::MidiMessage& message) override
    {
        const auto* data = message.getRawData();
        const int size = message.getRawDataSize();
        uint32_t packed = 0;
        if (isWholeSysEx(data, size))
            line->sendLong(data, (size_t) size);
        else if (packShortMessage(data, size, packed))
            line->sendShort(packed);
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

// How many bytes a short message from winmm holds, by its status; 0 for what is not one. F0 and F7
// belong to System Exclusive data, which comes in buffers, and F4 and F5 are undefined: a driver
// that reports them as short messages reports no message.
int shortMessageLength(uint8_t status)
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status)
    {
        case 0xF0:
        case 0xF4:
        case 0xF5:
        case 0xF7:
            return 0;
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;
    }
}

// Holds a CallbackSignal's critical section for a scope.
class Locked
{
public:
    explicit Locked(CallbackSignal& s) : signal(s) { signal.lock(); }
    ~Locked() { signal.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CallbackSignal& signal;
};

// The bytes winmm's callback hands to the input's thread, in order, in storage reserved when the
// port opens. What does not fit is dropped, and one byte F4 takes its place: a status that is no
// message, it ends whatever message the lost bytes belonged to, so that no message is ever joined
// across the loss.
class ByteRing
{
public:
    explicit ByteRing(size_t capacity) : ring(capacity + 1) {}

    void put(const uint8_t* data, size_t size)
    {
        // One byte is always left for the marker.
        if (size + 1 <= ring.size() - count)
        {
            for (size_t i = 0; i < size; ++i)
                push(data[i]);
            lossMarked = false;
        }
        else if (! lossMarked)
        {
            push(lostMarker);
            lossMarked = true;
        }
    }

    // Into `out`, whose capacity is the ring's: nothing is allocated.
    void takeAll(std::vector<uint8_t>& out)
    {
        out.clear();
        for (; count > 0; --count)
        {
            out.push_back(ring[start]);
            start = (start + 1) % ring.size();
        }
    }

    void clear()
    {
        start = count = 0;
        lossMarked = false;
    }

    size_t capacity() const { return ring.size(); }

private:
    static constexpr uint8_t lostMarker = 0xF4;

    void push(uint8_t byte)
    {
        ring[(start + count) % ring.size()] = byte;
        ++count;
    }

    std::vector<uint8_t> ring;
    size_t start = 0;
    size_t count = 0;
    bool lossMarked = false;
};

// One open input: its buffers, what winmm's callback hands over, and the thread that hands whole
// messages to the port's callback. Shared by the port, that thread and winmm's callback, so that
// a callback may close its own port and winmm still finds its buffers until it lets go of them.
class Listener final : public InputEvents, public std::enable_shared_from_this<Listener>
{
public:
    Listener(System& s, InputCallback& c, const Options& o)
        : system(s),
          callback(c),
          options(o),
          signal(s.makeCallbackSignal()),
          assembler(o.largestSysEx),
          shortRoom((size_t) std::max(3, o.shortMessageBytes)),
          ring((size_t) std::max(1, o.inputBuffers) * (size_t) std::max(1, o.inputBufferBytes) + shortRoom)
    {
        const auto count = (size_t) std::max(1, o.inputBuffers);
        const auto bytes = (size_t) std::max(1, o.inputBufferBytes);
        storage.resize(count * bytes);
        headers.resize(count);
        for (size_t i = 0; i < count; ++i)
        {
            headers[i].data = storage.data() + i * bytes;
            headers[i].length = (uint32_t) bytes;
        }
        returned.resize(count);
        withDriver.resize(count);
        stale.resize(count);
    }

    // Opens the device and queues every buffer; false when any of it fails, with the device let
    // go again.
    bool open(unsigned device)
    {
        if (signal == nullptr || system.midiInOpen(device, *this, handle) != result::ok)
            return false;
        size_t queued = 0;
        for (size_t i = 0; i < headers.size(); ++i)
        {
            if (system.midiInPrepareHeader(handle, headers[i]) != result::ok)
                break;
            ++prepared;
            if (! queue(i))
                break;
            ++queued;
        }
        if (queued == headers.size())
            return true;
        letGo();
        return false;
    }

    // --- winmm's callback, on the driver's thread: copy into the reserved storage and signal,
    // nothing else -------------------------------------------------------------------------------
    void shortMessage(uint32_t packed) override
    {
        const uint8_t bytes[3] = { (uint8_t) packed, (uint8_t) (packed >> 8), (uint8_t) (packed >> 16) };
        const int length = shortMessageLength(bytes[0]);
        if (length == 0)
            return;
        const Locked locked(*signal);
        // A flood beyond their own room, while the port's thread is busy, is dropped; the room of
        // the buffers' bytes stays theirs.
        if (! delivering || shortBytes + (size_t) length > shortRoom)
            return;
        ring.put(bytes, (size_t) length);
        shortBytes += (size_t) length;
        signal->set();
    }

    void bufferReturned(Header& header, uint32_t bytesRecorded) override
    {
        const auto* const first = headers.data();
        if (&header < first || &header >= first + headers.size())
            return; // not one of this port's buffers
        const auto index = (size_t) (&header - first);
        const Locked locked(*signal);
        if (! withDriver[index])
            return;
        withDriver[index] = false;
        --held;
        // Bytes the device sent before a stop never reach a later start.
        if (delivering && ! stale[index])
            ring.put(header.data, std::min(bytesRecorded, header.length));
        stale[index] = false;
        if (returnedCount < returned.size())
            returned[returnedCount++] = index;
        signal->set();
    }

    // --- The port's thread ---------------------------------------------------------------------
    void run(MidiInputPort* port)
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(ring.capacity());
        std::vector<size_t> back(headers.size());
        for (;;)
        {
            size_t backCount = 0;
            bool deliver = false;
            bool reset = false;
            {
                const Locked locked(*signal);
                if (quit)
                    break;
                ring.takeAll(bytes);
                shortBytes = 0;
                backCount = returnedCount;
                std::copy(returned.begin(), returned.begin() + (long) backCount, back.begin());
                returnedCount = 0;
                deliver = delivering;
                reset = dropPartial;
                dropPartial = false;
            }
            // Back to the driver at once, before the bytes are handed on: the driver has every
            // buffer while the port's callback runs (and perhaps sends).
            for (size_t i = 0; i < backCount; ++i)
                queue(back[i]);
            if (reset || ! deliver)
                assembler.reset();
            if (deliver)
            {
                // The callback may close this port: this object outlives it too.
                assembler.push(bytes.data(), bytes.size(),
                               [&](const uint8_t* data, int size) { deliverThrough(gate, callback, port, data, size); });
            }
            if (bytes.empty() && backCount == 0)
                signal->wait(500);
        }
        letGo();
    }

    void start()
    {
        {
            const Locked locked(*signal);
            delivering = true;
        }
        gate.open();
        system.midiInStart(handle);
    }

    void stop()
    {
        {
            const Locked locked(*signal);
            delivering = false;
            // What came before the stop, including what the buffers the driver holds now carry,
            // never reaches a later start.
            ring.clear();
            shortBytes = 0;
            dropPartial = true;
            std::copy(withDriver.begin(), withDriver.end(), stale.begin());
        }
        gate.close();
        // Stops the device and hands every buffer back, perhaps a moment later; the port's
        // thread queues them again.
        system.midiInReset(handle);
    }

    CallbackGate::Closed close()
    {
        {
            const Locked locked(*signal);
            quit = true;
            delivering = false;
        }
        signal->set();
        return gate.close();
    }

private:
    // Hands a buffer to the driver, counted before the call since the driver may hand it back
    // before the call returns.
    bool queue(size_t index)
    {
        {
            const Locked locked(*signal);
            withDriver[index] = true;
            ++held;
        }
        if (system.midiInAddBuffer(handle, headers[index]) == result::ok)
            return true;
        const Locked locked(*signal);
        if (withDriver[index])
        {
            withDriver[index] = false;
            --held;
        }
        return false;
    }

    // Takes every buffer back and closes the device. A driver may hand the buffers back a moment
    // after the reset returned: the wait for them is bounded, and whatever winmm still holds then
    // stays allocated for good, and this object with it while winmm may still call it.
    void letGo()
    {
        system.midiInStop(handle);
        system.midiInReset(handle);
        const auto until = Clock::now() + millisecondsOf(options.handBackLimitMs);
        for (;;)
        {
            {
                const Locked locked(*signal);
                if (held <= 0)
                    break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                break;
            signal->wait((int) std::min<int64_t>(left, 50));
        }
        bool allUnprepared = true;
        for (size_t i = 0; i < prepared; ++i)
            allUnprepared = system.midiInUnprepareHeader(handle, headers[i]) == result::ok && allUnprepared;
        Result closed = system.midiInClose(handle);
        // A driver may count a buffer as queued a moment after it handed it back.
        while (closed == result::stillPlaying && allUnprepared && Clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            closed = system.midiInClose(handle);
        }
        if (closed != result::ok || ! allUnprepared)
            keepForever(shared_from_this());
    }

    System& system;
    InputCallback& callback;
    const Options options;
    Handle handle = 0;
    const std::unique_ptr<CallbackSignal> signal;
    std::vector<uint8_t> storage;
    std::vector<Header> headers; // never resized once the device is open: winmm holds their addresses
    size_t prepared = 0;
    // Only the port's thread uses the assembler.
    MidiStreamAssembler assembler;
    CallbackGate gate;

    // Guarded by the signal's critical section; sized when the port opens, so that winmm's
    // callback never allocates. A buffer goes back to the driver only after its bytes were taken
    // out, so they never exceed the buffers' own size: with short messages kept within their
    // room, the ring never overflows.
    const size_t shortRoom;
    ByteRing ring;
    size_t shortBytes = 0; // of short messages, in the ring
    std::vector<size_t> returned; // indices of the buffers handed back, not yet queued again
    size_t returnedCount = 0;
    std::vector<bool> withDriver; // by buffer: queued with the driver
    std::vector<bool> stale;      // by buffer: what it holds dates from before a stop
    int held = 0;                 // buffers queued with the driver
    bool delivering = false;
    bool dropPartial = false;
    bool quit = false;
};

class WinInputPort final : public MidiInputPort
{
public:
    WinInputPort(std::shared_ptr<Listener> l, juce::String portName, juce::String portIdentifier)
        : listener(std::move(l)), name(std::move(portName)), identifier(std::move(portIdentifier))
    {
        thread = std::thread([l = listener, self = this] { l->run(self); });
    }

    ~WinInputPort() override
    {
        // Closed from its own callback, the port's thread closes the device when the callback
        // returns, and takes the shared listener along.
        endPortThread(thread, listener->close());
    }

    void start() override { listener->start(); }
    void stop() override { listener->stop(); }
    juce::String getName() const override { return name; }
    juce::String getIdentifier() const override { return identifier; }

private:
    const std::shared_ptr<Listener> listener;
    const juce::String name;
    const juce::String identifier;
    std::thread thread;
};

class WinmmBackend final : public Backend
{
public:
    WinmmBackend(System& s, Options o) : system(s), options(o) {}

    ~WinmmBackend() override { outputThreads->waitForNone(millisecondsOf(options.handBackLimitMs)); }

    juce::Array<PortInfo> getAvailableInputs() override { return listPorts(system, Direction::input); }
    juce::Array<PortInfo> getAvailableOutputs() override { return listPorts(system, Direction::output); }

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback) override
    {
        unsigned device = 0;
        juce::String name;
        if (callback == nullptr || ! findDevice(system, Direction::input, identifier, device, name))
            return nullptr;
        auto listener = std::make_shared<Listener>(system, *callback, options);
        if (! listener->open(device))
            return nullptr;
        return std::make_unique<WinInputPort>(std::move(listener), name, identifier);
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier) override
    {
        unsigned device = 0;
        juce::String name;
        Handle handle = 0;
        if (! findDevice(system, Direction::output, identifier, device, name) || system.midiOutOpen(device, handle) != result::ok)
            return nullptr;
        return std::make_unique<WinOutputPort>(OutputLine::open(system, handle, options, outputThreads), name);
    }

    int getNumPingOutputs() override { return (int) system.midiOutGetNumDevs(); }

    std::unique_ptr<PingOutput> openPingOutput(int index) override
    {
        // A negative index would reach winmm as the MIDI mapper's number.
        Handle handle = 0;
        if (index < 0 || system.midiOutOpen((unsigned) index, handle) != result::ok)
            return nullptr;
        return std::make_unique<WinPingOutput>(system, OutputLine::open(system, handle, options, outputThreads), (unsigned) index);
    }

private:
    System& system;
    const Options options;
    const std::shared_ptr<ThreadCount> outputThreads = std::make_shared<ThreadCount>();
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<WinmmBackend>(system, options);
}
}
