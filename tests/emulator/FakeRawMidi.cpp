/*
 * Simulates a raw MIDI layer for tests: devices are listed from a table, and each (address,
 * direction) gets a Port whose streams take the one fake mutex and share the `changed` condition
 * variable. Bytes written to an output wait in its buffer until the drainer thread moves them out
 * at the output model's rate and, outside the lock, hands them to the Wire of that output. The
 * wire feeds the endpoint's replies to the paired input as pieces with due times, and input calls
 * pull them into a size-limited buffer that drops what does not fit. Open, close and setBufferSize
 * take a per-device lock, so they run one at a time per card and device. Every stream must be
 * destroyed before the fake, whose destructor waits for them.
 */
#include "emulator/FakeRawMidi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace testmidi
{
using Clock = std::chrono::steady_clock;
using midiports::rawmidi::DeviceInfo;

// Held by unique_ptr in `ports`, so a FakeStream's reference to it stays valid as the map grows;
// unplugging marks a port gone but leaves it in the map.
struct FakeRawMidi::Port
{
    Address address;
    bool isOutput = false;
    bool open = false;
    // While set, open answers -EBUSY, as for a port another client already holds.
    bool heldElsewhere = false;
    // Set by unplugging its card: every stream call then answers -ENODEV, and the drain loop and
    // idleLocked skip the port.
    bool gone = false;
    std::vector<Call> calls;

    // Output: the kernel's buffer and what drained out of it.
    std::deque<uint8_t> buffer;
    // bufferBytes caps what write accepts; bytesPerSecond sets the drain rate, and zero or less
    // means the buffer never drains.
    OutputModel model;
    bool ownModel = false; // `model` is the port's own, not the fake's at each open
    // Fractional bytes earned at the drain rate since lastDrain; only whole bytes move. Example:
    // 3125 bytes/s, time scale 1, 1 ms elapsed gives 3.125, so 3 bytes move and 0.125 is carried.
    double credit = 0;
    Clock::time_point lastDrain;
    std::vector<uint8_t> drained;
    // SIZE_MAX means never; otherwise draining stops once `drained` reaches this many bytes, and
    // the card is unplugged.
    size_t unplugWhenDrained = SIZE_MAX;
    // High-water mark of the buffer's size, never lowered.
    size_t fullest = 0;
    int shortWrites = 0;
    int writesWhileGone = 0;
    int waitsWhileGone = 0;

    // Input: the pieces fed, each given out by one read once it has arrived in the kernel's buffer.
    struct Piece
    {
        std::vector<uint8_t> bytes;
        Clock::time_point due;
    };
    std::deque<Piece> arriving;
    std::deque<std::vector<uint8_t>> held; // in the kernel's buffer
    size_t heldBytes = 0;
    size_t inputBufferBytes = kernelInputBufferBytes;
    // Reset by each overrun() call and raised only when the buffer had some room left; `lost`
    // counts every dropped byte and is never reset.
    size_t xruns = 0; // lost since the count was last read
    size_t lost = 0;
    // The reader has bytes in hand: it read some and has not come back for more yet.
    bool consuming = false;

    // Counts pieces not yet due as well, so idleLocked waits for replies still in flight.
    bool inputPending() const { return ! arriving.empty() || ! held.empty(); }
};

// The programmer behind an output pair, its replies fed to the input.
struct FakeRawMidi::Wire : DriverWire
{
    // `index` is the output's position in the listing, handed on to the endpoint with each drained
    // chunk.
    Wire(FakeRawMidi& f, Endpoint* e, Address in, int index, uint32_t seed)
        : DriverWire(e, seed, f.realTimeBytes), fake(f), input(in), outputIndex(index)
    {
    }

    // The endpoint's replies go to the paired input; feedInput drops them while that input is
    // closed or gone.
    void feed(std::vector<uint8_t> piece, int delayMs) override { fake.feedInput(input, std::move(piece), delayMs); }

    FakeRawMidi& fake;
    const Address input;
    const int outputIndex;
};

// Every call locks fake.mutex and works on the shared Port, so the drainer thread and the wires
// see each change at once.
class FakeRawMidi::FakeStream final : public midiports::rawmidi::Stream
{
public:
    FakeStream(FakeRawMidi& f, Port& p) : fake(f), port(p) {}

    // An input call as the kernel answers it: refused for a device that is gone or an output,
    // otherwise 0 with what has arrived by now taken into the buffer.
    int beginInputCallLocked()
    {
        if (port.gone)
            return -ENODEV;
        if (port.isOutput)
            return -EINVAL;
        // Arrival is pulled in lazily: pieces whose due time has passed enter `held` only when an
        // input call or wait runs.
        fake.arriveLocked(port);
        return 0;
    }

    // Close takes the device lock like open and params, so an open of the same device waits until
    // the close is done.
    ~FakeStream() override
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        // The order is taken before a possible wait for the device lock, so it records when the
        // close was asked for.
        const auto order = ++fake.callsMade;
        fake.lockDeviceLocked(lock, port.address, "close");
        long result = 0;
        if (port.isOutput)
        {
            // The kernel's close drains the output first, with a limit of its own and with the
            // device's lock held; a device that is gone drains nothing, so its close waits the
            // whole limit.
            if (! fake.changed.wait_for(lock, fake.realMs(closeDrainLimitMs), [this] { return port.buffer.empty(); }))
                result = -ETIMEDOUT;
            // wait_for releases fake.mutex, so the drainer kept draining during the wait; whatever
            // is still buffered after the time-out is thrown away.
            port.buffer.clear();
        }
        else
        {
            // Pieces already arrived or still on the way are dropped, and because `open` becomes
            // false, feedInput ignores later ones.
            port.arriving.clear();
            port.held.clear();
            port.heldBytes = 0;
            port.consuming = false;
        }
        port.calls.push_back({ "close", result, std::this_thread::get_id(), order });
        port.open = false;
        // The fake's destructor waits for this count to reach zero.
        --fake.liveStreams;
        fake.unlockDeviceLocked(port.address);
    }

    // Never blocks: takes what fits and returns that count. Example: bufferBytes 4096 holding
    // 4000, a 200-byte write takes 96, returns 96 and counts one short write.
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
        // Restarting the drain clock on an empty buffer keeps idle time from earning credit that
        // would drain the new bytes in a burst.
        if (port.buffer.empty())
        {
            port.lastDrain = Clock::now();
            port.credit = 0;
        }
        port.buffer.insert(port.buffer.end(), data, data + taken);
        port.fullest = std::max(port.fullest, port.buffer.size());
        // Wakes the drain loop, which may be waiting with no time limit.
        fake.changed.notify_all();
        return (long) taken;
    }

    // Gives out at most one piece per call and never joins pieces. Example: a 10-byte piece read
    // with size 4 returns 4 and leaves 6 at the front for the next read.
    long read(uint8_t* buffer, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (const int refused = beginInputCallLocked())
            return refused;
        // A read that gets nothing means the reader is done with its bytes; one that gets some
        // marks it as still consuming, which keeps idleLocked false until it returns.
        port.consuming = false;
        if (port.held.empty() || size == 0)
        {
            fake.changed.notify_all();
            return 0;
        }
        port.consuming = true;
        auto& piece = port.held.front();
        const size_t given = std::min(size, piece.size());
        std::copy(piece.begin(), piece.begin() + (long) given, buffer);
        piece.erase(piece.begin(), piece.begin() + (long) given);
        port.heldBytes -= given;
        if (piece.empty())
            port.held.pop_front();
        fake.changed.notify_all();
        return (long) given;
    }

    // Returns 1 when an output has room or an input holds bytes, 0 at the time-out, and -ENODEV
    // once the device is gone.
    int wait(int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        // Coming back to wait shows the reader has handled what it read.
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
            if (! port.isOutput)
                fake.arriveLocked(port);
            const auto now = Clock::now();
            if (port.isOutput && port.buffer.size() < port.model.bufferBytes)
                return 1;
            if (! port.isOutput && ! port.held.empty())
                return 1;
            if (now >= deadline)
                return 0;
            // Sleeps no later than the next piece's due time, since an arrival comes with no
            // notify.
            auto until = deadline;
            if (! port.isOutput && ! port.arriving.empty())
                until = std::min(until, port.arriving.front().due);
            fake.changed.wait_until(lock, until);
        }
    }

    // Valid only on an output, where unsent bytes are thrown away; the call is logged as "drop".
    int discard() override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        const int result = port.gone ? -ENODEV : port.isOutput ? 0 : -EINVAL;
        if (result == 0)
            port.buffer.clear();
        port.calls.push_back({ "drop", result, std::this_thread::get_id(), ++fake.callsMade });
        fake.changed.notify_all();
        return result;
    }

    // Bytes still in the output buffer; inputs answer -EINVAL.
    long pending() override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (port.gone)
            return -ENODEV;
        return port.isOutput ? (long) port.buffer.size() : -EINVAL;
    }

    // Reports the drops counted since the last call and resets that count; `waiting` covers only
    // pieces that have arrived.
    int overrun(size_t& lost, size_t& waiting) override
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (const int refused = beginInputCallLocked())
            return refused;
        lost = port.xruns;
        port.xruns = 0;
        waiting = port.heldBytes;
        return 0;
    }

    // paramsResult injects a failure for a valid input; then sizes outside 32 bytes..1 MiB are
    // refused, as is a size below what is already held.
    int setBufferSize(size_t bytes) override
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        const auto order = ++fake.callsMade;
        fake.lockDeviceLocked(lock, port.address, "params");
        int result = port.gone ? -ENODEV : port.isOutput ? -EINVAL : fake.paramsResult;
        if (result == 0 && (bytes < 32 || bytes > 1024 * 1024))
            result = -EINVAL;
        if (result == 0 && bytes < port.heldBytes)
            result = -EBUSY;
        if (result == 0)
            port.inputBufferBytes = bytes;
        port.calls.push_back({ "params", result, std::this_thread::get_id(), order });
        fake.unlockDeviceLocked(port.address);
        return result;
    }

private:
    FakeRawMidi& fake;
    Port& port;
};

// The drainer thread starts at once and runs until the destructor sets `quitting`.
FakeRawMidi::FakeRawMidi() : drainer([this] { drainLoop(); }) {}

FakeRawMidi::~FakeRawMidi()
{
    {
        // A close that runs on a thread of its own still uses the fake: it outlives them all, as
        // the kernel outlives the tool's closes. A close never takes much longer than the drain limit.
        std::unique_lock<std::mutex> lock(mutex);
        // The limit is scaled time: six close drain limits plus ten real seconds, after which open
        // streams abort the test run.
        if (! changed.wait_for(lock, realMs(6 * closeDrainLimitMs) + std::chrono::seconds(10), [this] { return liveStreams == 0; }))
        {
            std::fprintf(stderr, "FakeRawMidi: %d streams still open when the fake goes\n", liveStreams);
            std::abort();
        }
        // Set under the lock and followed by a notify so the drain loop sees it whether it is
        // scanning or waiting.
        quitting = true;
        changed.notify_all();
    }
    drainer.join();
}

// Replaces any listing for the same card and device; ports are created for each subdevice index in
// both directions.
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

// Copied into a port at each open unless the port has its own model; ports already open keep
// theirs.
void FakeRawMidi::setOutputModel(const OutputModel& m)
{
    const std::lock_guard<std::mutex> lock(mutex);
    model = m;
}

// A per-port model survives later opens and default changes.
void FakeRawMidi::setOutputModel(Address output, const OutputModel& m)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& p = port(output, Direction::output);
    p.model = m;
    p.ownModel = true;
}

// Example: 0.1 makes a 2000 ms fake limit wait 200 real ms, and turns 3125 bytes/s into a real
// 31250 bytes/s.
void FakeRawMidi::setTimeScale(double realSecondsPerFakeSecond)
{
    const std::lock_guard<std::mutex> lock(mutex);
    timeScale = realSecondsPerFakeSecond;
}

// Error that setBufferSize answers for a port that is neither gone nor an output; 0 lets the
// checks run.
void FakeRawMidi::setParamsResult(int error)
{
    const std::lock_guard<std::mutex> lock(mutex);
    paramsResult = error;
}

// Truncates toward zero, so fake times that scale below 1 ms become 0.
std::chrono::milliseconds FakeRawMidi::realMs(int fakeMs) const
{
    return std::chrono::milliseconds((int64_t) (fakeMs * timeScale));
}

// Creates the port on first use; findPort is the variant that never creates one.
FakeRawMidi::Port& FakeRawMidi::port(Address a, Direction d)
{
    auto& slot = ports[keyOf(a, d)];
    if (slot == nullptr)
    {
        slot = std::make_unique<Port>();
        slot->address = a;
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
    unplugLocked(card);
}

void FakeRawMidi::unplugWhenDrained(Address output, size_t bytes)
{
    const std::lock_guard<std::mutex> lock(mutex);
    port(output, Direction::output).unplugWhenDrained = bytes;
}

// deviceTable is ordered by (card, device), so the lower_bound range covers every device of the
// card; its ports stay in the map, marked gone.
void FakeRawMidi::unplugLocked(int card)
{
    deviceTable.erase(deviceTable.lower_bound({ card, 0 }), deviceTable.lower_bound({ card + 1, 0 }));
    for (auto& [key, p] : ports)
        if (std::get<0>(key) == card)
            p->gone = true;
    changed.notify_all();
}

// The due time is real time, not scaled by timeScale.
void FakeRawMidi::feedInput(Address input, std::vector<uint8_t> piece, int delayMs)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& p = port(input, Direction::input);
    if (! p.open || p.gone || piece.empty())
        return;
    p.arriving.push_back({ std::move(piece), Clock::now() + std::chrono::milliseconds(delayMs) });
    arriveLocked(p);
    changed.notify_all();
}

// Moves due pieces in order and stops at the first one not due, even if a later one is. Example:
// buffer 4096 holding 4000, a 200-byte piece keeps 96 and adds 104 to xruns and lost; holding
// 4096, all 200 go to lost only.
void FakeRawMidi::arriveLocked(Port& p)
{
    const auto now = Clock::now();
    while (! p.arriving.empty() && p.arriving.front().due <= now)
    {
        auto bytes = std::move(p.arriving.front().bytes);
        p.arriving.pop_front();
        // The kernel keeps what fits and drops the rest, telling only its count; a chunk that meets
        // an exactly full buffer it drops whole without counting it at all.
        const size_t room = p.inputBufferBytes - std::min(p.inputBufferBytes, p.heldBytes);
        const size_t fits = std::min(bytes.size(), room);
        if (room > 0)
            p.xruns += bytes.size() - fits;
        p.lost += bytes.size() - fits;
        bytes.resize(fits);
        if (fits > 0)
        {
            p.heldBytes += fits;
            p.held.push_back(std::move(bytes));
        }
    }
}

// An unknown port yields a default-built value (empty, zero) instead of being created.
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

std::vector<FakeRawMidi::Call> FakeRawMidi::calls(Address address, Direction direction) const
{
    return inspect(address, direction, [](const Port& p) { return p.calls; });
}

// Calls that found their device locked and had to wait, with the order counter at the time they
// began waiting.
std::vector<FakeRawMidi::Call> FakeRawMidi::waitsForDevice(int card, int device) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = deviceWaits.find({ card, device });
    return found == deviceWaits.end() ? std::vector<Call> {} : found->second;
}

// The flag is per card and device, not per subdevice, so calls on any subdevice of a device run
// one at a time; the mutex is released while waiting.
void FakeRawMidi::lockDeviceLocked(std::unique_lock<std::mutex>& lock, Address a, const char* call)
{
    auto& locked = deviceLocked[{ a.card, a.device }];
    if (locked)
    {
        deviceWaits[{ a.card, a.device }].push_back({ call, 0, std::this_thread::get_id(), callsMade });
        changed.wait(lock, [&] { return ! deviceLocked[{ a.card, a.device }]; });
    }
    deviceLocked[{ a.card, a.device }] = true;
}

void FakeRawMidi::unlockDeviceLocked(Address a)
{
    deviceLocked[{ a.card, a.device }] = false;
    changed.notify_all();
}

size_t FakeRawMidi::inputBuffer(Address input) const
{
    return inspect(input, Direction::input, [](const Port& p) { return p.inputBufferBytes; });
}

size_t FakeRawMidi::lostBytes(Address input) const
{
    return inspect(input, Direction::input, [](const Port& p) { return p.lost; });
}

// A null endpoint removes the wire. The index counts outputs whose key sorts before this one among
// ports existing now. Example: with outputs (0,0,0) and (0,0,1), wiring (0,0,1) gives index 1.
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

// Busy while drained bytes are being handed out, while an output that can drain holds bytes, or
// while an open input has bytes on the way, held or in the reader's hands.
bool FakeRawMidi::idleLocked() const
{
    if (drainsInProgress > 0)
        return false;
    // An output that never drains is idle with whatever it holds.
    for (const auto& [key, p] : ports)
        if (! p->gone
            && ((! p->buffer.empty() && p->model.bytesPerSecond > 0) || (p->open && (p->inputPending() || p->consuming))))
            return false;
    return true;
}

// The time-out is in real milliseconds, not scaled.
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
        // When the next byte is due on some output; none for outputs that never drain.
        std::chrono::duration<double> nextByte = std::chrono::hours(1);
        bool draining = false;
        const auto now = Clock::now();
        for (auto& [key, p] : ports)
        {
            // Scaled by timeScale, so a slower clock drains fewer real bytes per second.
            const double rate = p->model.bytesPerSecond / timeScale;
            if (! p->isOutput || p->buffer.empty() || p->gone || rate <= 0)
                continue;
            p->credit += std::chrono::duration<double>(now - p->lastDrain).count() * rate;
            p->lastDrain = now;
            // Moves only whole bytes, and no more than the unplug threshold allows; with SIZE_MAX
            // the subtraction does not wrap.
            const auto count = std::min({ p->buffer.size(), (size_t) p->credit, p->unplugWhenDrained - p->drained.size() });
            p->credit -= (double) count;
            // Time until the next whole byte is due. Example: credit 0.4 at 1000 bytes/s gives 0.6
            // ms.
            if (count < p->buffer.size())
            {
                draining = true;
                nextByte = std::min(nextByte, std::chrono::duration<double>((1.0 - p->credit) / rate));
            }
            if (count == 0)
                continue;
            std::vector<uint8_t> bytes(p->buffer.begin(), p->buffer.begin() + (long) count);
            p->buffer.erase(p->buffer.begin(), p->buffer.begin() + (long) count);
            p->drained.insert(p->drained.end(), bytes.begin(), bytes.end());
            // The unplug comes after the bytes are taken, so the chunk that reached the threshold
            // is still delivered.
            if (p->drained.size() >= p->unplugWhenDrained)
                unplugLocked(std::get<0>(key));
            const auto wired = wires.find(key);
            if (wired != wires.end())
                toDeliver.emplace_back(wired->second.get(), std::move(bytes));
        }
        // Delivery runs without the lock because the endpoint's replies come back through
        // feedInput, which takes it; drainsInProgress keeps idleLocked false meanwhile.
        if (! toDeliver.empty())
        {
            ++drainsInProgress;
            lock.unlock();
            for (auto& [w, bytes] : toDeliver)
                w->drained(w->outputIndex, bytes);
            lock.lock();
            --drainsInProgress;
            // The senders may have written while the lock was free: look again before waiting.
            changed.notify_all();
            continue;
        }
        changed.notify_all();
        // The wait is at least 200 µs, so a tiny next-byte time does not spin.
        if (draining)
            changed.wait_for(lock, std::max(std::chrono::duration_cast<std::chrono::microseconds>(nextByte),
                                            std::chrono::microseconds(200)));
        else
            changed.wait(lock);
    }
}

// The table is sorted by card, so comparing with the last entry found removes duplicates.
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

// False as well for a device that has no subdevices in that direction.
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

// Answers -ENOENT for an unknown or unplugged port and -EBUSY when already open or held elsewhere;
// the Unlock guard releases the device lock on every return.
int FakeRawMidi::open(int card, int device, int subdevice, Direction direction,
                      std::unique_ptr<midiports::rawmidi::Stream>& stream)
{
    std::unique_lock<std::mutex> lock(mutex);
    auto* p = const_cast<Port*>(findPort({ card, device, subdevice }, direction));
    if (p == nullptr || p->gone)
        return -ENOENT;
    ++callsMade;
    lockDeviceLocked(lock, p->address, "open");
    struct Unlock
    {
        FakeRawMidi& fake;
        Address address;
        ~Unlock() { fake.unlockDeviceLocked(address); }
    } unlock { *this, p->address };
    // The device lock wait released the mutex, so the card may have been unplugged meanwhile.
    if (p->gone)
        return -ENOENT;
    if (p->open || p->heldElsewhere)
        return -EBUSY;
    p->open = true;
    if (! p->ownModel)
        p->model = model;
    // Each open starts from the default input buffer size, whatever setBufferSize chose before.
    if (! p->isOutput)
        p->inputBufferBytes = kernelInputBufferBytes; // the kernel's size at every open
    ++liveStreams;
    stream = std::make_unique<FakeStream>(*this, *p);
    return 0;
}
}
