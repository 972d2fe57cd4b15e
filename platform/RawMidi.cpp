#include "platform/RawMidi.h"

#include "platform/CallbackGate.h"
#include "platform/MidiStreamAssembler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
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

// What an open's error says, in words for the discovery's log.
juce::String whyNotOpened(int error)
{
    switch (-error)
    {
        case EBUSY:
            // A sequencer client (a2jmidid, a music program, a PipeWire link) or another program
            // holds the subdevice.
            return couldNotOpen::inUse;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return couldNotOpen::gone;
        default:
            return juce::String(std::generic_category().message(-error)) + " (error " + juce::String(error) + ")";
    }
}

using Clock = std::chrono::steady_clock;

void report(const Options& options, const juce::String& text)
{
    if (options.log)
        options.log(text);
    else
        juce::Logger::writeToLog(text);
}

Clock::duration allowanceFor(size_t bytes, const Options& options)
{
    return sendAllowance(bytes, options.stallLimitMs, options.slowestBytesPerSecond);
}

// Gives up when the message could have left long since, counting from its start, not from the last
// byte taken: an interface that takes a byte now and then would otherwise hold the sender (and
// the link's lock) for many minutes. The bytes ahead of it in the buffer count too.
bool writeOrGiveUp(Stream& stream, const uint8_t* data, size_t size, const Options& options)
{
    const long ahead = stream.pending();
    const auto deadline = Clock::now() + allowanceFor(size + (size_t) std::max(0L, ahead), options);
    while (size > 0)
    {
        const long written = stream.write(data, size);
        if (written > 0)
        {
            data += written;
            size -= (size_t) written;
            continue;
        }
        if (written < 0 && written != -EINTR)
            return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        const int ready = stream.wait((int) std::chrono::ceil<std::chrono::milliseconds>(left).count());
        if (ready < 0 && ready != -EINTR)
            return false;
    }
    return true;
}

// Writes a whole message, or gives up (see above) and drops what it wrote of it.
bool writeWhole(Stream& stream, const uint8_t* data, size_t size, const Options& options)
{
    if (writeOrGiveUp(stream, data, size, options))
        return true;
    stream.discard();
    return false;
}

// Runs the last release of what holds a stream on a thread of its own: the kernel's close of a
// device that is gone may wait 10 s (an output's drain, or the device's lock that such a drain
// holds), and the caller may be the message thread.
template <typename Holder>
void releaseElsewhere(Holder holder)
{
    try
    {
        std::thread([h = std::move(holder)]() mutable { h.reset(); }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: what it held went with the failed thread's state, closed here.
    }
}

// The kernel's close of an output waits up to 10 s for what the output holds to go out, whatever
// the stream's mode: after an unplug, or on an interface that stopped draining, every close (on the
// message thread at each scan pass, at a rescan, at quit) would freeze the window that long. So
// the bytes get as long as they need at the slowest rate plus the stall limit, then the rest is
// dropped; a device that is gone refuses the drop, and its close runs on a thread of its own.
// True when everything the output held went out.
bool closeOutput(std::unique_ptr<Stream> stream, const Options& options)
{
    long left = stream->pending();
    if (left > 0)
    {
        const auto deadline = Clock::now() + allowanceFor((size_t) left, options);
        for (auto now = Clock::now(); left > 0 && now < deadline; now = Clock::now())
        {
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
            left = stream->pending();
        }
    }
    if (left == 0)
        return true; // closes here, with nothing left to wait for
    // What it holds cannot be told (left < 0): dropped without blame, unless the drop is refused.
    if (stream->discard() == 0)
        return left < 0;
    releaseElsewhere(std::move(stream));
    return false;
}

class RawOutputPort final : public MidiOutputPort
{
public:
    RawOutputPort(std::unique_ptr<Stream> s, juce::String portName, const Options& o)
        : stream(std::move(s)), name(std::move(portName)), options(o)
    {
    }

    ~RawOutputPort() override { close(); }

    juce::String getName() const override { return name; }

    bool sendMessageNow(const juce::MidiMessage& message) override
    {
        // The link sends from the message thread and from the input thread; one message at a
        // time keeps frames from interleaving.
        const std::lock_guard<std::mutex> lock(sendMutex);
        return stream != nullptr && writeWhole(*stream, message.getRawData(), (size_t) message.getRawDataSize(), options);
    }

    bool close() override
    {
        const std::lock_guard<std::mutex> lock(sendMutex);
        return stream == nullptr || closeOutput(std::move(stream), options);
    }

private:
    std::mutex sendMutex;
    std::unique_ptr<Stream> stream;
    const juce::String name;
    const Options options;
};

class RawPingOutput final : public PingOutput
{
public:
    RawPingOutput(std::unique_ptr<Stream> s, juce::String portName, const Options& o)
        : stream(std::move(s)), name(std::move(portName)), options(o)
    {
    }

    ~RawPingOutput() override { close(); }

    bool queryName(juce::String& result) override
    {
        result = name;
        return true;
    }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        if (stream == nullptr || ! isWholeSysEx(data, size))
            return false;
        return writeWhole(*stream, data, (size_t) size, options);
    }

    bool close() override { return stream == nullptr || closeOutput(std::move(stream), options); }

private:
    std::unique_ptr<Stream> stream;
    const juce::String name;
    const Options options;
};

// A read block arrives as one message of about 4.7 KB, faster over USB than the reading thread is
// sure to be scheduled; the kernel's default input buffer of 4096 bytes would drop its tail.
constexpr size_t inputBufferBytes = 64 * 1024;

// What the reading thread needs. Shared with the port, so that a callback may close its own port
// and the thread still finds everything it touches afterwards.
struct Reader
{
    Reader(std::unique_ptr<Stream> s, InputCallback& c, const Options& o, juce::String portName)
        : stream(std::move(s)), callback(c), options(o), name(std::move(portName)), assembler(o.largestSysEx)
    {
    }

    void run(MidiInputPort* port)
    {
        std::vector<uint8_t> buffer(4096);
        while (! quit.load())
        {
            const int ready = stream->wait(options.readPollMs);
            if (ready == 0 || ready == -EINTR)
                continue;
            const long got = ready < 0 ? ready : stream->read(buffer.data(), buffer.size());
            if (got == 0 || got == -EINTR)
                continue;
            if (got < 0)
            {
                failed.store(true); // the device is gone: nothing more will arrive
                break;
            }
            noteLoss((size_t) got);
            handOver(buffer.data(), (size_t) got, port);
        }
    }

    // The kernel drops what arrives while its buffer is full. When part of a chunk still fits, it
    // counts the rest in its status: the gap lies after what was read before this read and before
    // the end of what the kernel holds now, nothing that ends in that stretch is delivered, and
    // the message still in progress at its end is dropped (its two ends would otherwise join into
    // one that looks whole). The link's time-out then asks for the block again.
    // A chunk that meets an exactly full buffer is dropped whole by current kernels without being
    // counted, so that gap is not seen here and its message is delivered without those bytes. The
    // link catches it by the read block's length (the block never reaches it by its last packet,
    // so it is asked for again after the time-out) and, in full-speed mode, by its checksum
    // trailer.
    void noteLoss(size_t got)
    {
        size_t lost = 0;
        size_t waiting = 0;
        if (stream->overrun(lost, waiting) != 0 || lost == 0)
            return;
        if (! damaged)
            report(options, "MIDI input \"" + name + "\": " + juce::String((int64_t) lost)
                                + " bytes lost to an input overrun; the message they belonged to is dropped");
        damaged = true;
        damagedUntil = std::max(damagedUntil, received + got + waiting);
    }

    void handOver(const uint8_t* data, size_t size, MidiInputPort* port)
    {
        if (damaged)
        {
            const auto inside = (size_t) std::min<uint64_t>(size, damagedUntil - received);
            assembler.push(data, inside, [](const uint8_t*, int) {});
            received += inside;
            data += inside;
            size -= inside;
            if (received < damagedUntil)
                return;
            assembler.reset();
            damaged = false;
        }
        received += size;
        if (! delivering.load())
        {
            // Bytes that arrive while the port is stopped are drained and dropped, with any
            // message they were part of.
            assembler.reset();
            return;
        }
        assembler.push(data, size, [&](const uint8_t* bytes, int count) { deliverThrough(gate, callback, port, bytes, count); });
    }

    const std::unique_ptr<Stream> stream;
    InputCallback& callback;
    const Options options;
    const juce::String name;
    MidiStreamAssembler assembler;
    uint64_t received = 0;     // bytes read since the port opened
    bool damaged = false;      // bytes were lost at or before stream position damagedUntil
    uint64_t damagedUntil = 0;
    CallbackGate gate;
    std::atomic<bool> delivering { false };
    std::atomic<bool> quit { false };
    // The reading ended on an error: the device is gone.
    std::atomic<bool> failed { false };
};

class RawInputPort final : public MidiInputPort
{
public:
    RawInputPort(std::unique_ptr<Stream> s, InputCallback& callback, juce::String portName, juce::String portIdentifier,
                 const Options& options)
        : reader(std::make_shared<Reader>(std::move(s), callback, options, portName)),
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
        // A device that is gone may have an output whose close waits out its drain with the
        // device's lock held: the close of this input would wait for that lock.
        if (reader->failed.load())
            releaseElsewhere(std::move(reader));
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
    std::shared_ptr<Reader> reader;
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

    using Backend::openInput;
    using Backend::openOutput;
    using Backend::openPingOutput;

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback,
                                             juce::String& whyNot) override
    {
        Address address;
        std::unique_ptr<Stream> stream;
        if (callback == nullptr || ! parseIdentifier(identifier, address)
            || ! openStream(address, Direction::input, stream, whyNot))
            return nullptr;
        const auto name = nameOf(system, Direction::input, address);
        // Without the larger buffer the port still works, as it would with any other program, but a
        // read block may overrun it. Current kernels answer 0 even when they could not resize the
        // buffer, so there this line never shows; older ones report the failure.
        const int sized = stream->setBufferSize(inputBufferBytes);
        if (sized < 0)
            report(options, "MIDI input \"" + name + "\": its buffer stays at the kernel's own size (error "
                                + juce::String(sized) + "); a long reply may overrun it");
        return std::make_unique<RawInputPort>(std::move(stream), *callback, name, identifier, options);
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier, juce::String& whyNot) override
    {
        Address address;
        std::unique_ptr<Stream> stream;
        if (! parseIdentifier(identifier, address) || ! openStream(address, Direction::output, stream, whyNot))
            return nullptr;
        return std::make_unique<RawOutputPort>(std::move(stream), nameOf(system, Direction::output, address), options);
    }

    int getNumPingOutputs() override { return (int) listPorts(system, Direction::output).size(); }

    std::unique_ptr<PingOutput> openPingOutput(int index, juce::String& whyNot) override
    {
        const auto outputs = listPorts(system, Direction::output);
        if (index < 0 || index >= (int) outputs.size())
        {
            whyNot = couldNotOpen::gone;
            return nullptr;
        }
        const auto& port = outputs[(size_t) index];
        std::unique_ptr<Stream> stream;
        if (! openStream(port.address, Direction::output, stream, whyNot))
            return nullptr;
        return std::make_unique<RawPingOutput>(std::move(stream), port.name, options);
    }

private:
    bool openStream(const Address& address, Direction direction, std::unique_ptr<Stream>& stream, juce::String& whyNot)
    {
        const int result = system.open(address.card, address.device, address.subdevice, direction, stream);
        if (result == 0 && stream != nullptr)
            return true;
        stream.reset();
        whyNot = whyNotOpened(result < 0 ? result : -ENODEV);
        return false;
    }

    System& system;
    const Options options;
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<RawMidiBackend>(system, options);
}
}
