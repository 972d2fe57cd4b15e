// The inputs of the winmm backend: winmm's callback, the buffers and the thread of each open input
// (see WinMidi.h).
#include "platform/WinMidiShared.h"

#include "platform/CallbackGate.h"
#include "platform/MidiStreamAssembler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace midiports::winmm::detail
{
namespace
{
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

// What winmm's callback reaches through its instance. Nothing promises that no callback follows
// midiInClose (Wine's driver hands queued messages to the callback from a thread of its own and
// neither empties nor waits for that queue when the device closes), so a route is never freed:
// once its input has let go of the device, a callback finds nobody and does nothing. Only atomics
// here, since winmm's callback may neither wait nor allocate.
class InputRoute final : public InputEvents
{
public:
    void attach(InputEvents& listener) { target.store(&listener); }

    // From now on no callback reaches the listener; one that reaches it now is waited for (it only
    // copies bytes). Never from inside winmm's callback.
    void detach()
    {
        target.store(nullptr);
        while (inside.load() != 0)
            std::this_thread::yield();
    }

    void shortMessage(uint32_t packed) override
    {
        const Inside in(inside);
        if (auto* listener = target.load())
            listener->shortMessage(packed);
    }

    void bufferReturned(Header& header, uint32_t bytesRecorded) override
    {
        const Inside in(inside);
        if (auto* listener = target.load())
            listener->bufferReturned(header, bytesRecorded);
    }

private:
    // Counted before the listener is read, so that detach() sees either the count or the null.
    class Inside
    {
    public:
        explicit Inside(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
        ~Inside() { count.fetch_sub(1); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        std::atomic<int>& count;
    };

    std::atomic<InputEvents*> target { nullptr };
    std::atomic<int> inside { 0 };
};

InputRoute& newRoute()
{
    auto route = std::make_shared<InputRoute>();
    keepForever(route);
    return *route;
}

// One open input: its buffers, what winmm's callback hands over, and the thread that hands whole
// messages to the port's callback. Shared by the port and that thread, so that a callback may
// close its own port and winmm still finds its buffers until it lets go of them; winmm's callback
// reaches it through its route while the device is open.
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
    // go again and the reason in `whyNot`.
    bool open(unsigned device, juce::String& whyNot)
    {
        if (signal == nullptr)
        {
            whyNot = "out of system resources";
            return false;
        }
        route.attach(*this);
        const Result opened = system.midiInOpen(device, route, handle);
        if (opened != result::ok)
        {
            route.detach();
            whyNot = whyNotOpened(opened);
            return false;
        }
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
        whyNot = "its driver refused the input buffers";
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
    // Every winmm call on the open device is made here, so that a driver that hangs in one holds
    // this thread and not the caller of start(), stop() or the close.
    void run(MidiInputPort* port)
    {
        {
            const std::lock_guard<std::mutex> lock(progressMutex);
            ownThread = std::this_thread::get_id();
        }
        std::vector<uint8_t> bytes;
        bytes.reserve(ring.capacity());
        std::vector<size_t> back(headers.size());
        uint64_t resetsMade = 0;
        bool deviceStarted = false;
        for (;;)
        {
            size_t backCount = 0;
            bool deliver = false;
            bool reset = false;
            uint64_t resetsAsked = 0;
            bool startAsked = false;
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
                resetsAsked = resetsWanted;
                startAsked = startWanted;
            }
            // Back to the driver at once, before the bytes are handed on: the driver has every
            // buffer while the port's callback runs (and perhaps sends).
            for (size_t i = 0; i < backCount; ++i)
                queue(back[i]);
            const bool asked = resetsAsked != resetsMade || (startAsked && ! deviceStarted);
            if (resetsAsked != resetsMade)
            {
                // Stops the device and hands every buffer back, perhaps a moment later; they are
                // queued again as they come.
                system.midiInReset(handle);
                resetsMade = resetsAsked;
                deviceStarted = false;
                progress([&] { resetsDone = resetsMade; });
            }
            if (startAsked && ! deviceStarted)
            {
                system.midiInStart(handle);
                deviceStarted = true;
                progress([&] { startedAfter = resetsMade; });
            }
            if (reset || ! deliver)
                assembler.reset();
            if (deliver)
            {
                // The callback may close this port: this object outlives it too.
                assembler.push(bytes.data(), bytes.size(),
                               [&](const uint8_t* data, int size) { deliverThrough(gate, callback, port, data, size); });
            }
            if (bytes.empty() && backCount == 0 && ! asked)
                signal->wait(500);
        }
        letGo();
        progress([&] { ended = true; });
    }

    // The device starts from the port's thread; the caller waits for that within the stall limit.
    void start()
    {
        uint64_t resetsBefore = 0;
        {
            const Locked locked(*signal);
            delivering = true;
            startWanted = true;
            resetsBefore = resetsWanted;
        }
        gate.open();
        signal->set();
        if (! onOwnThread())
            waitForProgress([&] { return startedAfter == resetsBefore && resetsDone == resetsBefore; });
    }

    void stop()
    {
        uint64_t ticket = 0;
        {
            const Locked locked(*signal);
            delivering = false;
            // What came before the stop, including what the buffers the driver holds now carry,
            // never reaches a later start.
            ring.clear();
            shortBytes = 0;
            dropPartial = true;
            std::copy(withDriver.begin(), withDriver.end(), stale.begin());
            startWanted = false;
            ticket = ++resetsWanted;
        }
        const auto closed = gate.close();
        signal->set();
        // From inside the port's own callback the thread resets the device once the call returns.
        if (closed == CallbackGate::Closed::afterWaiting)
            waitForProgress([&] { return resetsDone >= ticket; });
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

    // True when the port's thread let the device go within the stall limit.
    bool waitUntilEnded()
    {
        return waitForProgress([] { return false; });
    }

private:
    template <typename Change>
    void progress(Change&& change)
    {
        const std::lock_guard<std::mutex> lock(progressMutex);
        change();
        progressChanged.notify_all();
    }

    // Waits until the condition holds or the port's thread has ended, at most the stall limit: a
    // driver that hangs in a call is left to the thread. True when the thread has ended.
    template <typename Condition>
    bool waitForProgress(Condition&& condition)
    {
        std::unique_lock<std::mutex> lock(progressMutex);
        progressChanged.wait_until(lock, Clock::now() + millisecondsOf(options.stallLimitMs),
                                   [&] { return ended || condition(); });
        return ended;
    }

    bool onOwnThread()
    {
        const std::lock_guard<std::mutex> lock(progressMutex);
        return ownThread == std::this_thread::get_id();
    }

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
    // stays allocated for good, this object with it, and prepared: a buffer not handed back may
    // still come back through winmm's callback, which reads the system's record of it.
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
        {
            bool handedBack = false;
            {
                const Locked locked(*signal);
                handedBack = ! withDriver[i];
            }
            allUnprepared = handedBack && system.midiInUnprepareHeader(handle, headers[i]) == result::ok && allUnprepared;
        }
        Result closed = system.midiInClose(handle);
        // A driver may count a buffer as queued a moment after it handed it back.
        while (closed == result::stillPlaying && allUnprepared && Clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            closed = system.midiInClose(handle);
        }
        route.detach();
        if (closed != result::ok || ! allUnprepared)
            keepForever(shared_from_this());
    }

    System& system;
    InputCallback& callback;
    const Options options;
    InputRoute& route = newRoute();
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
    // What the callers ask of the device, done on the port's thread in this order: resets, then
    // a start.
    uint64_t resetsWanted = 0;
    bool startWanted = false;

    // Guarded by progressMutex: what the port's thread has done of it.
    std::mutex progressMutex;
    std::condition_variable progressChanged;
    uint64_t resetsDone = 0;
    uint64_t startedAfter = UINT64_MAX; // the resets done before the device last started
    bool ended = false;
    std::thread::id ownThread;
};

class WinInputPort final : public MidiInputPort
{
public:
    WinInputPort(std::shared_ptr<Listener> l, juce::String portName, juce::String portIdentifier,
                 std::shared_ptr<ThreadCount> threads)
        : listener(std::move(l)), name(std::move(portName)), identifier(std::move(portIdentifier))
    {
        threads->add();
        thread = std::thread([l = listener, self = this, threads] {
            l->run(self);
            threads->remove();
        });
    }

    // Returns within the stall limit: a driver that hangs in a call is left to the port's thread,
    // which keeps the listener. Closed from its own callback, the port's thread closes the device
    // when the callback returns.
    ~WinInputPort() override
    {
        const auto closed = listener->close();
        if (closed == CallbackGate::Closed::afterWaiting && listener->waitUntilEnded())
            thread.join();
        else
            thread.detach();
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
}

std::unique_ptr<MidiInputPort> openInputPort(System& system, unsigned device, InputCallback& callback, const Options& options,
                                             const std::shared_ptr<ThreadCount>& threads, juce::String name,
                                             juce::String identifier, juce::String& whyNot)
{
    auto listener = std::make_shared<Listener>(system, callback, options);
    if (! listener->open(device, whyNot))
        return nullptr;
    return std::make_unique<WinInputPort>(std::move(listener), std::move(name), std::move(identifier), threads);
}
}
