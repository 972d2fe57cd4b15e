/*
 * Backs the test MIDI layer with port records kept in a shared Impl, all guarded by one mutex;
 * ports hold the Impl by shared_ptr, so they can outlive the backend. A host send goes through
 * fromHost, which records the bytes and then calls the wired endpoint while holding endpointMutex.
 * The endpoint's replies and any injected messages are queued in a map keyed by due time and
 * sequence. One delivery thread, started in the constructor, takes each entry as it falls due and
 * hands it to every open port of that input through the port's CallbackGate. Ports open by
 * identifier among listed records, while pings open by their place in the output listing.
 */
#include "emulator/InMemoryMidi.h"

#include "platform/CallbackGate.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace testmidi
{
namespace
{
using Clock = std::chrono::steady_clock;

// Declared ahead because Impl's openInputs map stores InputPort pointers before the class is
// defined.
class InputPort;

// One input's listing entry; its position in Impl::inputs is the index every call uses.
struct InputRecord
{
    midiports::PortInfo info;
    juce::String openFailure; // why an open fails; empty: it opens
};

struct OutputRecord
{
    midiports::PortInfo info;
    juce::String openFailure;     // why an open fails; empty: it opens
    juce::String pingOpenFailure; // likewise for a ping by index
    // Makes queryName on a ping output of this port return false.
    bool pingNameQueryFails = false;
    // Not owned; set and cleared only by wire, and null while nothing is wired.
    Endpoint* endpoint = nullptr;
    // The input that receives the endpoint's replies; -1 whenever endpoint is null.
    int wiredInput = -1;
    // Counts accepted ping sends; each one is also appended to sent.
    int pingCount = 0;
    // Every message the host sent on this output, in order, pings included.
    std::vector<std::vector<uint8_t>> sent;
};

// A reply waiting for its time; ordered by due time, then by the order of sending.
struct QueueKey
{
    Clock::time_point due;
    // Taken from nextSequence, so no two keys are equal and replies due at the same instant keep
    // their order of sending.
    uint64_t sequence;
    bool operator<(const QueueKey& other) const
    {
        // Example: two replies both due at t, with sequences 7 and 8, come out as 7 and then 8; a
        // reply due earlier comes first whatever its sequence.
        return due != other.due ? due < other.due : sequence < other.sequence;
    }
};

struct Pending
{
    // Index into inputs, checked by enqueueAt before the entry is queued.
    int inputIndex;
    std::vector<uint8_t> message;
};
}

struct InMemoryBackend::Impl
{
    // Guards everything below; never held while a callback or an endpoint runs.
    mutable std::mutex mutex;
    // Wakes the delivery thread when an entry is queued or when the backend stops.
    std::condition_variable queueChanged;
    // Signalled when a delivery leaves the queue empty, and on destruction; waitUntilIdle waits on
    // it.
    std::condition_variable idleChanged;

    std::vector<InputRecord> inputs;
    std::vector<OutputRecord> outputs;
    // The system's listings: port indices in the order listed; an unplugged port is in neither.
    std::vector<int> inputOrder;
    std::vector<int> outputOrder;
    // A sorted map, so begin() is always the entry that falls due first.
    std::map<QueueKey, Pending> queue;
    uint64_t nextSequence = 0;
    // True while a popped message is being delivered with the mutex released, so waitUntilIdle
    // cannot report idle between the pop and the callback.
    bool delivering = false;
    // Once set by the destructor, enqueueAt refuses new entries and the delivery thread leaves its
    // loop.
    bool stopping = false;
    std::thread deliveryThread;

    // Open input ports by port number, so that a port closed while the delivery thread looks at
    // it is never called.
    std::map<uint64_t, InputPort*> openInputs;
    // Only ever incremented, so a port opened later never reuses the number of a closed port that
    // deliver may still hold.
    uint64_t nextPortNumber = 0;
    // Raised by openOutput and openPingOutput, and lowered by the destructors of the objects they
    // return.
    int openOutputCount = 0;

    // Endpoints see one message at a time, as a device on a cable would.
    std::mutex endpointMutex;

    // A negative or zero delay means due now. Example: delayMs -5 gives a due time of
    // Clock::now().
    void enqueue(int inputIndex, std::vector<uint8_t> message, int delayMs)
    {
        enqueueAt(inputIndex, std::move(message), Clock::now() + std::chrono::milliseconds(delayMs > 0 ? delayMs : 0));
    }

    void enqueueAt(int inputIndex, std::vector<uint8_t> message, Clock::time_point due)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Drops the message silently when the index is out of range, the message is empty, or
            // the backend is stopping.
            if (inputIndex < 0 || inputIndex >= (int) inputs.size() || message.empty() || stopping)
                return;
            queue.emplace(QueueKey { due, nextSequence++ }, Pending { inputIndex, std::move(message) });
        }
        // Notifies after the lock is released, so the woken thread does not block at once on the
        // mutex.
        queueChanged.notify_all();
    }

    // A message the host sent on an output: recorded, then handed to the wired endpoint.
    void fromHost(int outputIndex, const uint8_t* data, int size, bool isPing);

    void runDelivery();
    void deliver(const Pending& pending);
};

namespace
{
// A reply channel bound to one input. It holds the Impl by reference, so it works only while the
// backend lives.
class Replies final : public ReplyChannel
{
public:
    Replies(InMemoryBackend::Impl& i, int input) : impl(i), inputIndex(input) {}
    void send(std::vector<uint8_t> message, int delayMs) override
    {
        impl.enqueue(inputIndex, std::move(message), delayMs);
    }
    // Keeps the microsecond delay exact instead of using the base class's rounding up to
    // milliseconds.
    void sendAfterMicroseconds(std::vector<uint8_t> message, int64_t delayUs) override
    {
        impl.enqueueAt(inputIndex, std::move(message),
                       Clock::now() + std::chrono::microseconds(delayUs > 0 ? delayUs : 0));
    }

private:
    InMemoryBackend::Impl& impl;
    const int inputIndex;
};

class InputPort final : public midiports::MidiInputPort
{
public:
    InputPort(std::shared_ptr<InMemoryBackend::Impl> i, int index, uint64_t number,
              midiports::InputCallback& c)
        : impl(std::move(i)), inputIndex(index), portNumber(number), callback(c)
    {
    }

    // Erasing first, under the mutex, means no delivery that starts later can find this port;
    // closing the gate then covers a delivery that had already looked it up.
    ~InputPort() override
    {
        {
            const std::lock_guard<std::mutex> lock(impl->mutex);
            impl->openInputs.erase(portNumber);
        }
        gate->close();
    }

    // deliver calls the callback only when tryEnter on this gate succeeds, so start and stop
    // decide whether due messages reach it.
    void start() override { gate->open(); }
    void stop() override { gate->close(); }

    // Name and identifier are read from the backend's record each time, under its mutex.
    juce::String getName() const override { return info().name; }
    juce::String getIdentifier() const override { return info().identifier; }

    // Shared ownership keeps the Impl alive as long as the port, even after the backend is gone.
    std::shared_ptr<InMemoryBackend::Impl> impl;
    const int inputIndex;
    // The key of this port in openInputs.
    const uint64_t portNumber;
    // A reference taken from the pointer openInput checked for null; it is called from the
    // delivery thread.
    midiports::InputCallback& callback;
    // Shared with a delivery in progress, which may outlive a port closed by its own callback.
    const std::shared_ptr<midiports::CallbackGate> gate = std::make_shared<midiports::CallbackGate>();

private:
    midiports::PortInfo info() const
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        // inputIndex came from openInput, and inputs only ever grows, so the index stays in range.
        return impl->inputs[(size_t) inputIndex].info;
    }
};

class OutputPort final : public midiports::MidiOutputPort
{
public:
    OutputPort(std::shared_ptr<InMemoryBackend::Impl> i, int index) : impl(std::move(i)), outputIndex(index) {}

    // Balances the increment made in openOutput.
    ~OutputPort() override
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        --impl->openOutputCount;
    }

    juce::String getName() const override
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        return impl->outputs[(size_t) outputIndex].info.name;
    }

    bool sendMessageNow(const juce::MidiMessage& message) override
    {
        // Records the bytes and calls the endpoint synchronously on the caller's thread; replies
        // come later from the delivery thread. The result is always true.
        impl->fromHost(outputIndex, message.getRawData(), message.getRawDataSize(), false);
        return true;
    }

private:
    std::shared_ptr<InMemoryBackend::Impl> impl;
    const int outputIndex;
};

class InMemoryPingOutput final : public midiports::PingOutput
{
public:
    InMemoryPingOutput(std::shared_ptr<InMemoryBackend::Impl> i, int index) : impl(std::move(i)), outputIndex(index) {}

    // Balances the increment made in openPingOutput.
    ~InMemoryPingOutput() override
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        --impl->openOutputCount;
    }

    bool queryName(juce::String& name) override
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        const auto& record = impl->outputs[(size_t) outputIndex];
        if (record.pingNameQueryFails)
            return false;
        name = record.info.name;
        return true;
    }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        // A frame that isWholeSysEx rejects is neither recorded nor counted as a ping.
        if (! midiports::isWholeSysEx(data, size))
            return false;
        impl->fromHost(outputIndex, data, size, true);
        return true;
    }

private:
    std::shared_ptr<InMemoryBackend::Impl> impl;
    const int outputIndex;
};
}

void InMemoryBackend::Impl::fromHost(int outputIndex, const uint8_t* data, int size, bool isPing)
{
    // endpointMutex is held for the whole call, so endpoints see one message at a time. Locks are
    // always taken as endpointMutex then mutex, as in wire.
    const std::lock_guard<std::mutex> endpointLock(endpointMutex);
    Endpoint* endpoint = nullptr;
    int wiredInput = -1;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto& record = outputs[(size_t) outputIndex];
        // Recorded even when no endpoint is wired.
        record.sent.emplace_back(data, data + size);
        if (isPing)
            ++record.pingCount;
        endpoint = record.endpoint;
        wiredInput = record.wiredInput;
    }
    // The endpoint runs without mutex held, so it can queue replies through enqueueAt, which takes
    // that mutex.
    if (endpoint != nullptr)
    {
        // This Replies object lives on this stack frame, so the reference passed to the endpoint
        // is valid only during the call; replyChannel gives a channel that lasts.
        Replies replies(*this, wiredInput);
        endpoint->receiveFromHost(outputIndex, data, size, replies);
    }
}

void InMemoryBackend::Impl::runDelivery()
{
    // The mutex stays held except while waiting and while a message is being delivered.
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        if (stopping)
            return;
        if (queue.empty())
        {
            // Woken by an enqueue or by stopping; the loop checks the state again either way.
            queueChanged.wait(lock);
            continue;
        }
        const auto first = queue.begin();
        const auto due = first->first.due; // the entry may go while this thread waits
        if (Clock::now() < due)
        {
            // An enqueue that falls due earlier wakes this wait, and the loop then takes the new
            // front entry.
            queueChanged.wait_until(lock, due);
            continue;
        }
        // Moved out before erase, which would destroy the entry.
        const auto pending = std::move(first->second);
        queue.erase(first);
        delivering = true;
        // Released so that callbacks can queue replies, close ports or call waitUntilIdle without
        // deadlocking on the mutex.
        lock.unlock();

        deliver(pending);

        lock.lock();
        delivering = false;
        // Notifies only when nothing is left; waitUntilIdle's predicate also checks delivering,
        // which was just cleared.
        if (queue.empty())
            idleChanged.notify_all();
    }
}

// Collects the numbers of the target ports under the lock, then calls each port separately so that
// no callback runs while the mutex is held.
void InMemoryBackend::Impl::deliver(const Pending& pending)
{
    std::vector<uint64_t> targets;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [number, port] : openInputs)
            if (port->inputIndex == pending.inputIndex)
                targets.push_back(number);
    }

    // One MidiMessage is built and passed to every target port.
    const auto message = juce::MidiMessage(pending.message.data(), (int) pending.message.size());
    for (const auto number : targets)
    {
        // The port is looked up again and entered under the lock: a port that closed meanwhile
        // is not called, and one that closes from now on waits for this call to end.
        InputPort* port = nullptr;
        std::shared_ptr<midiports::CallbackGate> gate;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto found = openInputs.find(number);
            if (found == openInputs.end() || ! found->second->gate->tryEnter())
                continue;
            port = found->second;
            // A local copy of the shared gate, because the callback may destroy the port.
            gate = port->gate;
        }
        port->callback.handleIncomingMidiMessage(port, message);
        // Leaves through the local copy, since port may already be gone.
        gate->leave();
    }
}

InMemoryBackend::InMemoryBackend() : impl(std::make_shared<Impl>())
{
    auto* state = impl.get();
    // The thread captures a raw Impl pointer; the destructor joins the thread before the backend
    // lets go of impl.
    impl->deliveryThread = std::thread([state] { state->runDelivery(); });
}

// A delivery in progress runs to its end, because stopping is checked only at the top of the loop;
// after this, enqueueAt rejects everything, so ports that outlive the backend receive nothing.
InMemoryBackend::~InMemoryBackend()
{
    {
        const std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
        // Replies still queued are dropped, not delivered.
        impl->queue.clear();
    }
    impl->queueChanged.notify_all();
    impl->idleChanged.notify_all();
    impl->deliveryThread.join();
}

namespace
{
juce::String defaultIdentifier(const char* kind, size_t index, const juce::String& name)
{
    // Example: kind "in", index 2, name "Synth" gives "in-2:Synth"; the index makes it unique even
    // when names repeat.
    return juce::String(kind) + "-" + juce::String((int) index) + ":" + name;
}

// A place in a listing: a position past its end lists the port last.
void listAt(std::vector<int>& order, int listPosition, int index)
{
    // The position is clamped to the listing's bounds. Example: with order {0, 1}, listAt(order,
    // 0, 2) gives {2, 0, 1}, while a position of -3 lists the port first and INT_MAX lists it
    // last.
    order.insert(order.begin() + juce::jlimit(0, (int) order.size(), listPosition), index);
}

void unlist(std::vector<int>& order, int index)
{
    // Removes every occurrence; an index that is not listed leaves the order unchanged.
    order.erase(std::remove(order.begin(), order.end(), index), order.end());
}

bool isListed(const std::vector<int>& order, size_t index)
{
    return std::find(order.begin(), order.end(), (int) index) != order.end();
}
}

int InMemoryBackend::addInput(const juce::String& name, const juce::String& identifier)
{
    // INT_MAX is clamped by listAt to the end of the listing.
    return insertInput(std::numeric_limits<int>::max(), name, identifier);
}

int InMemoryBackend::addOutput(const juce::String& name, const juce::String& identifier)
{
    return insertOutput(std::numeric_limits<int>::max(), name, identifier);
}

int InMemoryBackend::insertInput(int listPosition, const juce::String& name, const juce::String& identifier)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    const auto index = impl->inputs.size();
    // The index is the size before the push, so it is the new record's position; records are never
    // removed, so indices are never reused.
    impl->inputs.push_back({ { name, identifier.isNotEmpty() ? identifier : defaultIdentifier("in", index, name) }, {} });
    listAt(impl->inputOrder, listPosition, (int) index);
    return (int) index;
}

int InMemoryBackend::insertOutput(int listPosition, const juce::String& name, const juce::String& identifier)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    const auto index = impl->outputs.size();
    OutputRecord record;
    record.info = { name, identifier.isNotEmpty() ? identifier : defaultIdentifier("out", index, name) };
    impl->outputs.push_back(std::move(record));
    listAt(impl->outputOrder, listPosition, (int) index);
    return (int) index;
}

void InMemoryBackend::unlistInput(int inputIndex)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    // The record stays, so its index, its open ports and its wiring remain valid.
    unlist(impl->inputOrder, inputIndex);
}

void InMemoryBackend::unlistOutput(int outputIndex)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    unlist(impl->outputOrder, outputIndex);
}

void InMemoryBackend::wire(int outputIndex, Endpoint* endpoint, int inputIndex)
{
    // Waits for a send in progress, so that the old endpoint is free once this returns.
    const std::lock_guard<std::mutex> endpointLock(impl->endpointMutex);
    // Locks taken in the same order as fromHost.
    const std::lock_guard<std::mutex> lock(impl->mutex);
    jassert(juce::isPositiveAndBelow(outputIndex, (int) impl->outputs.size()));
    jassert(endpoint == nullptr || juce::isPositiveAndBelow(inputIndex, (int) impl->inputs.size()));
    // at() throws std::out_of_range for a bad index in builds where jassert does nothing.
    auto& record = impl->outputs.at((size_t) outputIndex);
    record.endpoint = endpoint;
    record.wiredInput = endpoint != nullptr ? inputIndex : -1;
}

namespace
{
// An open that fails always says why.
juce::String failure(bool fails, const juce::String& why)
{
    // Example: fails true with an empty why gives "refused"; fails false gives an empty string,
    // which lets the open succeed.
    return fails ? (why.isNotEmpty() ? why : juce::String("refused")) : juce::String();
}
}

void InMemoryBackend::setInputOpenFails(int inputIndex, bool fails, const juce::String& why)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    impl->inputs.at((size_t) inputIndex).openFailure = failure(fails, why);
}

void InMemoryBackend::setOutputOpenFails(int outputIndex, bool fails, const juce::String& why)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    impl->outputs.at((size_t) outputIndex).openFailure = failure(fails, why);
}

void InMemoryBackend::setPingOpenFails(int outputIndex, bool fails, const juce::String& why)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    impl->outputs.at((size_t) outputIndex).pingOpenFailure = failure(fails, why);
}

void InMemoryBackend::setPingNameQueryFails(int outputIndex, bool fails)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    impl->outputs.at((size_t) outputIndex).pingNameQueryFails = fails;
}

void InMemoryBackend::injectIntoInput(int inputIndex, std::vector<uint8_t> message, int delayMs)
{
    impl->enqueue(inputIndex, std::move(message), delayMs);
}

std::unique_ptr<ReplyChannel> InMemoryBackend::replyChannel(int inputIndex)
{
    // The channel holds *impl by reference, not through the shared_ptr.
    return std::make_unique<Replies>(*impl, inputIndex);
}

bool InMemoryBackend::waitUntilIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    // Idle needs an empty queue and no delivery in progress.
    const auto idle = [this] { return impl->queue.empty() && ! impl->delivering; };
    // From inside a callback the delivery in progress is the caller's own and cannot end here.
    if (std::this_thread::get_id() == impl->deliveryThread.get_id())
        return impl->queue.empty();
    // Returns the predicate's value at the end, so false means not idle within timeoutMs. Example:
    // the default of 5000 waits up to five seconds.
    return impl->idleChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle);
}

int InMemoryBackend::getOpenInputCount() const
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    return (int) impl->openInputs.size();
}

int InMemoryBackend::getOpenOutputCount() const
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->openOutputCount;
}

int InMemoryBackend::getPingCount(int outputIndex) const
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->outputs.at((size_t) outputIndex).pingCount;
}

std::vector<std::vector<uint8_t>> InMemoryBackend::getMessagesSentTo(int outputIndex) const
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    // Returns a copy, taken under the lock.
    return impl->outputs.at((size_t) outputIndex).sent;
}

void InMemoryBackend::clearMessagesSent()
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    for (auto& record : impl->outputs)
        std::vector<std::vector<uint8_t>>().swap(record.sent);
}

juce::Array<midiports::PortInfo> InMemoryBackend::getAvailableInputs()
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    juce::Array<midiports::PortInfo> ports;
    // Listing order, not index order; unplugged ports are skipped.
    for (const int index : impl->inputOrder)
        ports.add(impl->inputs[(size_t) index].info);
    return ports;
}

juce::Array<midiports::PortInfo> InMemoryBackend::getAvailableOutputs()
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    juce::Array<midiports::PortInfo> ports;
    for (const int index : impl->outputOrder)
        ports.add(impl->outputs[(size_t) index].info);
    return ports;
}

std::unique_ptr<midiports::MidiInputPort> InMemoryBackend::openInput(const juce::String& identifier,
                                                                     midiports::InputCallback* callback, juce::String& whyNot)
{
    // A null callback returns nullptr without setting whyNot.
    if (callback == nullptr)
        return nullptr;
    const std::lock_guard<std::mutex> lock(impl->mutex);
    for (size_t index = 0; index < impl->inputs.size(); ++index)
    {
        const auto& record = impl->inputs[index];
        // Skips unlisted records, so an unplugged port with the same identifier cannot be opened,
        // and the lowest listed index with a matching identifier wins.
        if (record.info.identifier != identifier || ! isListed(impl->inputOrder, index))
            continue;
        if (record.openFailure.isNotEmpty())
        {
            whyNot = record.openFailure;
            return nullptr;
        }
        const auto number = impl->nextPortNumber++;
        auto port = std::make_unique<InputPort>(impl, (int) index, number, *callback);
        // Registered before returning, so deliveries can reach the port once its gate is opened.
        impl->openInputs.emplace(number, port.get());
        return port;
    }
    whyNot = midiports::couldNotOpen::gone;
    return nullptr;
}

std::unique_ptr<midiports::MidiOutputPort> InMemoryBackend::openOutput(const juce::String& identifier, juce::String& whyNot)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    for (size_t index = 0; index < impl->outputs.size(); ++index)
    {
        const auto& record = impl->outputs[index];
        if (record.info.identifier != identifier || ! isListed(impl->outputOrder, index))
            continue;
        if (record.openFailure.isNotEmpty())
        {
            whyNot = record.openFailure;
            return nullptr;
        }
        ++impl->openOutputCount;
        return std::make_unique<OutputPort>(impl, (int) index);
    }
    whyNot = midiports::couldNotOpen::gone;
    return nullptr;
}

int InMemoryBackend::getNumPingOutputs()
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    // The count of listed outputs, so valid ping positions run from 0 to this count minus 1.
    return (int) impl->outputOrder.size();
}

std::unique_ptr<midiports::PingOutput> InMemoryBackend::openPingOutput(int listPosition, juce::String& whyNot)
{
    const std::lock_guard<std::mutex> lock(impl->mutex);
    // By its place in the listing of this moment, as the system numbers its outputs.
    if (! juce::isPositiveAndBelow(listPosition, (int) impl->outputOrder.size()))
    {
        whyNot = midiports::couldNotOpen::gone;
        return nullptr;
    }
    // Example: with outputOrder {2, 0, 1}, listPosition 0 opens output index 2.
    const int index = impl->outputOrder[(size_t) listPosition];
    if (impl->outputs[(size_t) index].pingOpenFailure.isNotEmpty())
    {
        whyNot = impl->outputs[(size_t) index].pingOpenFailure;
        return nullptr;
    }
    ++impl->openOutputCount;
    return std::make_unique<InMemoryPingOutput>(impl, index);
}
}
