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

// Memory the driver did not give back stays allocated: it may still write into it.
void keepForever(std::shared_ptr<void> held)
{
    static std::mutex mutex;
    static std::vector<std::shared_ptr<void>> kept;
    const std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(std::move(held));
}

using Clock = std::chrono::steady_clock;

// One open output: sends one message at a time and waits, within a limit, for the driver to hand
// the buffer back.
class Sender
{
public:
    Sender(System& s, Handle h, const Options& o) : system(s), handle(h), options(o) {}

    ~Sender()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Fails only while the driver still holds a buffer it would not give back.
        if (system.midiOutClose(handle) != result::ok)
        {
            system.midiOutReset(handle);
            system.midiOutClose(handle);
        }
    }

    // One System Exclusive message, whole, in one buffer.
    bool sendLong(const uint8_t* data, size_t size)
    {
        // The link sends from the message thread and from the input thread; one message at a
        // time keeps frames from interleaving.
        const std::lock_guard<std::mutex> lock(mutex);
        struct Buffer
        {
            std::vector<uint8_t> bytes;
            Header header;
        };
        auto buffer = std::make_shared<Buffer>();
        buffer->bytes.assign(data, data + size);
        buffer->header.data = buffer->bytes.data();
        buffer->header.length = (uint32_t) size;
        if (system.midiOutPrepareHeader(handle, buffer->header) != result::ok)
            return false;
        bool sent = false;
        if (system.midiOutLongMsg(handle, buffer->header) == result::ok)
        {
            sent = waitUntilDone(buffer->header);
            if (! sent)
                system.midiOutReset(handle); // hands the buffer back
        }
        if (system.midiOutUnprepareHeader(handle, buffer->header) != result::ok)
            keepForever(std::move(buffer));
        return sent;
    }

    bool sendShort(uint32_t packed)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return system.midiOutShortMsg(handle, packed) == result::ok;
    }

private:
    bool waitUntilDone(const Header& header)
    {
        const auto limit = std::chrono::milliseconds(
            options.stallLimitMs + (int64_t) header.length * 1000 / std::max(1, options.slowestBytesPerSecond));
        const auto start = Clock::now();
        while (! system.outHeaderDone(handle, header))
        {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (waited >= limit)
                return false;
            // The driver's signal ends the wait early; the slices only guard against a lost one.
            system.outWait(handle, (int) std::min<int64_t>((limit - waited).count(), 50));
        }
        return true;
    }

    std::mutex mutex;
    System& system;
    const Handle handle;
    const Options options;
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
    WinOutputPort(System& system, Handle handle, juce::String portName, const Options& options)
        : sender(system, handle, options), name(std::move(portName))
    {
    }

    juce::String getName() const override { return name; }

    void sendMessageNow(const juce::MidiMessage& message) override
    {
        const auto* data = message.getRawData();
        const int size = message.getRawDataSize();
        uint32_t packed = 0;
        if (isWholeSysEx(data, size))
            sender.sendLong(data, (size_t) size);
        else if (packShortMessage(data, size, packed))
            sender.sendShort(packed);
    }

private:
    Sender sender;
    const juce::String name;
};

class WinPingOutput final : public PingOutput
{
public:
    WinPingOutput(System& s, Handle handle, unsigned index, const Options& options)
        : system(s), sender(s, handle, options), device(index)
    {
    }

    bool queryName(juce::String& name) override { return deviceName(system, Direction::output, device, name); }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        return isWholeSysEx(data, size) && sender.sendLong(data, (size_t) size);
    }

private:
    System& system;
    Sender sender;
    const unsigned device;
};

// How many bytes a short message from winmm holds, by its status; 0 for what is not one.
int shortMessageLength(uint8_t status)
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status)
    {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;
    }
}

// One open input: its buffers, what winmm's callback hands over, and the thread that hands whole
// messages to the port's callback. Shared by the port, that thread and winmm's callback, so that
// a callback may close its own port and winmm still finds its buffers until it lets go of them.
class Listener final : public InputEvents, public std::enable_shared_from_this<Listener>
{
public:
    Listener(System& s, InputCallback& c, const Options& o)
        : system(s), callback(c), assembler(o.largestSysEx)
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
        incoming.reserve(storage.size());
        returned.reserve(count);
    }

    // Opens the device and queues every buffer; false when any of it fails, with the device let
    // go again.
    bool open(unsigned device)
    {
        if (system.midiInOpen(device, *this, handle) != result::ok)
            return false;
        for (auto& header : headers)
        {
            if (system.midiInPrepareHeader(handle, header) != result::ok)
                break;
            ++prepared;
            if (system.midiInAddBuffer(handle, header) != result::ok)
                break;
        }
        if (prepared == headers.size())
            return true;
        letGo();
        return false;
    }

    // --- winmm's callback, on the driver's thread: copy out, wake the thread, nothing else ----
    void shortMessage(uint32_t packed) override
    {
        const uint8_t bytes[3] = { (uint8_t) packed, (uint8_t) (packed >> 8), (uint8_t) (packed >> 16) };
        const int length = shortMessageLength(bytes[0]);
        if (length == 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        incoming.insert(incoming.end(), bytes, bytes + length);
        wake.notify_one();
    }

    void bufferReturned(Header& header, uint32_t bytesRecorded) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        incoming.insert(incoming.end(), header.data, header.data + std::min(bytesRecorded, header.length));
        returned.push_back(&header);
        wake.notify_one();
    }

    // --- The port's thread ---------------------------------------------------------------------
    void run(MidiInputPort* port)
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(incoming.capacity());
        std::vector<Header*> back;
        back.reserve(headers.size());
        for (;;)
        {
            bool deliver = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return quit || ! incoming.empty() || ! returned.empty(); });
                if (quit)
                    break;
                bytes.swap(incoming);
                back.swap(returned);
                deliver = delivering;
                if (dropPartial)
                {
                    assembler.reset();
                    dropPartial = false;
                }
            }
            if (deliver)
            {
                // The callback may close this port: this object outlives it too.
                assembler.push(bytes.data(), bytes.size(),
                               [&](const uint8_t* data, int size) { deliverThrough(gate, callback, port, data, size); });
            }
            else
            {
                // Bytes that arrive while the port is stopped are dropped, with any message they
                // were part of.
                assembler.reset();
            }
            bytes.clear();
            // Queued again only here, never inside winmm's callback. After their bytes were
            // handed on: the other buffers hold three read blocks meanwhile.
            for (auto* header : back)
                system.midiInAddBuffer(handle, *header);
            back.clear();
        }
        letGo();
    }

    void start()
    {
        gate.open();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            delivering = true;
        }
        system.midiInStart(handle);
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            delivering = false;
        }
        gate.close();
        system.midiInStop(handle);
        // What came before the stop, including the partly filled buffer it handed back, never
        // reaches a later start.
        const std::lock_guard<std::mutex> lock(mutex);
        incoming.clear();
        dropPartial = true;
    }

    CallbackGate::Closed close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            delivering = false;
            wake.notify_one();
        }
        return gate.close();
    }

private:
    // Takes every buffer back and closes the device. Whatever winmm does not give back stays
    // allocated, and this object with it while winmm may still call it.
    void letGo()
    {
        system.midiInReset(handle);
        bool allBack = true;
        for (size_t i = 0; i < prepared; ++i)
            allBack = system.midiInUnprepareHeader(handle, headers[i]) == result::ok && allBack;
        if (system.midiInClose(handle) != result::ok || ! allBack)
            keepForever(shared_from_this());
    }

    System& system;
    InputCallback& callback;
    Handle handle = 0;
    std::vector<uint8_t> storage;
    std::vector<Header> headers; // never resized once the device is open: winmm holds their addresses
    size_t prepared = 0;
    // Only the port's thread uses the assembler.
    MidiStreamAssembler assembler;
    CallbackGate gate;

    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by the mutex.
    std::vector<uint8_t> incoming;
    std::vector<Header*> returned;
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
        return std::make_unique<WinOutputPort>(system, handle, name, options);
    }

    int getNumPingOutputs() override { return (int) system.midiOutGetNumDevs(); }

    std::unique_ptr<PingOutput> openPingOutput(int index) override
    {
        // A negative index would reach winmm as the MIDI mapper's number.
        Handle handle = 0;
        if (index < 0 || system.midiOutOpen((unsigned) index, handle) != result::ok)
            return nullptr;
        return std::make_unique<WinPingOutput>(system, handle, (unsigned) index, options);
    }

private:
    System& system;
    const Options options;
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<WinmmBackend>(system, options);
}
}
