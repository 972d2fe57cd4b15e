#include "emulator/FakeRawMidi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace testmidi
{
using Clock = std::chrono::steady_clock;
using midiports::rawmidi::DeviceInfo;

struct FakeRawMidi::Port
{
    bool isOutput = false;
    bool open = false;
    bool heldElsewhere = false;
    bool gone = false;

    // Output: the kernel's buffer and what drained out of it.
    std::deque<uint8_t> buffer;
    OutputModel model;
    double credit = 0;
    Clock::time_point lastDrain;
    std::vector<uint8_t> drained;
    size_t fullest = 0;
    int shortWrites = 0;
    int writesWhileGone = 0;
    int waitsWhileGone = 0;

    // Input: the pieces fed, each given out by one read.
    struct Piece
    {
        std::vector<uint8_t> bytes;
        Clock::time_point due;
    };
    std::deque<Piece> pieces;
    // The reader has bytes in hand: it read some and has not come back for more yet.
    bool consuming = false;
};

// The programmer behind an output pair, its replies fed to the input.
struct FakeRawMidi::Wire : DriverWire
{
    Wire(FakeRawMidi& f, Endpoint* e, Address in, int index, uint32_t seed)
        : DriverWire(e, seed, f.realTimeBytes), fake(f), input(in), outputIndex(index)
    {
    }

    void feed(std::vector<uint8_t> piece, int delayMs) override { fake.feedInput(input, std::move(piece), delayMs); }

    FakeRawMidi& fake;
    const Address input;
    const int outputIndex;
};

class FakeRawMidi::FakeStream final : public midiports::rawmidi::Stream
{
public:
    FakeStream(FakeRawMidi& f, Port& p) : fake(f), port(p) {}

    ~FakeStream() override
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        if (port.isOutput)
        {
            // The kernel's close drains the output first (with a limit of its own).
            fake.changed.wait_for(lock, std::chrono::seconds(10), [this] { return port.buffer.empty() || port.gone; });
            port.buffer.clear();
        }
        else
        {
            port.pieces.clear();
            port.consuming = false;
        }
        port.open = false;
        fake.changed.notify_all();
    }

    long write(const uint8_t* data, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (port.gone)
        {
            ++port.writesWhileGone;
            return -ENODEV;
        }
        if (! port.isOutput)
            return -EINVAL;
        const size_t room = port.model.bufferBytes - port.buffer.size();
        const size_t taken = std::min(room, size);
        if (taken < size)
            ++port.shortWrites;
        if (port.buffer.empty())
        {
            port.lastDrain = Clock::now();
            port.credit = 0;
        }
        port.buffer.insert(port.buffer.end(), data, data + taken);
        port.fullest = std::max(port.fullest, port.buffer.size());
        fake.changed.notify_all();
        return (long) taken;
    }

    long read(uint8_t* buffer, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (port.gone)
            return -ENODEV;
        if (port.isOutput)
            return -EINVAL;
        port.consuming = false;
        if (port.pieces.empty() || port.pieces.front().due > Clock::now() || size == 0)
        {
            fake.changed.notify_all();
            return 0;
        }
        port.consuming = true;
        auto& piece = port.pieces.front().bytes;
        const size_t given = std::min(size, piece.size());
        std::copy(piece.begin(), piece.begin() + (long) given, buffer);
        piece.erase(piece.begin(), piece.begin() + (long) given);
        if (piece.empty())
            port.pieces.pop_front();
        fake.changed.notify_all();
        return (long) given;
    }

    int wait(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        if (port.consuming)
        {
            port.consuming = false;
            fake.changed.notify_all();
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (port.gone)
            {
                ++port.waitsWhileGone;
                return -ENODEV;
            }
            const auto now = Clock::now();
            if (port.isOutput && port.buffer.size() < port.model.bufferBytes)
                return 1;
            if (! port.isOutput && ! port.pieces.empty() && port.pieces.front().due <= now)
                return 1;
            if (now >= deadline)
                return 0;
            auto until = deadline;
            if (! port.isOutput && ! port.pieces.empty())
                until = std::min(until, port.pieces.front().due);
            fake.changed.wait_until(lock, until);
        }
    }

    void discard() override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        port.buffer.clear();
        fake.changed.notify_all();
    }

private:
    FakeRawMidi& fake;
    Port& port;
};

FakeRawMidi::FakeRawMidi() : drainer([this] { drainLoop(); }) {}

FakeRawMidi::~FakeRawMidi()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
        changed.notify_all();
    }
    drainer.join();
}

void FakeRawMidi::addDevice(int card, int device, const std::string& name, const std::vector<std::string>& outputSubdevices,
                            const std::vector<std::string>& inputSubdevices)
{
    const std::lock_guard<std::mutex> lock(mutex);
    deviceTable[{ card, device }] = { name, outputSubdevices, inputSubdevices };
    for (size_t s = 0; s < outputSubdevices.size(); ++s)
        port({ card, device, (int) s }, Direction::output);
    for (size_t s = 0; s < inputSubdevices.size(); ++s)
        port({ card, device, (int) s }, Direction::input);
}

void FakeRawMidi::setOutputModel(const OutputModel& m)
{
    const std::lock_guard<std::mutex> lock(mutex);
    model = m;
}

FakeRawMidi::Port& FakeRawMidi::port(Address a, Direction d)
{
    auto& slot = ports[keyOf(a, d)];
    if (slot == nullptr)
    {
        slot = std::make_unique<Port>();
        slot->isOutput = d == Direction::output;
    }
    return *slot;
}

const FakeRawMidi::Port* FakeRawMidi::findPort(Address a, Direction d) const
{
    const auto found = ports.find(keyOf(a, d));
    return found == ports.end() ? nullptr : found->second.get();
}

void FakeRawMidi::setHeldElsewhere(Address address, Direction direction, bool held)
{
    const std::lock_guard<std::mutex> lock(mutex);
    port(address, direction).heldElsewhere = held;
}

void FakeRawMidi::unplug(int card)
{
    const std::lock_guard<std::mutex> lock(mutex);
    deviceTable.erase(deviceTable.lower_bound({ card, 0 }), deviceTable.lower_bound({ card + 1, 0 }));
    for (auto& [key, p] : ports)
        if (std::get<0>(key) == card)
            p->gone = true;
    changed.notify_all();
}

void FakeRawMidi::feedInput(Address input, std::vector<uint8_t> piece, int delayMs)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& p = port(input, Direction::input);
    if (! p.open || p.gone || piece.empty())
        return;
    p.pieces.push_back({ std::move(piece), Clock::now() + std::chrono::milliseconds(delayMs) });
    changed.notify_all();
}

template <typename Read>
auto FakeRawMidi::inspect(Address a, Direction d, Read read) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto* p = findPort(a, d);
    return p == nullptr ? decltype(read(*p)) {} : read(*p);
}

std::vector<uint8_t> FakeRawMidi::drainedFrom(Address output) const
{
    return inspect(output, Direction::output, [](const Port& p) { return p.drained; });
}

size_t FakeRawMidi::fullestBuffer(Address output) const
{
    return inspect(output, Direction::output, [](const Port& p) { return p.fullest; });
}

int FakeRawMidi::shortWrites(Address output) const
{
    return inspect(output, Direction::output, [](const Port& p) { return p.shortWrites; });
}

size_t FakeRawMidi::buffered(Address output) const
{
    return inspect(output, Direction::output, [](const Port& p) { return p.buffer.size(); });
}

int FakeRawMidi::writesWhileGone(Address output) const
{
    return inspect(output, Direction::output, [](const Port& p) { return p.writesWhileGone; });
}

int FakeRawMidi::waitsWhileGone(Address address, Direction direction) const
{
    return inspect(address, direction, [](const Port& p) { return p.waitsWhileGone; });
}

void FakeRawMidi::wire(Address output, Endpoint* endpoint, Address input, uint32_t seed)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = keyOf(output, Direction::output);
    if (endpoint == nullptr)
    {
        wires.erase(key);
        return;
    }
    // The endpoint learns which output of the listing a message came through.
    int index = 0;
    for (const auto& [k, p] : ports)
        if (std::get<3>(k) == (int) Direction::output && k < key)
            ++index;
    wires[key] = std::make_unique<Wire>(*this, endpoint, input, index, seed);
}

int FakeRawMidi::realTimeBytesSent() const
{
    return realTimeBytes.load();
}

bool FakeRawMidi::idleLocked() const
{
    if (drainsInProgress > 0)
        return false;
    for (const auto& [key, p] : ports)
        if (! p->gone && (! p->buffer.empty() || (p->open && (! p->pieces.empty() || p->consuming))))
            return false;
    return true;
}

bool FakeRawMidi::waitUntilIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return idleLocked(); });
}

void FakeRawMidi::drainLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (! quitting)
    {
        // What drained in this step, per output, handed on outside the lock.
        std::vector<std::pair<Wire*, std::vector<uint8_t>>> toDeliver;
        bool busy = false;
        const auto now = Clock::now();
        for (auto& [key, p] : ports)
        {
            if (! p->isOutput || p->buffer.empty() || p->gone)
                continue;
            busy = true;
            p->credit += std::chrono::duration<double>(now - p->lastDrain).count() * p->model.bytesPerSecond;
            p->lastDrain = now;
            const auto count = std::min(p->buffer.size(), (size_t) p->credit);
            if (count == 0)
                continue;
            p->credit -= (double) count;
            std::vector<uint8_t> bytes(p->buffer.begin(), p->buffer.begin() + (long) count);
            p->buffer.erase(p->buffer.begin(), p->buffer.begin() + (long) count);
            p->drained.insert(p->drained.end(), bytes.begin(), bytes.end());
            const auto wired = wires.find(key);
            if (wired != wires.end())
                toDeliver.emplace_back(wired->second.get(), std::move(bytes));
        }
        if (! toDeliver.empty())
        {
            ++drainsInProgress;
            lock.unlock();
            for (auto& [w, bytes] : toDeliver)
                w->drained(w->outputIndex, bytes);
            lock.lock();
            --drainsInProgress;
        }
        changed.notify_all();
        if (busy)
            changed.wait_for(lock, std::chrono::microseconds(200));
        else
            changed.wait(lock);
    }
}

std::vector<int> FakeRawMidi::cards()
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> found;
    for (const auto& [cardAndDevice, device] : deviceTable)
        if (found.empty() || found.back() != cardAndDevice.first)
            found.push_back(cardAndDevice.first);
    return found;
}

std::vector<int> FakeRawMidi::devices(int card)
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> found;
    for (const auto& [cardAndDevice, device] : deviceTable)
        if (cardAndDevice.first == card)
            found.push_back(cardAndDevice.second);
    return found;
}

bool FakeRawMidi::deviceInfo(int card, int device, Direction direction, DeviceInfo& info)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = deviceTable.find({ card, device });
    if (found == deviceTable.end())
        return false;
    const auto& names = direction == Direction::output ? found->second.outputs : found->second.inputs;
    if (names.empty())
        return false;
    info.name = found->second.name;
    info.subdeviceNames = names;
    return true;
}

int FakeRawMidi::open(int card, int device, int subdevice, Direction direction,
                      std::unique_ptr<midiports::rawmidi::Stream>& stream)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto* p = const_cast<Port*>(findPort({ card, device, subdevice }, direction));
    if (p == nullptr || p->gone)
        return -ENOENT;
    if (p->open || p->heldElsewhere)
        return -EBUSY;
    p->open = true;
    p->model = model;
    stream = std::make_unique<FakeStream>(*this, *p);
    return 0;
}
}
