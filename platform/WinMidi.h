#pragma once
// The port layer over the Windows multimedia MIDI calls (winmm), the backend the tool uses on
// Windows.
//
// JUCE's own Windows MIDI calls an input's callback inside winmm's callback, where the link's
// reply handler would send its next frame (multimedia calls there can deadlock), waits for a sent
// System Exclusive message without a time limit, and opens the MIDI mapper for an identifier it
// does not know. This backend does none of that.
//
// The winmm calls sit behind `System`, expressed in the project's own types and thin enough to
// hold no logic worth testing; tests put a fake of winmm in its place, so everything above it
// (names, identifiers, the send that gives up, the input buffers and their thread, the assembly of
// whole messages) is built and tested on any system.
//
// Sending: every output sends from a thread of its own, each message whole in one buffer. The
// caller waits for the driver to hand the buffer back, but never past the limit, whatever the
// driver does inside its calls (send before it returns, or never return). A send given up is
// taken back with midiOutReset; its buffer is unprepared and freed only once the driver handed it
// back, and a driver that keeps it keeps the memory for good. An output whose driver holds any
// call (the send, the reset, the unprepare) past its message's limit takes no further message
// until the call returns.
//
// Receiving: every open input has a thread of its own. winmm's callback only copies the bytes of
// a returned buffer (or a short message) into storage reserved when the port opened and signals
// that thread, with nothing but what Microsoft allows there (a critical section and an event);
// the thread queues the buffer again at once, then assembles whole messages and calls the port's
// callback. No winmm call is made inside winmm's callback, and the port's callback may send. Once
// the device is open, every winmm call on it (start, the reset of a stop, the close) is made on
// that thread, and start() and stop() wait for it within the stall limit.
// Closing stops the device, resets it and waits, within a limit, until the driver has handed every
// buffer back before it unprepares them and closes; what the driver keeps past the limit stays
// allocated for good, prepared, and so does the device. winmm's callback reaches the input through
// a small record that is never freed, since a callback may still come after the close: from then on
// it reaches nothing.
//
// Closing a port returns within the stall limit whatever the driver does: a driver that hangs in
// the close (or in what comes before it) holds the port's thread, which keeps its memory and
// closes the device once the driver lets go.
//
// Identifiers: "winmm:out:<index>:<name>" and "winmm:in:<index>:<name>", the index in winmm's own
// device list and the name the device reports there. Opening looks the index up in the list of
// that moment and opens it only when the device there still reports the same name: after an
// interface was unplugged and the indices moved, an old identifier opens nothing rather than
// another device. A device whose name cannot be queried keeps its place in the list (so that
// indices agree with the discovery's pings by index), named "", and cannot be opened by
// identifier.

#include "platform/MidiPorts.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace midiports::winmm
{
// A winmm result (MMRESULT). Only the values the backend tells apart are named.
using Result = uint32_t;
namespace result
{
constexpr Result ok = 0;               // MMSYSERR_NOERROR
constexpr Result error = 1;            // MMSYSERR_ERROR
constexpr Result badDeviceId = 2;      // MMSYSERR_BADDEVICEID
constexpr Result allocated = 4;        // MMSYSERR_ALLOCATED: another program holds the device
constexpr Result invalidHandle = 5;    // MMSYSERR_INVALHANDLE
constexpr Result noDriver = 6;         // MMSYSERR_NODRIVER: the device is gone
constexpr Result noMemory = 7;         // MMSYSERR_NOMEM
constexpr Result invalidParameter = 11; // MMSYSERR_INVALPARAM
constexpr Result unprepared = 64;      // MIDIERR_UNPREPARED
constexpr Result stillPlaying = 65;    // MIDIERR_STILLPLAYING: the driver still holds a buffer
constexpr Result notReady = 67;        // MIDIERR_NOTREADY
}

// An open device (HMIDIOUT, HMIDIIN, or what the system keeps for one); 0 is none.
using Handle = uintptr_t;

// One buffer lent to the driver, in place of MIDIHDR. The backend owns it and its bytes and keeps
// both at one address from prepare to a successful unprepare; in between the driver may read
// (output) or write (input) the bytes at any time.
struct Header
{
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // What the system keeps for the buffer while it is prepared (the real MIDIHDR).
    uintptr_t record = 0;
};

// What winmm's input callback reports, called on the driver's thread inside that callback: no
// winmm call may be made from here, nothing may wait or allocate; only a CallbackSignal's calls
// are allowed.
class InputEvents
{
public:
    virtual ~InputEvents() = default;
    // MIM_DATA: one short message, packed as winmm packs it (status in the low byte).
    virtual void shortMessage(uint32_t packed) = 0;
    // MIM_LONGDATA (or MIM_LONGERROR): a queued buffer comes back holding bytesRecorded bytes of
    // System Exclusive data; it stays prepared and may be queued again.
    virtual void bufferReturned(Header& header, uint32_t bytesRecorded) = 0;
};

// What winmm's callback may use to hand data to another thread: Microsoft's documentation allows
// only a few system calls there, among them EnterCriticalSection, LeaveCriticalSection and
// SetEvent.
class CallbackSignal
{
public:
    virtual ~CallbackSignal() = default;
    virtual void lock() = 0;   // EnterCriticalSection
    virtual void unlock() = 0; // LeaveCriticalSection
    // SetEvent on an auto-reset event.
    virtual void set() = 0;
    // Waits until set() was called since the last wait returned, or the time is up. Never inside
    // winmm's callback.
    virtual void wait(int timeoutMs) = 0;
};

// The winmm calls the backend makes. Device numbers are indices in winmm's list of that moment.
class System
{
public:
    virtual ~System() = default;

    // A fresh critical section and event for one input; null when the system has none left.
    virtual std::unique_ptr<CallbackSignal> makeCallbackSignal() = 0;

    virtual unsigned midiOutGetNumDevs() = 0;
    // The device's name (szPname of MIDIOUTCAPSW).
    virtual Result midiOutGetDevCapsW(unsigned device, std::u16string& name) = 0;
    // Opens the device so that outWait() can wait for a sent buffer to come back.
    virtual Result midiOutOpen(unsigned device, Handle& handle) = 0;
    virtual Result midiOutPrepareHeader(Handle handle, Header& header) = 0;
    virtual Result midiOutLongMsg(Handle handle, Header& header) = 0;
    virtual Result midiOutShortMsg(Handle handle, uint32_t packed) = 0;
    // Ends every send in progress and hands its buffers back.
    virtual Result midiOutReset(Handle handle) = 0;
    virtual Result midiOutUnprepareHeader(Handle handle, Header& header) = 0;
    virtual Result midiOutClose(Handle handle) = 0;
    // The header's done flag (MHDR_DONE): the driver has handed the sent buffer back.
    virtual bool outHeaderDone(Handle handle, const Header& header) = 0;
    // Waits until the driver signals the output (a sent buffer came back) or the time is up.
    virtual void outWait(Handle handle, int timeoutMs) = 0;

    virtual unsigned midiInGetNumDevs() = 0;
    virtual Result midiInGetDevCapsW(unsigned device, std::u16string& name) = 0;
    // Opens the device with winmm's callback reporting to `events`, which must outlive every
    // callback: nothing promises that none comes after midiInClose returned.
    virtual Result midiInOpen(unsigned device, InputEvents& events, Handle& handle) = 0;
    virtual Result midiInPrepareHeader(Handle handle, Header& header) = 0;
    virtual Result midiInAddBuffer(Handle handle, Header& header) = 0;
    virtual Result midiInStart(Handle handle) = 0;
    virtual Result midiInStop(Handle handle) = 0;
    // Stops input and hands every queued buffer back through the callback.
    virtual Result midiInReset(Handle handle) = 0;
    virtual Result midiInUnprepareHeader(Handle handle, Header& header) = 0;
    virtual Result midiInClose(Handle handle) = 0;
};

struct Options
{
    // A send gives up, and its caller goes on, when the driver has not handed the buffer back this
    // long after the bytes could have left at the slowest rate below, counted from the call (an
    // interface that stopped draining or is gone, a driver that sends inside its call or never
    // returns from it), so that no thread, the message thread least of all, waits for ever. The
    // link's own timeouts then report the missing reply. Starting, stopping and closing a port
    // wait for the driver no longer than this either.
    int stallLimitMs = 3000;
    // winmm tells only when a whole buffer has gone: until then the bytes may still be on the
    // cable, which carries 31250 baud, 3125 bytes a second.
    int slowestBytesPerSecond = 3125;
    // How long closing an input, or a send that gave up, waits after the reset for the driver to
    // hand its buffers back before they are unprepared. A driver may hand them back a moment
    // after the reset returned; what it still holds after this stays allocated for good.
    int handBackLimitMs = 1000;
    // Buffers queued for System Exclusive input and their size: together they hold three read
    // blocks of about 4.7 KB, so the driver has room while the link handles the previous one.
    int inputBuffers = 16;
    int inputBufferBytes = 1024;
    // Room for the bytes of short messages (real-time bytes among them) that winmm's callback
    // keeps until the input's thread takes them; a flood beyond it, while the port's callback is
    // busy, is dropped.
    int shortMessageBytes = 4096;
    // A System Exclusive message longer than this is dropped instead of growing without end. The
    // device's longest frame is under 5 KiB.
    size_t largestSysEx = 1024 * 1024;
};

// winmm itself, made once and never destroyed; Windows builds only.
System& winmmSystem();

// A backend over the given system, which must outlive it and every port it opens (an input closed
// from its own callback lets go of its device a moment after the callback returns). A port closed
// while its driver still holds a call goes on in its thread until the call returns, then closes
// the device; destroying the backend waits a while (handBackLimitMs) for such threads.
std::unique_ptr<Backend> makeBackend(System& system, Options options = {});
}

namespace midiports
{
// The backend over winmm; the one the tool uses on Windows. Defined only in Windows builds.
Backend& winmmBackend();
}
