#pragma once
// A fake of the winmm MIDI calls, standing in for Windows' MIDI drivers on a machine without
// Windows or MIDI hardware. By default it behaves like the strictest driver winmm's documentation
// allows; tests choose kinder or other drivers where they need them.
//
// Devices are listed as winmm lists them: by index, in the order they were added, an unplugged one
// leaving the list so that those after it move up. The MIDI mapper, never listed, opens by its own
// number (MIDI_MAPPER, the index -1 as an unsigned) and drains like any output. A device opens
// once (MMSYSERR_ALLOCATED after that, or while "another program" holds it). Tests name devices
// by the number add*() returned, which stays with the device while the indices around it change.
//
// Outputs take each buffer of midiOutLongMsg whole and read its bytes from the backend's memory
// while they drain at a chosen rate (0: stalled), then mark it done and signal the output. An
// output's midiOutLongMsg may also send inside the call, returning only when the bytes are gone,
// or never return until the test releases it. Inputs fill the buffers the backend queued with the
// bytes fed to them and hand each back through the registered callback, on the fake's driver
// thread, when it is full, when a System Exclusive message ends, and at the end of every piece fed
// (so a test decides where a message is cut); other messages and real-time bytes come as short
// messages at once, as a driver reports them. An input without a queued buffer waits for one, so
// a backend that never queues a buffer again leaves the fake busy for ever (waitUntilIdle fails).
//
// The strict driver: midiInReset, midiInStop and midiOutReset return at once and hand the buffers
// back a moment later from the driver's thread (an input's as MIM_LONGDATA, with 0 bytes recorded
// unless the buffer was being filled); until then unpreparing such a buffer answers
// MIDIERR_STILLPLAYING, and closing answers MIDIERR_STILLPLAYING while any buffer is queued. An
// unplugged input answers midiInReset and midiInStop with MMSYSERR_NODRIVER and keeps its buffers,
// so that midiInClose answers MIDIERR_STILLPLAYING for ever, as the inbox driver is reported to do.
// midiInClose neither waits for a callback that runs nor empties the queue of callbacks to come:
// a moment after it returned, the closed handle's instance gets one more short message (active
// sensing the device sent before the close), as Wine's driver may deliver it from its own thread.
// The prompt driver hands everything back inside the call and delivers nothing after a close.
//
// Any winmm call made from inside the callback is recorded (callsFromCallback) and refused, as
// Microsoft's documentation forbids it, and so is any allocation and any wait there; the tests
// fail on it. The callback's lock and event (CallbackSignal) are the fake's own.
//
// An output can be wired to an endpoint (the emulated programmer): the bytes that drain out of it
// are gathered into whole messages for the endpoint, and each reply goes into the wired input cut
// at random points, with real-time bytes between the pieces.

#include "emulator/DriverWire.h"
#include "emulator/InMemoryMidi.h"
#include "platform/WinMidi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testmidi
{
class FakeWinmm : public midiports::winmm::System
{
public:
    using Header = midiports::winmm::Header;
    using Handle = midiports::winmm::Handle;
    using Result = midiports::winmm::Result;
    using InputEvents = midiports::winmm::InputEvents;

    // How the driver behaves where the documentation leaves it open.
    struct DriverModel
    {
        // midiInReset, midiInStop and midiOutReset hand the buffers back this long after the call
        // returned, from the driver's thread; negative: inside the call.
        int handBackDelayMs = 5;
        // An unplugged input answers midiInReset and midiInStop with MMSYSERR_NODRIVER and never
        // hands its buffers back.
        bool unpluggedKeepsBuffers = true;
        // A short message reaches a closed input's instance this long after midiInClose returned,
        // from the driver's thread; negative: none.
        int lateCallbackMs = 5;
    };
    static DriverModel strictDriver() { return {}; }
    static DriverModel promptDriver() { return { -1, false, -1 }; }

    struct OutputModel
    {
        enum class LongMessage
        {
            queues,      // midiOutLongMsg takes the buffer and returns at once
            sendsInside, // it returns only when the bytes are gone (or the buffer was reset)
            neverReturns // it returns only when the test releases it, answering MIDIERR_NOTREADY with nothing taken
        };
        double bytesPerSecond = 1.0e6; // 0: stalled, nothing drains
        bool ignoresReset = false;     // a driver that keeps its buffers through midiOutReset
        LongMessage longMessage = LongMessage::queues;
        // The output stalls once this many bytes left it since the model was set (an interface
        // pulled out in the middle of a frame); negative: never.
        long stallAfterBytes = -1;
    };

    // Calls a driver may hang in: a device pulled out while open, a MIDI service that hangs in its
    // close.
    enum HangingCall : unsigned
    {
        outReset = 1,
        outUnprepare = 2,
        outClose = 4,
        inStop = 8,
        inReset = 16,
        inClose = 32
    };
    // How long such a call takes, unless the test releases it first.
    static constexpr int hangMs = 10000;

    explicit FakeWinmm(DriverModel model = strictDriver());
    // Releases the calls that never return and waits until they have.
    ~FakeWinmm() override;

    void setDriverModel(DriverModel model);

    static constexpr unsigned mapperNumber = 0xFFFFFFFFu;
    static constexpr int mapper = 0; // its device number in the fake

    int addOutput(const std::string& name);
    int addOutput(const std::string& name, OutputModel model);
    int addInput(const std::string& name);
    // Takes effect at once, also for buffers already queued.
    void setOutputModel(int output, OutputModel model);
    void setHeldElsewhere(int device, bool held);
    // The device's capabilities query fails (a broken driver); it stays in the list.
    void setNameQueryFails(int device, bool fails);
    // The device leaves the list; calls on its open handle that would reach it answer
    // MMSYSERR_NODRIVER, and its queued buffers stay where they are until a reset.
    void unplug(int device);

    // Bytes the device sends, one piece due after delayMs. Dropped unless the input is started.
    void feedInput(int input, std::vector<uint8_t> piece, int delayMs = 0);
    // A short message (MIM_DATA) as a driver reports it, whatever it holds, in order with the
    // pieces fed.
    void feedShortMessage(int input, uint32_t packed, int delayMs = 0);
    // Each of the calls (HangingCall values or'ed) on the device's open handle takes hangMs
    // before it does what it does, from now on; 0: none.
    void setHangingCalls(int device, unsigned calls);
    // Lets every midiOutLongMsg that never returns return, and every call that hangs go on.
    void releaseBlockedCalls();
    // Writes over every buffer the device's open handle still holds, as a driver that owns them may
    // at any time.
    void scribbleOnHeldBuffers(int device);

    // Messages drained out of the output go to the endpoint (told the output's index in the list);
    // its replies arrive on the input cut at points drawn from the seed, with real-time bytes
    // between the pieces. Null unwires.
    void wire(int output, Endpoint* endpoint, int input, uint32_t seed = 1);
    int realTimeBytesSent() const;

    // Waits until every output that drains has drained, the endpoints have answered, every piece
    // fed to a started input went into buffers, every buffer handed back was queued again, and
    // the thread that waits on each input's event came back to wait after the last callback set
    // it (the backend has dealt with its bytes). False when that took longer than the limit.
    bool waitUntilIdle(int timeoutMs = 5000);
    // The same without the input threads: for a test that holds a port's callback.
    bool waitUntilDriverIdle(int timeoutMs = 5000);
    // Waits until no handle is open, no header prepared and no callback of a closed input is due.
    bool waitUntilAllClosed(int timeoutMs = 5000);

    // --- What happened ------------------------------------------------------------------------
    // Every byte that left the output, in order, the part of a buffer that had left when a reset
    // took it back included.
    std::vector<uint8_t> drainedFrom(int output) const;
    // The size of every buffer midiOutLongMsg took on the output, in order.
    std::vector<size_t> longMessageSizes(int output) const;
    std::vector<uint32_t> shortMessagesTo(int output) const;
    // The bytes of the buffers the output's driver holds now, read from the backend's memory.
    std::vector<uint8_t> heldBytes(int output) const;
    // Buffers the driver holds on the device's open handle: queued, or about to be handed back.
    int heldBuffers(int device) const;
    // Calls of midiOutLongMsg on the output that have not returned.
    int longMessageCallsInside(int output) const;
    int outWaits(int output) const;
    // Calls on the device that hang now.
    int callsHanging(int device) const;
    int resets(int output) const;
    // Buffers an input handed back through the callback.
    int buffersReturned(int input) const;
    // Callbacks made to the instance of an input after its midiInClose had returned.
    int callbacksAfterClose() const;
    int openHandles() const;
    // Headers prepared on any handle and not unprepared since.
    int preparedHeaders() const;
    std::vector<std::string> callsFromCallback() const;
    std::thread::id driverThread() const { return driver.get_id(); }

    // --- System ------------------------------------------------------------------------------
    std::unique_ptr<midiports::winmm::CallbackSignal> makeCallbackSignal() override;
    unsigned midiOutGetNumDevs() override;
    Result midiOutGetDevCapsW(unsigned device, std::u16string& name) override;
    Result midiOutOpen(unsigned device, Handle& handle) override;
    Result midiOutPrepareHeader(Handle handle, Header& header) override;
    Result midiOutLongMsg(Handle handle, Header& header) override;
    Result midiOutShortMsg(Handle handle, uint32_t packed) override;
    Result midiOutReset(Handle handle) override;
    Result midiOutUnprepareHeader(Handle handle, Header& header) override;
    Result midiOutClose(Handle handle) override;
    bool outHeaderDone(Handle handle, const Header& header) override;
    void outWait(Handle handle, int timeoutMs) override;

    unsigned midiInGetNumDevs() override;
    Result midiInGetDevCapsW(unsigned device, std::u16string& name) override;
    Result midiInOpen(unsigned device, InputEvents& events, Handle& handle) override;
    Result midiInPrepareHeader(Handle handle, Header& header) override;
    Result midiInAddBuffer(Handle handle, Header& header) override;
    Result midiInStart(Handle handle) override;
    Result midiInStop(Handle handle) override;
    Result midiInReset(Handle handle) override;
    Result midiInUnprepareHeader(Handle handle, Header& header) override;
    Result midiInClose(Handle handle) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Device;
    struct Open;
    struct Wire;
    class Signal;
    // What the fake shares with the events it made.
    struct SignalBook
    {
        explicit SignalBook(FakeWinmm* f) : fake(f) {}
        std::mutex mutex;
        FakeWinmm* fake;
    };
    struct HeaderState
    {
        Handle handle = 0;
        bool queued = false;
        bool done = false;
    };
    // A callback to make once the fake's lock is released.
    struct Event
    {
        InputEvents* events = nullptr;
        Header* header = nullptr; // null: a short message
        uint32_t value = 0;       // bytes recorded, or the packed short message
    };

    int add(bool output, const std::string& name, OutputModel model);
    // One value read under the lock.
    template <typename Read>
    auto locked(Read read) const;
    bool refusedInCallback(const char* call);
    Device* listed(bool output, unsigned index);
    Device& device(int id) const;
    Open* openOf(Handle handle, bool output);
    int indexOf(const Device& d) const;
    unsigned count(bool output);
    Result caps(bool output, unsigned index, std::u16string& name);
    Result open(bool output, unsigned index, InputEvents* events, Handle& handle);
    Result prepare(Handle handle, bool output, Header& header);
    Result unprepare(Handle handle, bool output, Header& header);
    Result close(Handle handle, bool output);
    // Takes hangMs (or until released) when the handle's device hangs in this call.
    void hangIf(Handle handle, HangingCall call);
    // A call on an open handle, made under the lock and refused from inside a callback; one that
    // reaches the device answers MMSYSERR_NODRIVER once the device is unplugged.
    template <typename Call>
    Result onOpen(const char* name, Handle handle, bool output, bool reachesDevice, Call&& call);
    // Queues a prepared header on its handle, with the lock held.
    Result queueLocked(Handle handle, Open& o, Header& header);
    // midiInStop (the buffer being filled comes back) or midiInReset (every buffer comes back).
    Result stopInput(const char* name, Handle handle, bool everyBuffer);
    void handBack(Open& o, uint32_t recorded, std::vector<Event>& events);
    // The front buffer of the queue comes back after the driver's delay, from its thread.
    void handBackLater(Open& o, uint32_t recorded);
    // The buffers whose time has come are handed back.
    void handBackDue(Handle handle, Open& o, std::vector<Event>& events, Clock::time_point& wakeAt);
    void takeInput(Open& o, Device& d, std::vector<Event>& events);
    void run(std::vector<Event>& events);
    void driverLoop();
    bool idleLocked() const;
    void signalBusy(Signal& signal);
    void signalSettled(Signal& signal);
    void signalSettledUnlessSet(Signal& signal);
    void settleLocked(Signal& signal);
    // Every change the driver thread may have to act on counts, so that it never sleeps past one.
    void changedLocked();

    // The callbacks are made one at a time, under this lock and outside the other.
    std::mutex callbackMutex;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Device>> devices; // the mapper, then in the order added; ids are positions
    std::map<Handle, std::unique_ptr<Open>> handles;
    std::map<const Header*, HeaderState> headers;
    std::map<int, std::unique_ptr<Wire>> wires; // by output id
    Handle nextHandle = 0x1000;
    uint64_t changes = 0;
    DriverModel driverModel;
    int callbacksRunning = 0;
    int deliveriesRunning = 0;
    int blockedCalls = 0;     // midiOutLongMsg calls waiting inside the fake, and calls that hang
    uint64_t releases = 0;    // releaseBlockedCalls() so far
    std::atomic<int> realTimeBytes { 0 };
    struct LateCallback
    {
        InputEvents* events = nullptr;
        Clock::time_point due;
    };
    std::vector<LateCallback> lateCallbacks;
    int lateCallbacksMade = 0;
    std::vector<std::string> refused;
    // Events set from inside a callback whose waiting thread has not come back to wait since.
    int busySignals = 0;
    bool quitting = false;
    const std::shared_ptr<SignalBook> signalBook = std::make_shared<SignalBook>(this);
    std::thread driver;
};
}
