/*
 * Emulates the Windows multimedia MIDI calls for tests, with a table of devices (index 0 is the
 * mapper, the rest numbered in the order they were added), open handles keyed by handle number,
 * and prepared headers kept in a map with their queued and done state. A driver thread drains the
 * queued output buffers at each device's modelled rate, parses the bytes fed to inputs into
 * short-message and buffer-returned callbacks, hands buffers back after a delay, and delivers
 * callbacks that arrive after a close. Calls from the code under test take the fake's mutex.
 * Callbacks run while callbackMutex is held but not the fake's mutex, with insideCallback set, so
 * any call a callback makes back into the fake is recorded in refused and fails. Bytes drained
 * from a wired output go to its endpoint outside both locks, and the endpoint's replies come back
 * through feedInput. The waitUntil methods block on the changed condition until the fake reaches a
 * given quiet state.
 */
#include "emulator/FakeWinmm.h"

#include "emulator/AllocationWatch.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace testmidi
{
namespace result = midiports::winmm::result;

namespace
{
// Set on the thread that is inside a callback of the fake.
thread_local bool insideCallback = false;

// How many bytes a short message holds, by its status; 0 for what a driver does not report as one.
int shortLength(uint8_t status)
{
    // Data bytes (below 0x80) give 0. For channel messages, program change (0xCn) and channel
    // pressure (0xDn) both satisfy (status & 0xE0) == 0xC0 and take 2 bytes; the rest take 3. For
    // example, 0x90 & 0xE0 is 0x80, giving 3, and 0xD5 & 0xE0 is 0xC0, giving 2.
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;
    // System common and real-time statuses: 0xF1 and 0xF3 carry one data byte, 0xF2 carries two,
    // and 0xF6 and every status from 0xF8 up stand alone. 0xF0, 0xF7, 0xF4 and 0xF5 give 0, so
    // they are never packed as a short message.
    switch (status)
    {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF6:
            return 1;
        default:
            return status >= 0xF8 ? 1 : 0;
    }
}

// szPname holds 31 UTF-16 units and a terminating zero.
std::u16string deviceName(const std::string& name)
{
    // The name is converted from UTF-8 to UTF-16 through JUCE, and the length is counted in UTF-16
    // units, not in characters.
    const auto text = juce::String::fromUTF8(name.c_str());
    std::u16string units(reinterpret_cast<const char16_t*>(text.toUTF16().getAddress()));
    if (units.size() > 31)
        units.resize(31);
    return units;
}
}

// One entry per added device. Its index in devices is the id the test uses. Entries are never
// removed, so an id stays valid after an unplug.
struct FakeWinmm::Device
{
    bool isOutput = false;
    std::string name;
    bool mapper = false; // opened by its own number, never listed
    // Cleared by unplug. The device leaves the listing and its index numbers, but it keeps its
    // entry and any open handle.
    bool present = true;
    bool held = false;
    bool capsFails = false;
    Handle handle = 0; // open, or 0

    // Inputs carry a default model, which nothing reads for them.
    OutputModel model;
    // Bytes drained since the model was last set, compared against stallAfterBytes. setOutputModel
    // zeroes it.
    long drainedUnderModel = 0;
    // Every byte that left the output, in order: long buffers as they drain, and short messages at
    // once.
    std::vector<uint8_t> drained;
    std::vector<size_t> longSizes;
    std::vector<uint32_t> shorts;
    int waits = 0;
    int resets = 0;
    int callsInside = 0;
    // A bitmask of the HangingCall values that hangIf holds for this device; hanging counts the
    // calls held right now.
    unsigned hangingCalls = 0;
    int hanging = 0;

    struct Piece
    {
        std::vector<uint8_t> bytes;
        // Index of the next byte to take, so a piece that stopped for want of a buffer resumes at
        // the same byte.
        size_t at = 0;
        Clock::time_point due;
        bool isShortMessage = false; // reported as it is, not taken byte by byte
        uint32_t packed = 0;
    };
    // Only the front piece is looked at, so a later piece with an earlier due time still waits
    // behind it.
    std::deque<Piece> pieces;
    // Parser state carried between pieces: whether a System Exclusive message is open, and the
    // short message being gathered (have of need bytes).
    bool inSysEx = false;
    uint8_t message[3] {};
    int have = 0;
    int need = 0;
    int returned = 0;

    // An output that drains nothing now.
    bool stalled() const
    {
        // A negative stallAfterBytes means no limit. With stallAfterBytes 100 and 100 bytes
        // drained, the output is stalled and stays so until setOutputModel.
        return model.bytesPerSecond <= 0 || (model.stallAfterBytes >= 0 && drainedUnderModel >= model.stallAfterBytes);
    }

    // Pending pieces and the parse state go, but the counts the tests read stay.
    void forgetInput()
    {
        pieces.clear();
        inSysEx = false;
        have = need = 0;
    }
};

// One per open handle, owned by handles. It holds the buffers that handle's caller gave the
// driver.
struct FakeWinmm::Open
{
    int device = -1;
    bool isOutput = false;
    // Set for inputs only; the target of their callbacks, and of late callbacks after a close.
    InputEvents* events = nullptr;
    bool started = false;
    // Buffers given to the driver, in order. The front one is being drained (output) or filled
    // (input).
    std::deque<Header*> queue;
    // Taken off the queue by a reset or stop, still the driver's until handed back.
    struct Returning
    {
        Header* header = nullptr;
        uint32_t recorded = 0;
        Clock::time_point due;
    };
    // Entries are taken from the front once their due time has passed, by handBackDue.
    std::deque<Returning> returning;
    // Output: how far the front buffer has drained.
    size_t sentOfFront = 0;
    // Bytes earned at the model's rate and not spent yet. Whole bytes are sent and the fraction is
    // kept for the next pass.
    double credit = 0;
    Clock::time_point lastDrain;
    // The output's auto-reset event for outWait, set whenever a buffer comes back.
    bool signaled = false;
    // Input: bytes written into the front buffer.
    uint32_t filled = 0;
};

// The programmer behind an output and an input, its replies fed to the input.
struct FakeWinmm::Wire : DriverWire
{
    // DriverWire gets the endpoint, the seed and the fake's atomic count of real-time bytes; input
    // is the id of the device the replies go to.
    Wire(FakeWinmm& f, Endpoint* e, int in, uint32_t seed) : DriverWire(e, seed, f.realTimeBytes), fake(f), input(in) {}

    // Replies go through feedInput, so they are dropped unless that input is open, started and
    // present.
    void feed(std::vector<uint8_t> piece, int delayMs) override { fake.feedInput(input, std::move(piece), delayMs); }

    FakeWinmm& fake;
    const int input;
};

// The callback's critical section and event: std::mutex stands in for the one, a flag for the
// other. Waiting on the event inside a callback is recorded and refused.
//
// The fake also watches what the event tells of the thread that waits on it: set from inside a
// callback, it has something to deal with; when that thread comes back to wait with the event not
// set again, it has dealt with everything the callbacks handed over (the backend queues a buffer
// again before it delivers the bytes it held, so the queued buffers alone do not tell).
class FakeWinmm::Signal : public midiports::winmm::CallbackSignal
{
public:
    // The book is shared, so a signal can outlive the fake and still find out, under book->mutex,
    // that it is gone.
    explicit Signal(std::shared_ptr<SignalBook> b) : book(std::move(b)) {}
    // Settles on destruction, so a destroyed event does not stay counted in busySignals and block
    // waitUntilIdle.
    ~Signal() override
    {
        withFake([this](FakeWinmm& fake) { fake.signalSettled(*this); });
    }

    void lock() override { section.lock(); }
    void unlock() override { section.unlock(); }

    void set() override
    {
        {
            const std::lock_guard<std::mutex> lock(eventMutex);
            isSet = true;
            event.notify_all();
        }
        // Still inside the callback, so the fake is not idle before this counts.
        if (insideCallback)
            withFake([this](FakeWinmm& fake) { fake.signalBusy(*this); });
    }

    // A wait inside a callback is only recorded. Otherwise the thread counts as settled when the
    // event is clear at the moment it returns to wait. Example: a callback sets the event, then
    // the waiter arrives with isSet true, so it stays busy, waits, and clears the flag; on its
    // next wait the flag is clear and it settles.
    void wait(int timeoutMs) override
    {
        bool refused = false;
        withFake([&](FakeWinmm& fake) {
            refused = fake.refusedInCallback("WaitForSingleObject");
            if (! refused)
                fake.signalSettledUnlessSet(*this);
        });
        if (refused)
            return;
        std::unique_lock<std::mutex> lock(eventMutex);
        event.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [this] { return isSet; });
        // An auto-reset event: whether the wait saw the set or timed out, the next wait starts
        // clear.
        isSet = false;
    }

    bool isSetNow()
    {
        const std::lock_guard<std::mutex> lock(eventMutex);
        return isSet;
    }

    // Guarded by the fake's lock.
    bool busy = false;

private:
    // The fake, unless it is gone already: a port's thread that ended after the fake may destroy
    // its event then.
    template <typename Use>
    void withFake(Use&& use)
    {
        // Holding book->mutex while the fake is used means the fake's destructor, which clears
        // book->fake under the same mutex, waits for any use in progress.
        const std::lock_guard<std::mutex> lock(book->mutex);
        if (book->fake != nullptr)
            use(*book->fake);
    }

    const std::shared_ptr<SignalBook> book;
    std::mutex section;
    std::mutex eventMutex;
    std::condition_variable event;
    bool isSet = false;
};

// Inside a callback: nothing here allocates.
void FakeWinmm::signalBusy(Signal& signal)
{
    // The busy flag makes repeated sets before the thread settles count only once.
    const std::lock_guard<std::mutex> lock(mutex);
    if (! signal.busy)
    {
        signal.busy = true;
        ++busySignals;
    }
}

void FakeWinmm::signalSettled(Signal& signal)
{
    const std::lock_guard<std::mutex> lock(mutex);
    settleLocked(signal);
}

// The thread comes back to wait: with the event not set again, it dealt with everything.
void FakeWinmm::signalSettledUnlessSet(Signal& signal)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (! signal.isSetNow())
        settleLocked(signal);
}

// Notifying lets waitUntilIdle re-check once the last busy signal settles.
void FakeWinmm::settleLocked(Signal& signal)
{
    if (signal.busy)
    {
        signal.busy = false;
        --busySignals;
        changedLocked();
    }
}

// The mapper goes in first so it is always index 0, where listed finds it by mapperNumber. The
// driver thread starts only after the table holds it.
FakeWinmm::FakeWinmm(DriverModel model) : driverModel(model)
{
    auto midiMapper = std::make_unique<Device>();
    midiMapper->isOutput = true;
    midiMapper->mapper = true;
    midiMapper->name = "Microsoft MIDI Mapper";
    devices.push_back(std::move(midiMapper));
    driver = std::thread([this] { driverLoop(); });
}

// Signals are cut off first, so events destroyed later do not reach the fake. Then quitting wakes
// the driver thread and every call held in hangIf or midiOutLongMsg. The destructor waits until
// blockedCalls is zero, so no such call still touches members, and then joins the driver.
FakeWinmm::~FakeWinmm()
{
    {
        const std::lock_guard<std::mutex> lock(signalBook->mutex);
        signalBook->fake = nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        quitting = true;
        changedLocked();
        changed.wait(lock, [this] { return blockedCalls == 0; });
    }
    driver.join();
}

// Read when a buffer is handed back, an input closes, or an input stop meets an unplugged device,
// so a change affects the next such event only.
void FakeWinmm::setDriverModel(DriverModel model)
{
    const std::lock_guard<std::mutex> lock(mutex);
    driverModel = model;
}

// --- Set-up and faults ---------------------------------------------------------------------------

int FakeWinmm::addOutput(const std::string& name)
{
    return addOutput(name, OutputModel {});
}

int FakeWinmm::addOutput(const std::string& name, OutputModel model)
{
    return add(true, name, model);
}

int FakeWinmm::addInput(const std::string& name)
{
    return add(false, name, OutputModel {});
}

// Returns the new device's index as its id. Because the mapper holds index 0, the first added
// device gets id 1.
int FakeWinmm::add(bool output, const std::string& name, OutputModel model)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto d = std::make_unique<Device>();
    d->isOutput = output;
    d->name = name;
    d->model = model;
    devices.push_back(std::move(d));
    return (int) devices.size() - 1;
}

// Zeroing drainedUnderModel makes a stallAfterBytes limit count from now. The notify wakes a
// driver that was waiting on a stalled output.
void FakeWinmm::setOutputModel(int output, OutputModel model)
{
    const std::lock_guard<std::mutex> lock(mutex);
    device(output).model = model;
    device(output).drainedUnderModel = 0;
    changedLocked();
}

void FakeWinmm::setHeldElsewhere(int id, bool held)
{
    const std::lock_guard<std::mutex> lock(mutex);
    device(id).held = held;
}

void FakeWinmm::setNameQueryFails(int id, bool fails)
{
    const std::lock_guard<std::mutex> lock(mutex);
    device(id).capsFails = fails;
}

// The handle stays open, and queued output buffers stay where they are; the driver hands back
// buffers that were already returning, but drains and reads no more for this device.
void FakeWinmm::unplug(int id)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& d = device(id);
    d.present = false;
    d.forgetInput();
    changedLocked();
}

// Pieces go nowhere while the device is unplugged, not open, or not started, and empty pieces are
// ignored. A piece fed before midiInStart is lost.
void FakeWinmm::feedInput(int input, std::vector<uint8_t> piece, int delayMs)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& d = device(input);
    const auto* o = d.handle != 0 ? handles.at(d.handle).get() : nullptr;
    if (! d.present || o == nullptr || ! o->started || piece.empty())
        return;
    d.pieces.push_back({ std::move(piece), 0, Clock::now() + std::chrono::milliseconds(delayMs) });
    changedLocked();
}

// Delivered to the shortMessage callback with packed as it stands, not parsed byte by byte.
void FakeWinmm::feedShortMessage(int input, uint32_t packed, int delayMs)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto& d = device(input);
    const auto* o = d.handle != 0 ? handles.at(d.handle).get() : nullptr;
    if (! d.present || o == nullptr || ! o->started)
        return;
    Device::Piece piece;
    piece.due = Clock::now() + std::chrono::milliseconds(delayMs);
    piece.isShortMessage = true;
    piece.packed = packed;
    d.pieces.push_back(std::move(piece));
    changedLocked();
}

void FakeWinmm::setHangingCalls(int id, unsigned calls)
{
    const std::lock_guard<std::mutex> lock(mutex);
    device(id).hangingCalls = calls;
}

// An unknown handle, or a call not in the device's mask, returns at once. Otherwise the call
// blocks for up to hangMs, until releaseBlockedCalls or the destructor.
void FakeWinmm::hangIf(Handle handle, HangingCall call)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto found = handles.find(handle);
    if (found == handles.end())
        return;
    const int id = found->second->device;
    if ((device(id).hangingCalls & call) == 0)
        return;
    // Without the fake's lock, as a driver's own wait would be.
    ++device(id).hanging;
    ++blockedCalls;
    // Only a release made after this call began frees it.
    const auto epoch = releases;
    changed.wait_for(lock, std::chrono::milliseconds(hangMs), [&] { return quitting || releases != epoch; });
    --device(id).hanging;
    --blockedCalls;
    changedLocked();
}

// Frees every call held now in hangIf or midiOutLongMsg. Calls made later hang again while their
// mask bits stay set.
void FakeWinmm::releaseBlockedCalls()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++releases;
    changedLocked();
}

// Overwrites every buffer the driver holds, both queued and returning. The drain reads header
// memory as it goes, so the bytes of the front buffer not yet sent will drain as the written
// value.
void FakeWinmm::scribbleOnHeldBuffers(int id)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto& d = device(id);
    if (d.handle == 0)
        return;
    const auto& o = *handles.at(d.handle);
    for (auto* header : o.queue)
        std::memset(header->data, 0x5A, header->length);
    for (const auto& r : o.returning)
        std::memset(r.header->data, 0x5A, r.header->length);
}

// Wires are keyed by output id, and a second wire replaces the first.
void FakeWinmm::wire(int output, Endpoint* endpoint, int input, uint32_t seed)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (endpoint == nullptr)
        wires.erase(output);
    else
        wires[output] = std::make_unique<Wire>(*this, endpoint, input, seed);
}

int FakeWinmm::realTimeBytesSent() const
{
    return realTimeBytes.load();
}

// Returns false on timeout. Unlike waitUntilDriverIdle, it also requires that every callback
// signal has settled.
bool FakeWinmm::waitUntilIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return idleLocked() && busySignals == 0; });
}

bool FakeWinmm::waitUntilDriverIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return idleLocked(); });
}

// Besides no open handles, it needs every header unprepared, every late callback delivered and no
// callback running.
bool FakeWinmm::waitUntilAllClosed(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return handles.empty() && headers.empty() && lateCallbacks.empty() && callbacksRunning == 0; });
}

// Buffers still returning keep the fake busy even on an unplugged device; apart from that, an
// unplugged device counts as idle. A stalled output with queued buffers counts as idle. An input
// is busy while it has pieces, due or not, or while any header prepared on its handle is not
// queued again: the backend must re-add or unprepare every buffer it got back.
bool FakeWinmm::idleLocked() const
{
    if (callbacksRunning > 0 || deliveriesRunning > 0 || ! lateCallbacks.empty())
        return false;
    for (const auto& [handle, o] : handles)
    {
        const auto& d = *devices[(size_t) o->device];
        if (! o->returning.empty())
            return false;
        if (! d.present)
            continue;
        if (o->isOutput)
        {
            if (! o->queue.empty() && ! d.stalled())
                return false;
            continue;
        }
        if (! d.pieces.empty())
            return false;
        for (const auto& [header, state] : headers)
            if (state.handle == handle && ! state.queued)
                return false;
    }
    return true;
}

// --- What happened -------------------------------------------------------------------------------

template <typename Read>
auto FakeWinmm::locked(Read read) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return read();
}

// Includes the bytes of short messages, in the order they were sent among the drained buffers.
std::vector<uint8_t> FakeWinmm::drainedFrom(int output) const
{
    return locked([&] { return device(output).drained; });
}

std::vector<size_t> FakeWinmm::longMessageSizes(int output) const
{
    return locked([&] { return device(output).longSizes; });
}

std::vector<uint32_t> FakeWinmm::shortMessagesTo(int output) const
{
    return locked([&] { return device(output).shorts; });
}

// Queued buffers come first, then returning ones, each at its full length, including the part of
// the front buffer already drained.
std::vector<uint8_t> FakeWinmm::heldBytes(int output) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> bytes;
    const auto& d = device(output);
    if (d.handle == 0)
        return bytes;
    const auto& o = *handles.at(d.handle);
    for (const auto* header : o.queue)
        bytes.insert(bytes.end(), header->data, header->data + header->length);
    for (const auto& r : o.returning)
        bytes.insert(bytes.end(), r.header->data, r.header->data + r.header->length);
    return bytes;
}

int FakeWinmm::heldBuffers(int id) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto& d = device(id);
    if (d.handle == 0)
        return 0;
    const auto& o = *handles.at(d.handle);
    return (int) (o.queue.size() + o.returning.size());
}

int FakeWinmm::longMessageCallsInside(int output) const
{
    return locked([&] { return device(output).callsInside; });
}

int FakeWinmm::callsHanging(int id) const
{
    return locked([&] { return device(id).hanging; });
}

int FakeWinmm::outWaits(int output) const
{
    return locked([&] { return device(output).waits; });
}

int FakeWinmm::resets(int output) const
{
    return locked([&] { return device(output).resets; });
}

int FakeWinmm::buffersReturned(int input) const
{
    return locked([&] { return device(input).returned; });
}

int FakeWinmm::callbacksAfterClose() const
{
    return locked([&] { return lateCallbacksMade; });
}

int FakeWinmm::openHandles() const
{
    return locked([&] { return (int) handles.size(); });
}

int FakeWinmm::preparedHeaders() const
{
    return locked([&] { return (int) headers.size(); });
}

std::vector<std::string> FakeWinmm::callsFromCallback() const
{
    return locked([&] { return refused; });
}

// --- Helpers, with the lock held -----------------------------------------------------------------

void FakeWinmm::changedLocked()
{
    ++changes;
    changed.notify_all();
}

// Uses at(), so an unknown id throws std::out_of_range.
FakeWinmm::Device& FakeWinmm::device(int id) const
{
    return *devices.at((size_t) id);
}

// Regular devices count by their place among present, non-mapper devices of the same direction.
// Example: with devices [mapper, outA, inB, outC unplugged, outD], output index 0 is outA and 1 is
// outD. Because of short-circuiting, at++ advances only on matching devices.
FakeWinmm::Device* FakeWinmm::listed(bool output, unsigned index)
{
    if (output && index == mapperNumber)
        return devices.front().get();
    unsigned at = 0;
    for (auto& d : devices)
        if (d->present && ! d->mapper && d->isOutput == output && at++ == index)
            return d.get();
    return nullptr;
}

// The reverse of listed: the index a present device is listed under, or -1 once it is unplugged.
int FakeWinmm::indexOf(const Device& wanted) const
{
    int at = 0;
    for (const auto& d : devices)
    {
        if (d.get() == &wanted)
            return d->present ? at : -1;
        if (d->present && ! d->mapper && d->isOutput == wanted.isOutput)
            ++at;
    }
    return -1;
}

// A handle of the other direction also gives null, so an input handle passed to an output call
// gets invalidHandle.
FakeWinmm::Open* FakeWinmm::openOf(Handle handle, bool output)
{
    const auto found = handles.find(handle);
    return found == handles.end() || found->second->isOutput != output ? nullptr : found->second.get();
}

// Only the thread-local flag is read before locking. Callbacks run with the fake's mutex released,
// so taking it here cannot deadlock.
bool FakeWinmm::refusedInCallback(const char* call)
{
    if (! insideCallback)
        return false;
    const std::lock_guard<std::mutex> lock(mutex);
    refused.push_back(call);
    return true;
}

// --- Calls shared by outputs and inputs ----------------------------------------------------------

unsigned FakeWinmm::count(bool output)
{
    const std::lock_guard<std::mutex> lock(mutex);
    unsigned n = 0;
    for (const auto& d : devices)
        if (d->present && ! d->mapper && d->isOutput == output)
            ++n;
    return n;
}

FakeWinmm::Result FakeWinmm::caps(bool output, unsigned index, std::u16string& name)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto* d = listed(output, index);
    if (d == nullptr)
        return result::badDeviceId;
    if (d->capsFails)
        return result::noDriver;
    name = deviceName(d->name);
    return result::ok;
}

// Each device takes one handle at a time: held elsewhere or already open gives allocated. Handle
// numbers only grow, so a closed handle's number is not handed out again.
FakeWinmm::Result FakeWinmm::open(bool output, unsigned index, InputEvents* events, Handle& handle)
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto* d = listed(output, index);
    if (d == nullptr)
        return result::badDeviceId;
    if (d->held || d->handle != 0)
        return result::allocated;
    auto o = std::make_unique<Open>();
    o->device = (int) (std::find_if(devices.begin(), devices.end(), [d](const auto& p) { return p.get() == d; }) - devices.begin());
    o->isOutput = output;
    o->events = events;
    handle = nextHandle++;
    d->handle = handle;
    handles[handle] = std::move(o);
    return result::ok;
}

// Preparing a header again on the same handle succeeds and changes nothing; on another handle it
// fails. header.record is set to 1 here and back to 0 by unprepare.
FakeWinmm::Result FakeWinmm::prepare(Handle handle, bool output, Header& header)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (openOf(handle, output) == nullptr)
        return result::invalidHandle;
    if (header.data == nullptr || header.length == 0)
        return result::invalidParameter;
    const auto found = headers.find(&header);
    if (found != headers.end())
        return found->second.handle == handle ? result::ok : result::invalidParameter;
    // A new entry: owned by this handle, not queued, not done.
    headers[&header] = { handle, false, false };
    header.record = 1;
    return result::ok;
}

// An unknown header succeeds as a no-op. A header the driver still holds gives stillPlaying, so it
// must come back through a drain, reset or stop first.
FakeWinmm::Result FakeWinmm::unprepare(Handle handle, bool output, Header& header)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (openOf(handle, output) == nullptr)
        return result::invalidHandle;
    const auto found = headers.find(&header);
    if (found == headers.end())
        return result::ok;
    if (found->second.queued)
        return result::stillPlaying;
    headers.erase(found);
    header.record = 0;
    changedLocked();
    return result::ok;
}

// The backend must get every buffer back before closing. Headers still prepared stay in headers,
// and unprepare needs the open handle, so waitUntilAllClosed succeeds only if each header was
// unprepared before the close.
FakeWinmm::Result FakeWinmm::close(Handle handle, bool output)
{
    // Neither waits for a callback of the device that is running, nor keeps one from coming later.
    const std::lock_guard<std::mutex> lock(mutex);
    auto* o = openOf(handle, output);
    if (o == nullptr)
        return result::invalidHandle;
    if (! o->queue.empty() || ! o->returning.empty())
        return result::stillPlaying;
    auto& d = device(o->device);
    // What the device sent just before the close (active sensing) is still in the driver's queue
    // of callbacks, and reaches the closed handle's instance a moment later.
    if (! output && driverModel.lateCallbackMs >= 0)
        lateCallbacks.push_back({ o->events, Clock::now() + std::chrono::milliseconds(driverModel.lateCallbackMs) });
    // Any pending input and parse state go with the handle, so a reopened device starts clean.
    d.handle = 0;
    d.forgetInput();
    handles.erase(handle);
    changedLocked();
    return result::ok;
}

// Shared by the calls that need an open handle: refuse inside a callback, look up the handle,
// require the device to be present when reachesDevice is set, then run call under the lock.
template <typename Call>
FakeWinmm::Result FakeWinmm::onOpen(const char* name, Handle handle, bool output, bool reachesDevice, Call&& call)
{
    if (refusedInCallback(name))
        return result::error;
    const std::lock_guard<std::mutex> lock(mutex);
    auto* o = openOf(handle, output);
    if (o == nullptr)
        return result::invalidHandle;
    auto& d = device(o->device);
    if (reachesDevice && ! d.present)
        return result::noDriver;
    return call(*o, d);
}

// The header must be prepared on this same handle. A header already queued gives stillPlaying.
// Queuing clears done, so a waiting midiOutLongMsg sees only this round's completion.
FakeWinmm::Result FakeWinmm::queueLocked(Handle handle, Open& o, Header& header)
{
    const auto state = headers.find(&header);
    if (state == headers.end() || state->second.handle != handle)
        return result::unprepared;
    if (state->second.queued)
        return result::stillPlaying;
    o.queue.push_back(&header);
    state->second.queued = true;
    state->second.done = false;
    changedLocked();
    return result::ok;
}

// hangIf runs before any lock is taken. callbackMutex is taken before the fake's mutex, the same
// order the driver loop uses, so a stop never overlaps the driver's callbacks. Callbacks this stop
// produces run here, on the caller's thread.
FakeWinmm::Result FakeWinmm::stopInput(const char* name, Handle handle, bool everyBuffer)
{
    if (refusedInCallback(name))
        return result::error;
    hangIf(handle, everyBuffer ? inReset : inStop);
    std::vector<Event> events;
    {
        const std::lock_guard<std::mutex> callbacks(callbackMutex);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            auto* o = openOf(handle, false);
            if (o == nullptr)
                return result::invalidHandle;
            auto& d = device(o->device);
            // With this driver model, an unplugged input keeps its buffers and the stop fails.
            if (! d.present && driverModel.unpluggedKeepsBuffers)
                return result::noDriver;
            o->started = false;
            d.forgetInput();
            // A stop hands back the buffer being filled with what it holds; empty ones stay queued.
            const size_t count = everyBuffer ? o->queue.size() : (o->filled > 0 ? 1 : 0);
            for (size_t i = 0; i < count; ++i)
            {
                if (driverModel.handBackDelayMs < 0)
                    handBack(*o, o->filled, events);
                else
                    handBackLater(*o, o->filled);
            }
            if (! events.empty())
                ++callbacksRunning;
            changedLocked();
        }
        if (! events.empty())
            run(events);
    }
    return result::ok;
}

// --- Outputs ---------------------------------------------------------------------------------------

unsigned FakeWinmm::midiOutGetNumDevs()
{
    // A refused count reads as no devices.
    return refusedInCallback("midiOutGetNumDevs") ? 0 : count(true);
}

FakeWinmm::Result FakeWinmm::midiOutGetDevCapsW(unsigned index, std::u16string& name)
{
    return refusedInCallback("midiOutGetDevCapsW") ? result::error : caps(true, index, name);
}

FakeWinmm::Result FakeWinmm::midiOutOpen(unsigned index, Handle& handle)
{
    return refusedInCallback("midiOutOpen") ? result::error : open(true, index, nullptr, handle);
}

FakeWinmm::Result FakeWinmm::midiOutPrepareHeader(Handle handle, Header& header)
{
    return refusedInCallback("midiOutPrepareHeader") ? result::error : prepare(handle, true, header);
}

// With the queueing model the call returns at once. Under neverReturns the buffer is never queued
// and the call blocks until a release or the destructor, then returns notReady. Under any other
// model it is queued, and the call blocks until the header is done or unprepared.
FakeWinmm::Result FakeWinmm::midiOutLongMsg(Handle handle, Header& header)
{
    if (refusedInCallback("midiOutLongMsg"))
        return result::error;
    std::unique_lock<std::mutex> lock(mutex);
    auto* o = openOf(handle, true);
    if (o == nullptr)
        return result::invalidHandle;
    const int id = o->device;
    auto& d = device(id);
    if (! d.present)
        return result::noDriver;
    const auto how = d.model.longMessage;
    if (how != OutputModel::LongMessage::neverReturns)
    {
        const bool wasIdle = o->queue.empty();
        const Result r = queueLocked(handle, *o, header);
        if (r != result::ok)
            return r;
        // Restarting the drain clock for a buffer queued after an idle spell keeps idle time from
        // turning into credit. Without it, 2 s idle at 3125 B/s would drain 6250 bytes at once.
        if (wasIdle)
        {
            o->sentOfFront = 0;
            o->credit = 0;
            o->lastDrain = Clock::now();
        }
    }
    // Recorded for neverReturns too, although that buffer is never queued.
    d.longSizes.push_back(header.length);
    if (how == OutputModel::LongMessage::queues)
        return result::ok;

    // Held inside the call, without the fake's lock: the handle may not be touched meanwhile.
    ++d.callsInside;
    ++blockedCalls;
    const auto epoch = releases;
    changed.wait(lock, [&] {
        if (quitting || releases != epoch)
            return true;
        if (how == OutputModel::LongMessage::neverReturns)
            return false;
        const auto found = headers.find(&header);
        return found == headers.end() || found->second.done;
    });
    // The device is looked up by id rather than through o, because the handle may have been closed
    // while the call waited.
    --device(id).callsInside;
    --blockedCalls;
    changedLocked();
    return how == OutputModel::LongMessage::neverReturns ? result::notReady : result::ok;
}

FakeWinmm::Result FakeWinmm::midiOutShortMsg(Handle handle, uint32_t packed)
{
    // The status is the low byte, and the bytes go low to high. Example: 0x00403C90 drains 0x90
    // 0x3C 0x40. These bytes skip the drain rate and never reach a wired endpoint, which gets only
    // drained long buffers.
    return onOpen("midiOutShortMsg", handle, true, true, [&](Open&, Device& d) {
        const int length = shortLength((uint8_t) packed);
        if (length == 0)
            return result::invalidParameter;
        for (int i = 0; i < length; ++i)
            d.drained.push_back((uint8_t) (packed >> (8 * i)));
        d.shorts.push_back(packed);
        return result::ok;
    });
}

FakeWinmm::Result FakeWinmm::midiOutReset(Handle handle)
{
    if (refusedInCallback("midiOutReset"))
        return result::error;
    hangIf(handle, outReset);
    // Reaches an unplugged device's handle too: its queued buffers come back.
    return onOpen("midiOutReset", handle, true, false, [&](Open& o, Device& d) {
        ++d.resets;
        // An ignoring device still counts the reset but keeps its queue.
        if (d.model.ignoresReset)
            return result::ok;
        if (driverModel.handBackDelayMs < 0)
        {
            for (auto* header : o.queue)
                headers[header] = { handle, false, true };
            o.queue.clear();
            o.signaled = true;
        }
        else
        {
            while (! o.queue.empty())
                handBackLater(o, 0);
        }
        // Without this, the next buffer would resume from the old front buffer's offset.
        o.sentOfFront = 0;
        changedLocked();
        return result::ok;
    });
}

FakeWinmm::Result FakeWinmm::midiOutUnprepareHeader(Handle handle, Header& header)
{
    if (refusedInCallback("midiOutUnprepareHeader"))
        return result::error;
    hangIf(handle, outUnprepare);
    return unprepare(handle, true, header);
}

FakeWinmm::Result FakeWinmm::midiOutClose(Handle handle)
{
    if (refusedInCallback("midiOutClose"))
        return result::error;
    hangIf(handle, outClose);
    return close(handle, true);
}

bool FakeWinmm::outHeaderDone(Handle, const Header& header)
{
    // A header that is not prepared reads as not done.
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = headers.find(&header);
    return found != headers.end() && found->second.done;
}

void FakeWinmm::outWait(Handle handle, int timeoutMs)
{
    if (refusedInCallback("WaitForSingleObject"))
        return;
    std::unique_lock<std::mutex> lock(mutex);
    auto* o = openOf(handle, true);
    if (o == nullptr)
        return;
    ++device(o->device).waits;
    // An auto-reset event: set when a buffer comes back, cleared by the wait that sees it.
    changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] {
        auto* p = openOf(handle, true);
        return p == nullptr || p->signaled;
    });
    if (auto* p = openOf(handle, true))
        p->signaled = false;
}

// --- Inputs ----------------------------------------------------------------------------------------

unsigned FakeWinmm::midiInGetNumDevs()
{
    return refusedInCallback("midiInGetNumDevs") ? 0 : count(false);
}

FakeWinmm::Result FakeWinmm::midiInGetDevCapsW(unsigned index, std::u16string& name)
{
    return refusedInCallback("midiInGetDevCapsW") ? result::error : caps(false, index, name);
}

FakeWinmm::Result FakeWinmm::midiInOpen(unsigned index, InputEvents& events, Handle& handle)
{
    return refusedInCallback("midiInOpen") ? result::error : open(false, index, &events, handle);
}

FakeWinmm::Result FakeWinmm::midiInPrepareHeader(Handle handle, Header& header)
{
    return refusedInCallback("midiInPrepareHeader") ? result::error : prepare(handle, false, header);
}

FakeWinmm::Result FakeWinmm::midiInAddBuffer(Handle handle, Header& header)
{
    // Needs the device present, unlike a reset or stop.
    return onOpen("midiInAddBuffer", handle, false, true, [&](Open& o, Device&) { return queueLocked(handle, o, header); });
}

FakeWinmm::Result FakeWinmm::midiInStart(Handle handle)
{
    return onOpen("midiInStart", handle, false, true, [&](Open& o, Device&) {
        // Only from now on does feedInput accept pieces for this input.
        o.started = true;
        changedLocked();
        return result::ok;
    });
}

FakeWinmm::Result FakeWinmm::midiInStop(Handle handle)
{
    return stopInput("midiInStop", handle, false);
}

FakeWinmm::Result FakeWinmm::midiInReset(Handle handle)
{
    return stopInput("midiInReset", handle, true);
}

FakeWinmm::Result FakeWinmm::midiInUnprepareHeader(Handle handle, Header& header)
{
    return refusedInCallback("midiInUnprepareHeader") ? result::error : unprepare(handle, false, header);
}

FakeWinmm::Result FakeWinmm::midiInClose(Handle handle)
{
    if (refusedInCallback("midiInClose"))
        return result::error;
    hangIf(handle, inClose);
    return close(handle, false);
}

// --- The driver ------------------------------------------------------------------------------------

std::unique_ptr<midiports::winmm::CallbackSignal> FakeWinmm::makeCallbackSignal()
{
    // A refused creation gives null, so the caller gets no event.
    if (refusedInCallback("CreateEvent"))
        return nullptr;
    return std::make_unique<Signal>(signalBook);
}

// filled is zeroed, so the next buffer starts empty.
void FakeWinmm::handBackLater(Open& o, uint32_t recorded)
{
    auto* header = o.queue.front();
    o.queue.pop_front();
    o.returning.push_back({ header, recorded, Clock::now() + std::chrono::milliseconds(driverModel.handBackDelayMs) });
    o.filled = 0;
}

// A returned output buffer sets the handle's event. A returned input buffer becomes a
// bufferReturned callback and counts in returned. wakeAt moves to the earliest buffer still due.
void FakeWinmm::handBackDue(Handle handle, Open& o, std::vector<Event>& events, Clock::time_point& wakeAt)
{
    const auto now = Clock::now();
    while (! o.returning.empty() && o.returning.front().due <= now)
    {
        const auto r = o.returning.front();
        o.returning.pop_front();
        headers[r.header] = { handle, false, true };
        if (o.isOutput)
        {
            o.signaled = true;
        }
        else
        {
            events.push_back({ o.events, r.header, r.recorded });
            ++device(o.device).returned;
        }
    }
    if (! o.returning.empty())
        wakeAt = std::min(wakeAt, o.returning.front().due);
}

void FakeWinmm::handBack(Open& o, uint32_t recorded, std::vector<Event>& events)
{
    auto* header = o.queue.front();
    o.queue.pop_front();
    // The header keeps its owning handle and is marked done, not queued.
    headers[header] = { headers[header].handle, false, true };
    events.push_back({ o.events, header, recorded });
    o.filled = 0;
    ++device(o.device).returned;
}

// Takes the due pieces of an input into its buffers; stops where a byte needs a buffer and none
// is queued, to go on when one is.
void FakeWinmm::takeInput(Open& o, Device& d, std::vector<Event>& events)
{
    const auto now = Clock::now();
    while (! d.pieces.empty() && d.pieces.front().due <= now)
    {
        auto& piece = d.pieces.front();
        if (piece.isShortMessage)
        {
            events.push_back({ o.events, nullptr, piece.packed });
            d.pieces.pop_front();
            continue;
        }
        for (; piece.at < piece.bytes.size(); ++piece.at)
        {
            const uint8_t byte = piece.bytes[piece.at];
            // Real-time bytes go out at once as one-byte short messages, even inside System
            // Exclusive, and leave the parse state alone.
            if (byte >= 0xF8)
            {
                events.push_back({ o.events, nullptr, byte });
                continue;
            }
            // A status byte ends a System Exclusive message in progress.
            if (d.inSysEx && byte >= 0x80 && byte != 0xF7)
            {
                // The partial System Exclusive buffer goes back before the status byte is handled.
                if (o.filled > 0)
                    handBack(o, o.filled, events);
                d.inSysEx = false;
            }
            if (byte == 0xF0 || d.inSysEx)
            {
                // Returning without advancing piece.at leaves the same byte to retry once a buffer
                // is queued.
                if (o.queue.empty())
                    return;
                auto& header = *o.queue.front();
                header.data[o.filled++] = byte;
                // need is cleared, so a short message cut by 0xF0 is dropped.
                d.inSysEx = byte != 0xF7;
                d.need = 0;
                // Example: a 4-byte buffer fed F0 01 02 03 04 F7 returns F0 01 02 03 (4 bytes),
                // then 04 F7 (2 bytes) in the next buffer.
                if (byte == 0xF7 || o.filled == header.length)
                    handBack(o, o.filled, events);
                continue;
            }
            if (byte >= 0x80)
            {
                // A status of length 0, such as a lone 0xF7, clears need, so the data bytes after
                // it are dropped as stray.
                const int length = shortLength(byte);
                d.have = 0;
                d.need = 0;
                if (length == 1)
                    events.push_back({ o.events, nullptr, byte });
                else if (length > 1)
                {
                    d.message[0] = byte;
                    d.have = 1;
                    d.need = length;
                }
                continue;
            }
            if (d.need == 0)
                continue; // a stray data byte
            d.message[d.have++] = byte;
            if (d.have == d.need)
            {
                // The status is the low byte. Example: 0x90 0x3C 0x40 packs to 0x00403C90.
                uint32_t packed = 0;
                for (int i = 0; i < d.need; ++i)
                    packed |= (uint32_t) d.message[i] << (8 * i);
                events.push_back({ o.events, nullptr, packed });
                // Channel messages keep running status.
                d.have = d.message[0] < 0xF0 ? 1 : 0;
                if (d.have == 0)
                    d.need = 0;
            }
        }
        // The bytes pause: the driver hands back what it has.
        if (o.filled > 0)
            handBack(o, o.filled, events);
        // So the test's cut points decide where System Exclusive buffers are handed back.
        d.pieces.pop_front();
    }
}

// Called with the fake's mutex released but callbackMutex held, by the driver loop or stopInput.
// Any allocation in the batch is recorded once, as "memory allocated". It undoes the
// callbacksRunning increment its caller made.
void FakeWinmm::run(std::vector<Event>& events)
{
    insideCallback = true;
    int allocations = 0;
    for (const auto& e : events)
    {
        const AllocationWatch watch;
        if (e.header != nullptr)
            e.events->bufferReturned(*e.header, e.value);
        else
            e.events->shortMessage(e.value);
        allocations += watch.count();
    }
    insideCallback = false;
    if (allocations > 0)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        refused.push_back("memory allocated");
    }
    const std::lock_guard<std::mutex> lock(mutex);
    --callbacksRunning;
    changed.notify_all();
}

// Each pass works under callbackMutex, then the fake's mutex: buffers are handed back, inputs
// parsed, outputs drained and late callbacks collected. The callbacks then run with only
// callbackMutex held, and drained bytes go to wires with no lock held. It then waits: 200 µs after
// work, until the next due time, or until any change.
void FakeWinmm::driverLoop()
{
    for (;;)
    {
        std::vector<Event> events;
        std::vector<std::pair<int, std::vector<uint8_t>>> drainedNow; // by output id
        bool draining = false;
        auto wakeAt = Clock::time_point::max();
        uint64_t seen = 0;
        {
            const std::lock_guard<std::mutex> callbacks(callbackMutex);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (quitting)
                    return;
                const auto now = Clock::now();
                for (auto& [handle, o] : handles)
                {
                    auto& d = device(o->device);
                    handBackDue(handle, *o, events, wakeAt);
                    if (! d.present)
                        continue;
                    if (! o->isOutput)
                    {
                        if (o->started)
                            takeInput(*o, d, events);
                        if (! d.pieces.empty() && d.pieces.front().due > now)
                            wakeAt = std::min(wakeAt, d.pieces.front().due);
                        continue;
                    }
                    if (o->queue.empty() || d.stalled())
                        continue;
                    draining = true;
                    // Example: at 3125 B/s, 2 ms since the last pass earns 6.25 bytes, so 6 bytes
                    // are sent and 0.25 is kept.
                    o->credit += std::chrono::duration<double>(now - o->lastDrain).count() * d.model.bytesPerSecond;
                    o->lastDrain = now;
                    if (d.model.stallAfterBytes >= 0)
                        o->credit = std::min(o->credit, (double) (d.model.stallAfterBytes - d.drainedUnderModel));
                    std::vector<uint8_t> bytes;
                    while (! o->queue.empty() && o->credit >= 1.0)
                    {
                        auto* header = o->queue.front();
                        // Credit left after finishing one buffer carries on into the next in the
                        // same pass.
                        const size_t count = std::min((size_t) o->credit, (size_t) header->length - o->sentOfFront);
                        // Read from the backend's memory, as a driver does.
                        bytes.insert(bytes.end(), header->data + o->sentOfFront, header->data + o->sentOfFront + count);
                        o->sentOfFront += count;
                        o->credit -= (double) count;
                        // A finished buffer is marked done and sets the event. A midiOutLongMsg
                        // waiting on it wakes on the notify below.
                        if (o->sentOfFront == header->length)
                        {
                            headers[header] = { handle, false, true };
                            o->queue.pop_front();
                            o->sentOfFront = 0;
                            o->signaled = true;
                        }
                    }
                    if (o->queue.empty())
                        o->credit = 0;
                    if (bytes.empty())
                        continue;
                    d.drained.insert(d.drained.end(), bytes.begin(), bytes.end());
                    d.drainedUnderModel += (long) bytes.size();
                    // Bytes are kept for delivery only for outputs with a wire.
                    if (wires.count(o->device) != 0)
                        drainedNow.emplace_back(o->device, std::move(bytes));
                }
                for (auto late = lateCallbacks.begin(); late != lateCallbacks.end();)
                {
                    if (late->due > now)
                    {
                        wakeAt = std::min(wakeAt, late->due);
                        ++late;
                        continue;
                    }
                    // Delivers the active-sensing byte to the closed handle's callback target.
                    events.push_back({ late->events, nullptr, 0xFE });
                    late = lateCallbacks.erase(late);
                    ++lateCallbacksMade;
                }
                // The counters go up before the lock is released, so idleLocked never sees the
                // fake idle between collecting work and finishing it.
                if (! events.empty())
                    ++callbacksRunning;
                if (! drainedNow.empty())
                    ++deliveriesRunning;
                // Any change made after this point, including during the callbacks, wakes the wait
                // at the end of the pass.
                seen = changes;
                changed.notify_all();
            }
            if (! events.empty())
                run(events);
        }
        if (! drainedNow.empty())
        {
            for (auto& [output, bytes] : drainedNow)
            {
                Wire* w = nullptr;
                int index = -1;
                {
                    // The wire and the listed index are read under the lock, but drained is called
                    // without it, so the endpoint's replies can call feedInput, which takes the
                    // lock.
                    const std::lock_guard<std::mutex> lock(mutex);
                    const auto found = wires.find(output);
                    w = found == wires.end() ? nullptr : found->second.get();
                    index = indexOf(device(output));
                }
                if (w != nullptr)
                    w->drained(index, bytes);
            }
            const std::lock_guard<std::mutex> lock(mutex);
            --deliveriesRunning;
            changed.notify_all();
        }
        std::unique_lock<std::mutex> lock(mutex);
        const auto woken = [&] { return quitting || changes != seen; };
        // Polls every 200 µs while anything happened, since draining earns credit only with time.
        // Otherwise it sleeps until the next due piece, hand-back or late callback, or until a
        // change.
        if (draining || ! events.empty() || ! drainedNow.empty())
            changed.wait_for(lock, std::chrono::microseconds(200), woken);
        else if (wakeAt != Clock::time_point::max())
            changed.wait_until(lock, wakeAt, woken);
        else
            changed.wait(lock, woken);
    }
}
}
