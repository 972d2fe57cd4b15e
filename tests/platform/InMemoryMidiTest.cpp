// The in-memory MIDI ports the device-link tests run on.
#include <gtest/gtest.h>

#include "InputRecorder.h"
#include "emulator/InMemoryMidi.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace
{
using Bytes = std::vector<uint8_t>;
using platformtest::Recorder;

// Wraps a body in the frame bytes: sysex({ 0x01 }) gives F0 01 F7. The body is not masked, so
// callers pass only 7-bit values.
Bytes sysex(std::initializer_list<uint8_t> body)
{
    Bytes message { 0xF0 };
    message.insert(message.end(), body);
    message.push_back(0xF7);
    return message;
}

juce::MidiMessage toMidi(const Bytes& bytes)
{
    return juce::MidiMessage(bytes.data(), (int) bytes.size());
}

// Answers every message with the replies a test sets up, and records what it got.
class ScriptedEndpoint : public testmidi::Endpoint
{
public:
    // One scripted answer. In the delayed-replies test, a reply with a 60 ms delay arrives after
    // zero-delay replies sent later.
    struct Reply
    {
        Bytes message;
        int delayMs;
    };

    // Runs on whatever thread sends to the wired output. It records the output index, a copy of
    // the bytes and the calling thread under the mutex, then hands over every scripted reply in
    // order and then the echo. The exchange on inside fails the test if a second call enters
    // before the first has finished.
    void receiveFromHost(int outputIndex, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        EXPECT_FALSE(inside.exchange(true)) << "two messages at once";
        {
            const std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back(outputIndex, Bytes(data, data + size));
            threads.push_back(std::this_thread::get_id());
        }
        // The script is replayed for every message and never used up, so each request gets the
        // same replies.
        for (const auto& reply : script)
            replies.send(reply.message, reply.delayMs);
        if (echo)
            replies.send(Bytes(data, data + size));
        // Cleared only after the replies are handed over, so the overlap check also covers the
        // sending of replies.
        inside = false;
    }

    // Tests set script and echo before sending. received and threads are appended together, so
    // entry i of each belongs to the same message.
    std::vector<Reply> script;
    bool echo = false;
    std::atomic<bool> inside { false };
    std::mutex mutex;
    std::vector<std::pair<int, Bytes>> received;
    std::vector<std::thread::id> threads;
};

// Two inputs and two outputs; output 0 is wired to the endpoint, which answers on input 0.
class InMemoryMidiTest : public ::testing::Test
{
protected:
    // The tests also use these indexes as positions in getAvailableInputs and getAvailableOutputs.
    // The listing test shows that ports are listed in the order they were added.
    InMemoryMidiTest()
    {
        in0 = backend.addInput("QVD Programmer");
        in1 = backend.addInput("Other In");
        out0 = backend.addOutput("QVD Programmer");
        out1 = backend.addOutput("Other Out");
        backend.wire(out0, &endpoint, in0);
    }

    // Returns null without starting when the open fails. Starting matters, because replies to a
    // port that is opened but not started are dropped.
    std::unique_ptr<midiports::MidiInputPort> openStarted(int index, Recorder& recorder)
    {
        auto port = backend.openInput(backend.getAvailableInputs()[index].identifier, &recorder);
        if (port != nullptr)
            port->start();
        return port;
    }

    std::unique_ptr<midiports::MidiOutputPort> openOut(int index)
    {
        return backend.openOutput(backend.getAvailableOutputs()[index].identifier);
    }

    ScriptedEndpoint endpoint; // outlives the backend
    // Declared after endpoint so that, by reverse member order, it is destroyed first, while its
    // wiring still points at a live endpoint.
    testmidi::InMemoryBackend backend;
    // -1 until the constructor assigns the indexes that addInput and addOutput return.
    int in0 = -1, in1 = -1, out0 = -1, out1 = -1;
};

// The third input has its own identifier. The two lists together need five distinct identifiers,
// because an input and an output are both named "QVD Programmer".
TEST_F(InMemoryMidiTest, ListsPortsWithUniqueIdentifiersThatOpenThem)
{
    backend.addInput("Named", "custom-id");
    const auto inputs = backend.getAvailableInputs();
    const auto outputs = backend.getAvailableOutputs();
    ASSERT_EQ(inputs.size(), 3);
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(inputs[0].name, "QVD Programmer");
    EXPECT_EQ(inputs[2].identifier, "custom-id");
    EXPECT_EQ(outputs[1].name, "Other Out");

    juce::StringArray identifiers;
    for (const auto& port : inputs)
        identifiers.add(port.identifier);
    for (const auto& port : outputs)
        identifiers.add(port.identifier);
    // false asks for a case-sensitive comparison, so identifiers that differ only in case count as
    // different.
    identifiers.removeDuplicates(false);
    EXPECT_EQ(identifiers.size(), 5) << "an input and an output of the same name need different identifiers";

    Recorder recorder;
    auto input = backend.openInput("custom-id", &recorder);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getName(), "Named");
    EXPECT_EQ(input->getIdentifier(), "custom-id");
    auto output = openOut(1);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->getName(), "Other Out");
    EXPECT_EQ(backend.getOpenInputCount(), 1);
    EXPECT_EQ(backend.getOpenOutputCount(), 1);

    EXPECT_EQ(backend.openInput("unknown", &recorder), nullptr);
    EXPECT_EQ(backend.openOutput("unknown"), nullptr);
    // An output's identifier is refused by openInput, even though an input has the same name.
    EXPECT_EQ(backend.openInput(outputs[1].identifier, &recorder), nullptr);

    input.reset();
    output.reset();
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
}

TEST_F(InMemoryMidiTest, RepliesArriveWholeInOrderOnTheDeliveryThread)
{
    // A frame far larger than the small replies, to show that it reaches the callback as one
    // message and is not cut.
    Bytes big(4689, 0x55);
    big.front() = 0xF0;
    big.back() = 0xF7;
    endpoint.script = { { sysex({ 0x01 }), 0 }, { big, 0 }, { sysex({ 0x03 }), 0 } };

    Recorder recorder;
    auto input = openStarted(in0, recorder);
    auto output = openOut(out0);
    ASSERT_TRUE(input && output);
    // Because the test runs on the message thread, anyOnMessageThread staying false shows that
    // deliveries ran on another thread.
    ASSERT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());

    const auto request = sysex({ 0x7D, 0x08, 0x00, 0x01 });
    output->sendMessageNow(toMidi(request));

    // The endpoint ran on the sender's thread, before the send returned.
    ASSERT_EQ(endpoint.received.size(), 1u);
    // Read without the endpoint's lock because the endpoint ran inside sendMessageNow, which has
    // already returned.
    EXPECT_EQ(endpoint.received[0], std::make_pair(out0, request));
    EXPECT_EQ(endpoint.threads[0], std::this_thread::get_id());
    EXPECT_EQ(backend.getMessagesSentTo(out0), std::vector<Bytes> { request });

    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { sysex({ 0x01 }), big, sysex({ 0x03 }) }));
    // The delivery thread writes threads and sources, so they are read under the recorder's lock.
    const std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_FALSE(recorder.anyOnMessageThread);
    for (size_t i = 0; i < recorder.threads.size(); ++i)
    {
        EXPECT_NE(recorder.threads[i], std::this_thread::get_id());
        EXPECT_EQ(recorder.sources[i], input.get());
    }
}

TEST_F(InMemoryMidiTest, DelayedRepliesArriveByDueTimeAndSendingOrder)
{
    // Traced: 0x0A is due after 60 ms, 0x0B and 0x0C at once. The arrival order is therefore 0B,
    // 0C, 0A, which sorts by due time and breaks ties by the order sent.
    endpoint.script = { { sysex({ 0x0A }), 60 }, { sysex({ 0x0B }), 0 }, { sysex({ 0x0C }), 0 } };
    Recorder recorder;
    auto input = openStarted(in0, recorder);
    // The temporary output is destroyed at the end of this statement. The replies already queued
    // still arrive, as the check below shows.
    openOut(out0)->sendMessageNow(toMidi(sysex({ 0x00 })));

    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { sysex({ 0x0B }), sysex({ 0x0C }), sysex({ 0x0A }) }));
}

TEST_F(InMemoryMidiTest, RepliesReachOnlyTheWiredInputAndOnlyWhileItIsStarted)
{
    // With echo on, every message comes back as itself, so the messages that arrive show which
    // sends were delivered.
    endpoint.echo = true;
    Recorder wired, other;
    auto input = backend.openInput(backend.getAvailableInputs()[in0].identifier, &wired);
    auto otherInput = openStarted(in1, other);
    auto output = openOut(out0);

    output->sendMessageNow(toMidi(sysex({ 0x01 }))); // opened, not yet started: dropped
    ASSERT_TRUE(backend.waitUntilIdle());
    input->start();
    output->sendMessageNow(toMidi(sysex({ 0x02 })));
    ASSERT_TRUE(backend.waitUntilIdle());
    input->stop();
    output->sendMessageNow(toMidi(sysex({ 0x03 }))); // stopped: dropped
    ASSERT_TRUE(backend.waitUntilIdle());
    input->start();
    endpoint.echo = false;
    // Echo is off now, so the only reply is 0x04, due after 40 ms.
    endpoint.script = { { sysex({ 0x04 }), 40 } };
    output->sendMessageNow(toMidi(sysex({ 0x00 })));
    input.reset(); // closed before the reply falls due: dropped
    ASSERT_TRUE(backend.waitUntilIdle());

    EXPECT_EQ(wired.messages(), std::vector<Bytes> { sysex({ 0x02 }) });
    // The other input was started but is not wired, so it gets nothing.
    EXPECT_EQ(other.count(), 0u);

    // An unwired output reaches nobody but is still recorded.
    openOut(out1)->sendMessageNow(toMidi(sysex({ 0x05 })));
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(backend.getMessagesSentTo(out1), std::vector<Bytes> { sysex({ 0x05 }) });
}

TEST_F(InMemoryMidiTest, CallbacksMayAnswerThroughTheOutputFromTheDeliveryThread)
{
    // The link sends the next block from its input callback; the device answers each one.
    endpoint.echo = true;
    auto output = openOut(out0);
    Recorder recorder;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage& message) {
        // Byte 1 is the first body byte after F0. It is used as a counter, and the callback
        // answers up to 100, so messages 0 through 100 make 101 in all.
        const auto counter = message.getRawData()[1];
        if (counter < 100)
            output->sendMessageNow(toMidi(sysex({ (uint8_t) (counter + 1) })));
    };
    auto input = openStarted(in0, recorder);
    output->sendMessageNow(toMidi(sysex({ 0x00 })));

    ASSERT_TRUE(recorder.waitFor(101));
    ASSERT_TRUE(backend.waitUntilIdle());
    const auto messages = recorder.messages();
    ASSERT_EQ(messages.size(), 101u);
    // Each position holds its own counter, so the chain of send, echo and callback kept its order.
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i][1], i);
}

TEST_F(InMemoryMidiTest, EndpointSeesOneMessageAtATimeFromConcurrentSenders)
{
    auto output = openOut(out0);
    // 200 sends from each of two threads. The inside flag in the endpoint fails the test if two
    // calls overlap.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            output->sendMessageNow(toMidi(sysex({ 0x01 })));
    });
    for (int i = 0; i < 200; ++i)
        output->sendMessageNow(toMidi(sysex({ 0x02 })));
    other.join();
    EXPECT_EQ(endpoint.received.size(), 400u);
    EXPECT_EQ(backend.getMessagesSentTo(out0).size(), 400u);
}

TEST_F(InMemoryMidiTest, ClosingAnInputDuringDeliveryEndsItsCallbacksBeforeReturning)
{
    // Kept on the heap so that it can be destroyed as soon as the port is closed.
    auto recorder = std::make_unique<Recorder>();
    std::atomic<bool> portGone { false };
    std::atomic<int> callsAfterClose { 0 };
    // Each callback sleeps 300 µs, so most of the 300 injected messages are still pending when the
    // port closes. Any callback that sees portGone ran after the close returned.
    recorder->onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) {
        if (portGone)
            ++callsAfterClose;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    };
    auto input = openStarted(in0, *recorder);
    for (int i = 0; i < 300; ++i)
        backend.injectIntoInput(in0, sysex({ (uint8_t) (i & 0x7F) }));

    ASSERT_TRUE(recorder->waitFor(5));
    input.reset();
    portGone = true;
    recorder.reset(); // the callback object may go as soon as the port is closed

    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(callsAfterClose, 0);
}

TEST_F(InMemoryMidiTest, ClosingDoesNotDeadlockWithACallbackWaitingBrieflyOnTheClosingThread)
{
    // The link closes ports while holding its own lock, which its callback also takes: the
    // callback waits with a time limit, and the close waits for the callback to give up.
    std::timed_mutex linkLock;
    std::atomic<bool> entered { false };
    std::atomic<bool> gaveUp { false };
    Recorder recorder;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) {
        // The test thread holds linkLock through the close, so the callback can only time out and
        // set gaveUp. gaveUp being true after reset returns shows that the close waited for the
        // callback.
        entered = true;
        if (linkLock.try_lock_for(std::chrono::milliseconds(100)))
            linkLock.unlock();
        else
            gaveUp = true;
    };
    auto input = openStarted(in0, recorder);

    {
        const std::lock_guard<std::timed_mutex> hold(linkLock);
        backend.injectIntoInput(in0, sysex({ 0x01 }));
        // Spins until the callback is running, so the close happens in the middle of a callback.
        while (! entered)
            std::this_thread::yield();
        input.reset();
        EXPECT_TRUE(gaveUp) << "the close returned while the callback was still running";
    }
    ASSERT_TRUE(backend.waitUntilIdle());
}

TEST_F(InMemoryMidiTest, ACallbackMayStopOrCloseItsOwnPort)
{
    Recorder stopper;
    std::unique_ptr<midiports::MidiInputPort> input;
    // Once the first callback stops the port, the second message is dropped, so the count stays 1.
    stopper.onEach = [&](midiports::MidiInputPort* source, const juce::MidiMessage&) { source->stop(); };
    input = openStarted(in0, stopper);
    backend.injectIntoInput(in0, sysex({ 0x01 }));
    backend.injectIntoInput(in0, sysex({ 0x02 }));
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(stopper.count(), 1u);

    Recorder closer;
    // Here the port is destroyed from its own delivery thread. The second message is dropped and
    // no input stays open.
    closer.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) { input.reset(); };
    // Assigning closes the stopped port before the new one takes its place.
    input = openStarted(in0, closer);
    backend.injectIntoInput(in0, sysex({ 0x03 }));
    backend.injectIntoInput(in0, sysex({ 0x04 }));
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(closer.count(), 1u);
    EXPECT_EQ(backend.getOpenInputCount(), 0);
}

TEST_F(InMemoryMidiTest, FailureKnobsMakeOpensFailUntilCleared)
{
    struct Knob
    {
        const char* name;
        std::function<void(bool)> set;
        std::function<bool()> opens;
    };
    Recorder recorder;
    // For each knob, the open succeeds, fails while the knob is set, and succeeds again once it is
    // cleared. For the name query, the ping may open while queryName fails.
    const Knob knobs[] = {
        { "input open", [&](bool f) { backend.setInputOpenFails(in0, f); },
          [&] { return backend.openInput(backend.getAvailableInputs()[in0].identifier, &recorder) != nullptr; } },
        { "output open", [&](bool f) { backend.setOutputOpenFails(out0, f); },
          [&] { return openOut(out0) != nullptr; } },
        { "ping open", [&](bool f) { backend.setPingOpenFails(out0, f); },
          [&] { return backend.openPingOutput(out0) != nullptr; } },
        { "ping name query", [&](bool f) { backend.setPingNameQueryFails(out0, f); },
          [&] {
              juce::String name;
              auto ping = backend.openPingOutput(out0);
              return ping != nullptr && ping->queryName(name) && name == "QVD Programmer";
          } },
    };
    for (const auto& knob : knobs)
    {
        EXPECT_TRUE(knob.opens()) << knob.name;
        knob.set(true);
        EXPECT_FALSE(knob.opens()) << knob.name;
        knob.set(false);
        EXPECT_TRUE(knob.opens()) << knob.name;
    }
    // A failing output does not stop the other one, nor pings through the failing one.
    backend.setOutputOpenFails(out0, true);
    EXPECT_NE(openOut(out1), nullptr);
    EXPECT_NE(backend.openPingOutput(out0), nullptr);
    // Every port opened in this test was a temporary that has already been destroyed, so both
    // counts are back to 0.
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
}

TEST_F(InMemoryMidiTest, PingsByIndexReachTheEndpointAndAreCounted)
{
    endpoint.echo = true;
    Recorder recorder;
    auto input = openStarted(in0, recorder);
    // Ping outputs are indexed like outputs, so 2 and -1 are out of range and give null.
    EXPECT_EQ(backend.getNumPingOutputs(), 2);
    EXPECT_EQ(backend.openPingOutput(2), nullptr);
    EXPECT_EQ(backend.openPingOutput(-1), nullptr);

    // A complete F0…F7 frame, which sendSysEx accepts. Data without F0 at its start is refused,
    // and so is an empty send.
    const Bytes ping { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x00, 0x01, 0xF7 };
    {
        auto output = backend.openPingOutput(out0);
        ASSERT_NE(output, nullptr);
        // A ping output counts as an open output while it exists.
        EXPECT_EQ(backend.getOpenOutputCount(), 1);
        juce::String name;
        ASSERT_TRUE(output->queryName(name));
        EXPECT_EQ(name, "QVD Programmer");
        EXPECT_TRUE(output->sendSysEx(ping.data(), (int) ping.size()));
        const uint8_t notSysEx[] = { 0x90, 0x40, 0x7F };
        EXPECT_FALSE(output->sendSysEx(notSysEx, 3));
        EXPECT_FALSE(output->sendSysEx(nullptr, 0));
    }
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
    // out1 is not wired, so this ping is counted and recorded but never reaches the endpoint.
    EXPECT_TRUE(backend.openPingOutput(out1)->sendSysEx(ping.data(), (int) ping.size()));

    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(backend.getPingCount(out0), 1);
    EXPECT_EQ(backend.getPingCount(out1), 1);
    EXPECT_EQ(endpoint.received, (std::vector<std::pair<int, Bytes>> { { out0, ping } }));
    EXPECT_EQ(recorder.messages(), std::vector<Bytes> { ping });
    EXPECT_EQ(backend.getMessagesSentTo(out1), std::vector<Bytes> { ping });

    // Clearing forgets the frames but not the ping counts.
    backend.clearMessagesSent();
    EXPECT_TRUE(backend.getMessagesSentTo(out0).empty());
    EXPECT_TRUE(backend.getMessagesSentTo(out1).empty());
    EXPECT_EQ(backend.getPingCount(out1), 1);
}

TEST_F(InMemoryMidiTest, WaitUntilIdleWaitsForQueuedAndRunningDeliveries)
{
    std::atomic<bool> release { false };
    Recorder recorder;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage& message) {
        if (message.getRawData()[1] == 0x02)
            while (! release)
                std::this_thread::yield();
    };
    auto input = openStarted(in0, recorder);

    // The third argument delays delivery. waitUntilIdle still waits for this queued delivery.
    backend.injectIntoInput(in0, sysex({ 0x01 }), 50);
    ASSERT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(recorder.count(), 1u);

    backend.injectIntoInput(in0, sysex({ 0x02 }));
    // The callback spins until release is set, so the short wait times out and returns false.
    EXPECT_FALSE(backend.waitUntilIdle(50)); // the callback is still running
    release = true;
    EXPECT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(InMemoryMidi, PortsMayOutliveTheBackend)
{
    Recorder recorder;
    std::unique_ptr<midiports::MidiInputPort> input;
    std::unique_ptr<midiports::MidiOutputPort> output;
    {
        testmidi::InMemoryBackend backend;
        backend.addInput("In");
        backend.addOutput("Out");
        input = backend.openInput(backend.getAvailableInputs()[0].identifier, &recorder);
        output = backend.openOutput(backend.getAvailableOutputs()[0].identifier);
        input->start();
        // The backend is destroyed with this message still queued. The ports stay usable
        // afterwards, and the zero count shows that the queued message was never delivered.
        backend.injectIntoInput(0, sysex({ 0x01 }), 10000); // still queued at the end
    }
    output->sendMessageNow(toMidi(sysex({ 0x02 })));
    EXPECT_EQ(input->getName(), "In");
    input.reset();
    output.reset();
    EXPECT_EQ(recorder.count(), 0u);
}
}
