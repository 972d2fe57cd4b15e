#pragma once
// In-memory MIDI ports for the tests: a configurable set of named inputs and outputs. An output
// can be wired to an endpoint (the emulated programmer); the endpoint's replies arrive on a
// chosen input, delivered on a thread of their own as a MIDI driver's input thread would
// deliver them. The device link sees only the port layer and cannot tell this from JUCE's MIDI.

#include "platform/MidiPorts.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace testmidi
{
// How an endpoint answers: each reply is one complete MIDI message (a System Exclusive frame
// F0 ... F7 normally), delivered to the wired input after delayMs, in the order sent among
// replies that fall due at the same time.
class ReplyChannel
{
public:
    virtual ~ReplyChannel() = default;
    virtual void send(std::vector<uint8_t> message, int delayMs = 0) = 0;
    // The same with a delay in microseconds, for models of a link's pace where whole
    // milliseconds are too coarse. Channels without it round up to milliseconds.
    virtual void sendAfterMicroseconds(std::vector<uint8_t> message, int64_t delayUs)
    {
        send(std::move(message), (int) ((delayUs + 999) / 1000));
    }
};

// Something behind an output: the emulated programmer, or a test's own stand-in. The backend
// calls its endpoints one at a time (a cable carries one message at a time), from whichever
// thread sends: the test's, the message thread, or the delivery thread when a callback sends.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    // One complete message the host sent on a wired output (through the port or a ping), on the
    // sender's thread. outputIndex names the output it came through.
    virtual void receiveFromHost(int outputIndex, const uint8_t* data, int size, ReplyChannel& replies) = 0;
};

// Replies and injected messages are queued with their due time and delivered in order by one
// delivery thread of the backend's own (never the message thread, never the sender's thread) to
// every open, started port of their input; a message for an input that is closed or stopped when
// it falls due is dropped. Ports may outlive the backend; they then receive nothing.
class InMemoryBackend : public midiports::Backend
{
public:
    InMemoryBackend();
    ~InMemoryBackend() override;

    // Adds a port, listed after the others, and returns its index: the number every other call
    // names it by, which never changes. The identifier defaults to a unique text derived from the
    // name.
    int addInput(const juce::String& name, const juce::String& identifier = {});
    int addOutput(const juce::String& name, const juce::String& identifier = {});

    // Hot-plugging. A device plugged in is listed at a place of the system's choosing, often
    // before ports listed earlier, which then move down the listing (and the pings by index with
    // them); its index is the next one all the same. A port unplugged is no longer listed and no
    // longer opens ("no longer present"); what is open on it stays as it was (the test wires the
    // device anew, or takes it off).
    int insertInput(int listPosition, const juce::String& name, const juce::String& identifier = {});
    int insertOutput(int listPosition, const juce::String& name, const juce::String& identifier = {});
    void unlistInput(int inputIndex);
    void unlistOutput(int outputIndex);

    // Messages sent on output outputIndex (by an opened port or a ping) go to the endpoint,
    // whose replies arrive on input inputIndex. The caller keeps the endpoint alive until the
    // backend is destroyed or the wire is removed (nullptr endpoint).
    void wire(int outputIndex, Endpoint* endpoint, int inputIndex);

    // Makes opening a port fail (as a busy or vanished device would), giving the reason.
    void setInputOpenFails(int inputIndex, bool fails, const juce::String& why = midiports::couldNotOpen::inUse);
    void setOutputOpenFails(int outputIndex, bool fails, const juce::String& why = midiports::couldNotOpen::inUse);
    void setPingOpenFails(int outputIndex, bool fails, const juce::String& why = midiports::couldNotOpen::inUse);
    void setPingNameQueryFails(int outputIndex, bool fails);

    // Delivers a message to an input as if a device had sent it (for tests without an endpoint).
    void injectIntoInput(int inputIndex, std::vector<uint8_t> message, int delayMs = 0);
    // The channel an endpoint's replies take to an input, for replies it sends on its own
    // account, outside a host's send (a device that answers late). Valid while the backend lives.
    std::unique_ptr<ReplyChannel> replyChannel(int inputIndex);

    // Waits until no reply is queued or being delivered (each was delivered, or dropped because
    // its input was closed or stopped). True when the queue ran empty within the time limit.
    bool waitUntilIdle(int timeoutMs = 5000);

    // What happened, for assertions. Open outputs count opened ports and ping outputs alike;
    // the messages sent to an output include its pings.
    int getOpenInputCount() const;
    int getOpenOutputCount() const;
    int getPingCount(int outputIndex) const;
    std::vector<std::vector<uint8_t>> getMessagesSentTo(int outputIndex) const;
    // Forgets the messages recorded for every output (ping counts stay): long runs, such as the
    // benchmarks' 8 MiB transfers, would otherwise keep every frame sent.
    void clearMessagesSent();

    // midiports::Backend
    juce::Array<midiports::PortInfo> getAvailableInputs() override;
    juce::Array<midiports::PortInfo> getAvailableOutputs() override;
    using midiports::Backend::openInput;
    using midiports::Backend::openOutput;
    using midiports::Backend::openPingOutput;
    std::unique_ptr<midiports::MidiInputPort> openInput(const juce::String& identifier, midiports::InputCallback* callback,
                                                        juce::String& whyNot) override;
    std::unique_ptr<midiports::MidiOutputPort> openOutput(const juce::String& identifier, juce::String& whyNot) override;
    int getNumPingOutputs() override;
    std::unique_ptr<midiports::PingOutput> openPingOutput(int index, juce::String& whyNot) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

// Installs a backend as the process's current one for the lifetime of this object.
class ScopedBackend
{
public:
    explicit ScopedBackend(midiports::Backend& backend) { midiports::setCurrent(&backend); }
    ~ScopedBackend() { midiports::setCurrent(nullptr); }
};
}
