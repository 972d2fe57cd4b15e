#pragma once
// The MIDI port layer under the device link. The link is written once against these classes and
// runs unchanged on any backend: ALSA's raw MIDI in the shipped tool on Linux (RawMidi.h), JUCE's
// MIDI ports elsewhere, or the in-memory ports of the tests, where outputs can be wired to an
// emulated programmer.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace midiports
{
class MidiInputPort;

// One listed port: what the system calls it, and the identifier that opens it.
struct PortInfo
{
    juce::String name;
    juce::String identifier;
};

// Receives the messages of an open, started input. Called on the input's own thread (the port's
// reading thread or the MIDI driver's thread in the shipped tool, a delivery thread in the
// tests), never on the message thread; System Exclusive messages arrive whole.
class InputCallback
{
public:
    virtual ~InputCallback() = default;
    virtual void handleIncomingMidiMessage(MidiInputPort* source, const juce::MidiMessage& message) = 0;
};

// An open input. Messages reach the callback only between start() and stop(); the destructor
// stops and closes the port.
// stop() and the destructor return only when no callback of this port is running any more, so
// the callback's object may go right after. Called from inside this port's own callback they
// return at once (the running call is the caller's own and is the last one). Because they wait,
// the thread that stops or closes a port must not hold anything the callback waits for without a
// time limit (a lock the callback takes, the message thread while the callback needs it): move
// the port out under the lock and destroy it after releasing the lock, or let the callback wait
// with a time limit and give up.
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual juce::String getName() const = 0;
    virtual juce::String getIdentifier() const = 0;
};

// An open output; the destructor closes it.
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;
    virtual juce::String getName() const = 0;
    // Sends at once, from the calling thread (any thread); false when the send gave up on an
    // interface that did not take the message within its allowance (see sendAllowance).
    virtual bool sendMessageNow(const juce::MidiMessage& message) = 0;
    // Closes the port now (message thread); false when what it still held had to be dropped
    // because the interface did not let it out within its allowance. Nothing is sent afterwards;
    // the destructor closes a port that was not closed this way.
    virtual bool close() { return true; }
};

// An output opened by its index for one raw System Exclusive send, the way the discovery pings
// every output of the system before any port is held. The destructor closes it.
class PingOutput
{
public:
    virtual ~PingOutput() = default;
    // The device's name; false when it cannot be queried.
    virtual bool queryName(juce::String& name) = 0;
    // Sends one complete System Exclusive message (F0 ... F7); false when the send failed or gave
    // up.
    virtual bool sendSysEx(const uint8_t* data, int size) = 0;
    // As MidiOutputPort::close.
    virtual bool close() { return true; }
};

// What every PingOutput::sendSysEx accepts: one message from F0 to F7.
inline bool isWholeSysEx(const uint8_t* data, int size)
{
    return data != nullptr && size >= 2 && data[0] == 0xF0 && data[size - 1] == 0xF7;
}

// How long bytes may take to leave an interface before a send (or a close waiting for them) gives
// up: their time on a MIDI cable at the slowest rate, plus the stall limit. One rule for every
// backend.
inline std::chrono::milliseconds sendAllowance(size_t bytes, int stallLimitMs, int slowestBytesPerSecond)
{
    const int64_t cableMs = (int64_t) bytes * 1000 / std::max(1, slowestBytesPerSecond);
    return std::chrono::milliseconds(std::max<int64_t>(0, (int64_t) stallLimitMs + cableMs));
}

// Why a port could not be opened, in the words every backend uses where the system tells the
// same thing; a backend says more in words of its own where it knows more.
namespace couldNotOpen
{
// Another program holds the port (a sequencer client, a music program, another copy of the tool).
inline const char* const inUse = "in use by another program";
// The port is not there any more (unplugged, or the list changed).
inline const char* const gone = "no longer present";
}

class Backend
{
public:
    virtual ~Backend() = default;

    virtual juce::Array<PortInfo> getAvailableInputs() = 0;
    virtual juce::Array<PortInfo> getAvailableOutputs() = 0;

    // Null when the port cannot be opened, with the reason in `whyNot` (for a log line: "in use
    // by another program"), empty when the system does not say. The input starts stopped.
    virtual std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback,
                                                     juce::String& whyNot) = 0;
    virtual std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier, juce::String& whyNot) = 0;

    // The outputs the discovery pings by index, in the order of getAvailableOutputs: their count,
    // and one opened by its index (null, with the reason, when it cannot be opened).
    virtual int getNumPingOutputs() = 0;
    virtual std::unique_ptr<PingOutput> openPingOutput(int index, juce::String& whyNot) = 0;

    // The same, for callers that do not need the reason.
    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback)
    {
        juce::String ignored;
        return openInput(identifier, callback, ignored);
    }
    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier)
    {
        juce::String ignored;
        return openOutput(identifier, ignored);
    }
    std::unique_ptr<PingOutput> openPingOutput(int index)
    {
        juce::String ignored;
        return openPingOutput(index, ignored);
    }
};

// The backend in use unless a test installed another one: raw MIDI on Linux, winmm on Windows
// (WinMidi.h), JUCE's MIDI elsewhere.
Backend& current();

// Installs a backend for the whole process (tests); null restores the platform's own. The caller
// keeps the backend alive while anything may use it.
void setCurrent(Backend* backend);

// The backend on JUCE's MIDI ports. JUCE holds its own lock while it calls an input's callback
// and while it opens or closes ports, so a callback must not open ports, nor start or close
// other ports; sending, and stopping or closing its own port, are fine.
Backend& juceBackend();
}
