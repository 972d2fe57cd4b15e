#include "platform/RawMidi.h"

#include "platform/CallbackGate.h"
#include "platform/MidiStreamAssembler.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace midiports::rawmidi
{
namespace
{
struct Address
{
    int card = -1;
    int device = -1;
    int subdevice = -1;
};

juce::String identifierOf(const Address& a)
{
    return "hw:" + juce::String(a.card) + "," + juce::String(a.device) + "," + juce::String(a.subdevice);
}

// Only identifiers this backend gave out open anything; ALSA's other device names (plugins,
// "default", virtual ports) are not ours to open. Writing the numbers back refuses trailing text,
// signs and leading zeros.
bool parseIdentifier(const juce::String& identifier, Address& a)
{
    return std::sscanf(identifier.toRawUTF8(), "hw:%d,%d,%d", &a.card, &a.device, &a.subdevice) == 3 && a.card >= 0
           && a.device >= 0 && a.subdevice >= 0 && identifier == identifierOf(a);
}

struct Listed
{
    Address address;
    juce::String name;
};

// Cards name their subdevices ("<interface> MIDI 2"); a nameless one goes by the device's name.
juce::String subdeviceName(const DeviceInfo& info, size_t subdevice)
{
    const auto& own = info.subdeviceNames[subdevice];
    return juce::String::fromUTF8(own.empty() ? info.name.c_str() : own.c_str()).trim();
}

std::vector<Listed> listPorts(System& system, Direction direction)
{
    std::vector<Listed> ports;
    for (const int card : system.cards())
    {
        for (const int device : system.devices(card))
        {
            DeviceInfo info;
            if (! system.deviceInfo(card, device, direction, info))
                continue;
            for (size_t sub = 0; sub < info.subdeviceNames.size(); ++sub)
                ports.push_back({ { card, device, (int) sub }, subdeviceName(info, sub) });
        }
    }
    return ports;
}

juce::Array<PortInfo> toPortInfos(const std::vector<Listed>& ports)
{
    juce::Array<PortInfo> infos;
    for (const auto& port : ports)
        infos.add({ port.name, identifierOf(port.address) });
    return infos;
}

// The name the listing gives an opened port, asking only its own device.
juce::String nameOf(System& system, Direction direction, const Address& address)
{
    DeviceInfo info;
    if (! system.deviceInfo(address.card, address.device, direction, info)
        || (size_t) address.subdevice >= info.subdeviceNames.size())
        return {};
    return subdeviceName(info, (size_t) address.subdevice);
}

bool writeOrGiveUp(Stream& stream, const uint8_t* data, size_t size, int stallLimitMs)
{
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    while (size > 0)
    {
        const long written = stream.write(data, size);
        if (written > 0)
        {
            data += written;
            size -= (size_t) written;
            lastProgress = Clock::now();
            continue;
        }
        if (written < 0 && written != -EINTR)
            return false;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
        if (waited >= stallLimitMs)
            return false;
        const int ready = stream.wait((int) (stallLimitMs - waited));
        if (ready < 0 && ready != -EINTR)
            return false;
    }
    return true;
}

// Writes a whole message, waiting for room as the device drains its buffer. Gives up when the
// device takes nothing for the stall limit, or is gone; what it wrote of the message is dropped.
bool writeWhole(Stream& stream, const uint8_t* data, size_t size, int stallLimitMs)
{
    if (writeOrGiveUp(stream, data, size, stallLimitMs))
        return true;
    stream.discard();
    return false;
}

class RawOutputPort final : public MidiOutputPort
{
public:
    RawOutputPort(std::unique_ptr<Stream> s, juce::String portName, int stallLimit)
        : stream(std::move(s)), name(std::move(portName)), stallLimitMs(stallLimit)
    {
    }

    juce::String getName() const override { return name; }

    void sendMessageNow(const juce::MidiMessage& message) override
    {
        // The link sends from the message thread and from the input thread; one message at a
        // time keeps frames from interleaving.
        const std::lock_guard<std::mutex> lock(sendMutex);
        writeWhole(*stream, message.getRawData(), (size_t) message.getRawDataSize(), stallLimitMs);
    }

private:
    std::mutex sendMutex;
    const std::unique_ptr<Stream> stream;
    const juce::String name;
    const int stallLimitMs;
};

class RawPingOutput final : public PingOutput
{
public:
    RawPingOutput(std::unique_ptr<Stream> s, juce::String portName, int stallLimit)
        : stream(std::move(s)), name(std::move(portName)), stallLimitMs(stallLimit)
    {
    }

    bool queryName(juce::String& result) override
    {
        result = name;
        return true;
    }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        if (! isWholeSysEx(data, size))
            return false;
        return writeWhole(*stream, data, (size_t) size, stallLimitMs);
    }

private:
    const std::unique_ptr<Stream> stream;
    const juce::String name;
    const int stallLimitMs;
};

// What the reading thread needs. Shared with the port, so that a callback may close its own port
// and the thread still finds everything it touches afterwards.
struct Reader
{
    Reader(std::unique_ptr<Stream> s, InputCallback& c, const Options& options)
        : stream(std::move(s)), callback(c), assembler(options.largestSysEx), pollMs(options.readPollMs)
    {
    }

    void run(MidiInputPort* port)
    {
        std::vector<uint8_t> buffer(4096);
        while (! quit.load())
        {
            const int ready = stream->wait(pollMs);
            if (ready == 0 || ready == -EINTR)
                continue;
            if (ready < 0)
                break; // the device is gone: nothing more will arrive
            const long got = stream->read(buffer.data(), buffer.size());
            if (got == 0 || got == -EINTR)
                continue;
            if (got < 0)
                break;
            if (! delivering.load())
            {
                // Bytes that arrive while the port is stopped are drained and dropped, with any
                // message they were part of.
                assembler.reset();
                continue;
            }
            assembler.push(buffer.data(), (size_t) got,
                           [&](const uint8_t* data, int size) { deliverThrough(gate, callback, port, data, size); });
        }
    }

    const std::unique_ptr<Stream> stream;
    InputCallback& callback;
    MidiStreamAssembler assembler;
    const int pollMs;
    CallbackGate gate;
    std::atomic<bool> delivering { false };
    std::atomic<bool> quit { false };
};

class RawInputPort final : public MidiInputPort
{
public:
    RawInputPort(std::unique_ptr<Stream> s, InputCallback& callback, juce::String portName, juce::String portIdentifier,
                 const Options& options)
        : reader(std::make_shared<Reader>(std::move(s), callback, options)),
          name(std::move(portName)),
          identifier(std::move(portIdentifier))
    {
        // The thread reads from the start, so that the device's buffer never fills while the port
        // is stopped; only a started port delivers.
        thread = std::thread([r = reader, self = this] { r->run(self); });
    }

    ~RawInputPort() override
    {
        reader->quit.store(true);
        // The closed gate lets no callback through any more, even from the rest of a read. Closed
        // from its own callback, the reading thread takes the shared reader (and the stream) along.
        endPortThread(thread, reader->gate.close());
    }

    void start() override
    {
        reader->gate.open();
        reader->delivering.store(true);
    }

    void stop() override
    {
        reader->delivering.store(false);
        reader->gate.close();
    }

    juce::String getName() const override { return name; }
    juce::String getIdentifier() const override { return identifier; }

private:
    const std::shared_ptr<Reader> reader;
    const juce::String name;
    const juce::String identifier;
    std::thread thread;
};

class RawMidiBackend final : public Backend
{
public:
    RawMidiBackend(System& s, Options o) : system(s), options(o) {}

    juce::Array<PortInfo> getAvailableInputs() override { return toPortInfos(listPorts(system, Direction::input)); }
    juce::Array<PortInfo> getAvailableOutputs() override { return toPortInfos(listPorts(system, Direction::output)); }

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback) override
    {
        Address address;
        if (callback == nullptr || ! parseIdentifier(identifier, address))
            return nullptr;
        std::unique_ptr<Stream> stream;
        if (system.open(address.card, address.device, address.subdevice, Direction::input, stream) < 0 || stream == nullptr)
            return nullptr;
        return std::make_unique<RawInputPort>(std::move(stream), *callback, nameOf(system, Direction::input, address),
                                              identifier, options);
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier) override
    {
        Address address;
        if (! parseIdentifier(identifier, address))
            return nullptr;
        std::unique_ptr<Stream> stream;
        if (system.open(address.card, address.device, address.subdevice, Direction::output, stream) < 0 || stream == nullptr)
            return nullptr;
        return std::make_unique<RawOutputPort>(std::move(stream), nameOf(system, Direction::output, address),
                                               options.stallLimitMs);
    }

    int getNumPingOutputs() override { return (int) listPorts(system, Direction::output).size(); }

    std::unique_ptr<PingOutput> openPingOutput(int index) override
    {
        const auto outputs = listPorts(system, Direction::output);
        if (index < 0 || index >= (int) outputs.size())
            return nullptr;
        const auto& port = outputs[(size_t) index];
        std::unique_ptr<Stream> stream;
        if (system.open(port.address.card, port.address.device, port.address.subdevice, Direction::output, stream) < 0
            || stream == nullptr)
            return nullptr;
        return std::make_unique<RawPingOutput>(std::move(stream), port.name, options.stallLimitMs);
    }

private:
    System& system;
    const Options options;
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<RawMidiBackend>(system, options);
}
}
