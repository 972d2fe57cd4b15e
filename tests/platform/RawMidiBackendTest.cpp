// The raw MIDI backend over a fake of the kernel's raw MIDI devices: listing, opening, frames of
// any size written whole into a 4096-byte buffer that drains slowly, and input bytes cut anywhere
// assembled into whole messages. The last tests use ALSA itself on this machine.
#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "emulator/FakeRawMidi.h"
#include "platform/MidiPorts.h"
#include "platform/RawMidi.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>

namespace
{
using namespace platformtest;
using testmidi::FakeRawMidi;
using Direction = midiports::rawmidi::Direction;

class RawMidiBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Card 1 is missing, as after an unplugged interface; device 1 of card 0 only listens.
        fake.addDevice(0, 0, "Interface A MIDI", { "Interface A MIDI 1", "Interface A MIDI 2" }, { "Interface A MIDI 1" });
        fake.addDevice(0, 1, "Interface A In", {}, { "" });
        fake.addDevice(2, 0, "QVD Programmer", { "" }, { "" });
    }

    midiports::rawmidi::Options quick()
    {
        midiports::rawmidi::Options options;
        options.stallLimitMs = 200;
        options.readPollMs = 5;
        return options;
    }

    FakeRawMidi fake;
};

TEST_F(RawMidiBackend, ListsEverySubdeviceOfEveryCardByNameAndHardwareAddress)
{
    const auto backend = midiports::rawmidi::makeBackend(fake);
    EXPECT_EQ(describe(backend->getAvailableOutputs()),
              (std::vector<std::string> { "Interface A MIDI 1 @ hw:0,0,0", "Interface A MIDI 2 @ hw:0,0,1", "QVD Programmer @ hw:2,0,0" }));
    EXPECT_EQ(describe(backend->getAvailableInputs()),
              (std::vector<std::string> { "Interface A MIDI 1 @ hw:0,0,0", "Interface A In @ hw:0,1,0", "QVD Programmer @ hw:2,0,0" }));

    // The discovery pings the same outputs by their index, and reads the same names.
    ASSERT_EQ(backend->getNumPingOutputs(), 3);
    for (int i = 0; i < 3; ++i)
    {
        auto ping = backend->openPingOutput(i);
        ASSERT_NE(ping, nullptr);
        juce::String name;
        EXPECT_TRUE(ping->queryName(name));
        EXPECT_EQ(name, backend->getAvailableOutputs()[i].name);
    }

    fake.unplug(0);
    EXPECT_EQ(describe(backend->getAvailableOutputs()), (std::vector<std::string> { "QVD Programmer @ hw:2,0,0" }));
    EXPECT_EQ(backend->getNumPingOutputs(), 1);
}

TEST_F(RawMidiBackend, OpensOnlyListedHardwarePortsThatNobodyElseHolds)
{
    const auto backend = midiports::rawmidi::makeBackend(fake);
    fake.setHeldElsewhere({ 2, 0, 0 }, Direction::output, true);
    fake.setHeldElsewhere({ 2, 0, 0 }, Direction::input, true);
    Recorder recorder;

    const char* refused[] = { "", "hw:2,0,0", "hw:1,0,0", "hw:0,0,2", "hw:0,0", "hw:0,0,0,0", "hw:0,0,0x", " hw:0,0,0",
                              "hw:00,0,0", "hw:-1,0,0", "default", "hw:0,1,0" /* no output there */ };
    for (const char* identifier : refused)
    {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(backend->openOutput(identifier), nullptr);
    }
    EXPECT_EQ(backend->openInput("hw:2,0,0", &recorder), nullptr);
    EXPECT_EQ(backend->openInput("hw:0,0,0", nullptr), nullptr);
    EXPECT_EQ(backend->openPingOutput(2), nullptr); // held elsewhere
    EXPECT_EQ(backend->openPingOutput(3), nullptr);
    EXPECT_EQ(backend->openPingOutput(-1), nullptr);

    auto output = backend->openOutput("hw:0,0,1");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->getName(), "Interface A MIDI 2");
    auto input = backend->openInput("hw:0,1,0", &recorder);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getName(), "Interface A In");
    EXPECT_EQ(input->getIdentifier(), "hw:0,1,0");

    // Let go by the other program, the port opens.
    fake.setHeldElsewhere({ 2, 0, 0 }, Direction::output, false);
    EXPECT_NE(backend->openOutput("hw:2,0,0"), nullptr);
}

// The kernel's buffer holds 4096 bytes and the interface drains it far slower than the tool
// writes: every frame must still leave the port whole and in order, and two threads sending at
// once must not interleave their frames.
TEST_F(RawMidiBackend, FramesLongerThanTheKernelBufferLeaveWholeAndInOrder)
{
    fake.setOutputModel({ 4096, 400000.0 });
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    const Bytes longFrame = frameOf(4689, 1); // a block of data, packed

    {
        auto ping = backend->openPingOutput(0);
        ASSERT_NE(ping, nullptr);
        EXPECT_TRUE(ping->sendSysEx(longFrame.data(), (int) longFrame.size()));
        EXPECT_FALSE(ping->sendSysEx(longFrame.data(), (int) longFrame.size() - 1)); // no F7: not a message
    } // closing waits until the buffer has drained, as the kernel's close does
    EXPECT_EQ(fake.drainedFrom({ 0, 0, 0 }), longFrame);
    EXPECT_GE(fake.shortWrites({ 0, 0, 0 }), 1);

    auto output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(output, nullptr);
    const auto frames = framesOfTwoSenders();
    sendAtOnce(*output, frames);
    ASSERT_TRUE(fake.waitUntilIdle());

    const auto drained = fake.drainedFrom({ 2, 0, 0 });
    EXPECT_EQ(fake.fullestBuffer({ 2, 0, 0 }), 4096u); // the senders had to wait for room
    // Cut what arrived at each F0 and check each sender's frames came whole and in its order.
    std::vector<Bytes> arrived;
    for (const auto byte : drained)
    {
        if (byte == 0xF0)
            arrived.emplace_back();
        ASSERT_FALSE(arrived.empty());
        arrived.back().push_back(byte);
    }
    expectEachSendersFramesWholeAndInOrder(arrived, frames);
}

// An interface that stops taking bytes, or goes away, must not hold the sender for ever.
TEST_F(RawMidiBackend, ASendGivesUpOnAStalledOrVanishedInterface)
{
    fake.setOutputModel({ 4096, 0.0 }); // never drains
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    auto output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(output, nullptr);
    const Bytes frame = frameOf(4689, 2);
    output->sendMessageNow(messageOf(frame)); // returns after the stall limit
    EXPECT_EQ(fake.fullestBuffer({ 2, 0, 0 }), 4096u);
    // The head of the frame it gave up on is dropped: it must not go out before the next frame,
    // and closing the port must not wait for it to drain.
    EXPECT_EQ(fake.buffered({ 2, 0, 0 }), 0u);
    output.reset();

    auto ping = backend->openPingOutput(0);
    ASSERT_NE(ping, nullptr);
    EXPECT_FALSE(ping->sendSysEx(frame.data(), (int) frame.size()));
    EXPECT_EQ(fake.buffered({ 0, 0, 0 }), 0u);

    // Gone: the first write is refused and the send ends there, without waiting for room.
    output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(output, nullptr);
    fake.unplug(2);
    output->sendMessageNow(messageOf(frame));
    EXPECT_EQ(fake.writesWhileGone({ 2, 0, 0 }), 1);
    EXPECT_EQ(fake.waitsWhileGone({ 2, 0, 0 }, Direction::output), 0);
    EXPECT_EQ(fake.buffered({ 2, 0, 0 }), 0u);
    fake.unplug(0);
    EXPECT_FALSE(ping->sendSysEx(frame.data(), (int) frame.size()));
    EXPECT_EQ(fake.writesWhileGone({ 0, 0, 0 }), 1);
    EXPECT_EQ(fake.waitsWhileGone({ 0, 0, 0 }, Direction::output), 0);
}

// The device's replies reach the link as whole messages however the driver cuts the byte stream,
// with real-time bytes anywhere between.
TEST_F(RawMidiBackend, InputBytesCutAnywhereArriveAsWholeMessages)
{
    const Bytes b = frameOf(9, 4);
    // Cuts around the kernel's 4096-byte buffer; stray bytes reach the backend, as the kernel
    // hands over every byte.
    auto cases = inputCutCases(frameOf(4700, 3), b, { 3, 1000, 4096, 4097 }, 100);
    cases.push_back({ "stray bytes and an F7 alone", { { 0x12, 0x34, 0xF7, 0x7F }, b }, { b } });
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    expectInputCasesArriveWhole(
        cases, [&](Recorder& recorder) { return backend->openInput("hw:2,0,0", &recorder); },
        [&](const Bytes& piece) { fake.feedInput({ 2, 0, 0 }, piece); }, [&] { return fake.waitUntilIdle(); });
}

TEST_F(RawMidiBackend, DeliversOnlyWhileStartedAndDropsOverlongMessages)
{
    auto options = quick();
    options.largestSysEx = 64;
    const auto backend = midiports::rawmidi::makeBackend(fake, options);
    Recorder recorder;
    auto input = backend->openInput("hw:0,0,0", &recorder);
    ASSERT_NE(input, nullptr);
    const Bytes first = frameOf(64, 5);
    const Bytes tooLong = frameOf(65, 6);
    const Bytes last = frameOf(20, 7);

    // Before start: read and dropped, including the head of a frame whose tail comes later.
    fake.feedInput({ 0, 0, 0 }, concat({ first, Bytes(last.begin(), last.begin() + 10) }));
    ASSERT_TRUE(fake.waitUntilIdle());
    input->start();
    fake.feedInput({ 0, 0, 0 }, Bytes(last.begin() + 10, last.end()));
    fake.feedInput({ 0, 0, 0 }, tooLong);
    fake.feedInput({ 0, 0, 0 }, first);
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(recorder.waitFor(1));
    input->stop();
    fake.feedInput({ 0, 0, 0 }, last);
    ASSERT_TRUE(fake.waitUntilIdle());
    input->start();
    fake.feedInput({ 0, 0, 0 }, last);
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(recorder.waitFor(2));
    input.reset();
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { first, last }));
}

TEST_F(RawMidiBackend, APortClosedFromItsOwnCallbackOrUnpluggedEndsCleanly)
{
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    const OpenInput open = [&](Recorder& r) { return backend->openInput("hw:2,0,0", &r); };
    Recorder recorder;
    const Bytes frame = frameOf(30, 8);
    ASSERT_NO_FATAL_FAILURE(expectClosedByItsOwnCallback(
        open, recorder, [&](const Bytes& bytes) { fake.feedInput({ 2, 0, 0 }, bytes); }, frame, [&] { return fake.waitUntilIdle(); }));
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { frame })); // nothing after the close
    // The port is free again once the reading thread has let the device go.
    auto again = openOnceFree(open, recorder, 500);
    ASSERT_NE(again, nullptr);

    // Unplugged while listening: the reading thread ends, rather than spinning on the error, and
    // closing the port still works.
    again->start();
    fake.unplug(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(fake.waitsWhileGone({ 2, 0, 0 }, Direction::input), 1);
    again.reset();
}

// stop() returns only when no callback of the port runs any more: the link frees what its
// callback uses right after.
TEST_F(RawMidiBackend, StopWaitsForTheRunningCallback)
{
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    expectStopWaitsForTheRunningCallback([&](Recorder& recorder) { return backend->openInput("hw:2,0,0", &recorder); },
                                         [&] { fake.feedInput({ 2, 0, 0 }, frameOf(12, 9)); });
}
}
