// The Windows MIDI backend over a fake of the winmm calls, by default the strictest driver winmm's
// documentation allows: the list in winmm's order and the pings by index, identifiers that open
// only what the list holds now, frames leaving whole in one buffer, sends that give up on a
// stalled interface or a driver that holds the call without holding their caller or freeing what
// the driver holds, input cut across the driver's buffers reaching the callback whole, on the
// backend's own thread, with nothing inside winmm's callback but copying and signalling, and
// inputs that close cleanly and open again even when the driver hands its buffers back late.
#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "emulator/FakeWinmm.h"
#include "platform/MidiPorts.h"
#include "platform/WinMidi.h"
#include "support/ChildProcess.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
using namespace platformtest;
using testmidi::FakeWinmm;

class WinMidiBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The second output's driver cannot report its capabilities; the programmer comes after it.
        outA = fake.addOutput("Interface A MIDI 1");
        outBroken = fake.addOutput("Broken Driver");
        fake.setNameQueryFails(outBroken, true);
        outQvd = fake.addOutput("QVD Programmer");
        inA = fake.addInput("Interface A MIDI 1");
        inQvd = fake.addInput("QVD Programmer");
    }

    // Runs after the test's backend and ports are gone.
    void TearDown() override
    {
        EXPECT_EQ(fake.callsFromCallback(), std::vector<std::string> {}) << "winmm called from inside its callback";
        if (everythingGivenBack)
        {
            EXPECT_EQ(fake.openHandles(), 0);
            EXPECT_EQ(fake.preparedHeaders(), 0);
        }
    }

    // Small buffers, so that a read block needs many of them and each goes back to the driver
    // several times. Sends give up only where a test stalls the interface: elsewhere a loaded
    // machine must not make a slow drain look like a stall. The wait for buffers the driver hands
    // back runs out only where a driver keeps them.
    static midiports::winmm::Options options(int stallLimitMs = 10000)
    {
        midiports::winmm::Options o;
        o.stallLimitMs = stallLimitMs;
        o.slowestBytesPerSecond = 1000 * 1000;
        o.handBackLimitMs = 300;
        o.inputBuffers = 4;
        o.inputBufferBytes = 256;
        return o;
    }
    // The stall limit of a test that stalls an interface or holds a driver's call: what is held
    // gives up after it, and every other send, start, stop and close has as long to reach the
    // fake's driver and back even on a loaded machine.
    static constexpr int soon = 1000;

    // Waits until the condition holds; false after a limit that only guards against a hang.
    template <typename Condition>
    static bool eventually(Condition condition)
    {
        for (int i = 0; i < 2500 && ! condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    }

    FakeWinmm fake;
    int outA = 0, outBroken = 0, outQvd = 0, inA = 0, inQvd = 0;
    bool everythingGivenBack = true;
};

// The discovery numbers outputs by winmm's own list: a device whose name cannot be read keeps its
// place, so the index a device echoes names the output it came through.
TEST_F(WinMidiBackend, ListsDevicesInWinmmsOrderAndPingsThemByIndex)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    EXPECT_EQ(describe(backend->getAvailableOutputs()),
              (std::vector<std::string> { "Interface A MIDI 1 @ winmm:out:0:Interface A MIDI 1", " @ winmm:out:1:",
                                          "QVD Programmer @ winmm:out:2:QVD Programmer" }));
    EXPECT_EQ(describe(backend->getAvailableInputs()),
              (std::vector<std::string> { "Interface A MIDI 1 @ winmm:in:0:Interface A MIDI 1", "QVD Programmer @ winmm:in:1:QVD Programmer" }));

    ASSERT_EQ(backend->getNumPingOutputs(), 3);
    const Bytes ping = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x08, 0x02, 0x01, 0xF7 };
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        auto output = backend->openPingOutput(i);
        ASSERT_NE(output, nullptr);
        juce::String name;
        EXPECT_EQ(output->queryName(name), i != 1);
        EXPECT_EQ(name, backend->getAvailableOutputs()[i].name);
        if (i == 2)
        {
            EXPECT_FALSE(output->sendSysEx(ping.data(), (int) ping.size() - 1)); // no F7: not a message
            EXPECT_TRUE(output->sendSysEx(ping.data(), (int) ping.size()));
        }
    }
    EXPECT_EQ(fake.longMessageSizes(outQvd), (std::vector<size_t> { ping.size() }));
    EXPECT_EQ(fake.drainedFrom(outQvd), ping);
    EXPECT_TRUE(fake.drainedFrom(outA).empty());

    // Unplugged, a device leaves the list and the ones after it move up, as in winmm.
    fake.unplug(outA);
    EXPECT_EQ(describe(backend->getAvailableOutputs()),
              (std::vector<std::string> { " @ winmm:out:0:", "QVD Programmer @ winmm:out:1:QVD Programmer" }));
    EXPECT_EQ(backend->getNumPingOutputs(), 2);
}

TEST_F(WinMidiBackend, APingReportsWhatCouldNotBeOpenedOrSent)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    EXPECT_EQ(backend->openPingOutput(3), nullptr);
    EXPECT_EQ(backend->openPingOutput(-1), nullptr); // winmm's number of the MIDI mapper
    fake.setHeldElsewhere(outA, true);
    EXPECT_EQ(backend->openPingOutput(0), nullptr);
    {
        auto first = backend->openPingOutput(2);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(backend->openPingOutput(2), nullptr); // opened once
    }
    EXPECT_EQ(fake.openHandles(), 0);

    // Unplugged while open: the driver refuses the buffer and the send fails at once, without
    // waiting for a buffer that was never taken.
    auto output = backend->openPingOutput(2);
    ASSERT_NE(output, nullptr);
    fake.unplug(outQvd);
    const Bytes frame = frameOf(9, 1);
    EXPECT_FALSE(output->sendSysEx(frame.data(), (int) frame.size()));
    EXPECT_EQ(fake.outWaits(outQvd), 0);
    EXPECT_TRUE(fake.longMessageSizes(outQvd).empty());
}

// The discovery's log says why a port it needs did not open.
TEST_F(WinMidiBackend, SaysWhyAPortDoesNotOpen)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    fake.setHeldElsewhere(outQvd, true);
    fake.setHeldElsewhere(inQvd, true);
    Recorder recorder;
    expectRefusedWithTheirReasons({
        { "an output a music program holds",
          [&](juce::String& why) { return backend->openOutput("winmm:out:2:QVD Programmer", why) != nullptr; },
          "in use by another program" },
        { "an input a music program holds",
          [&](juce::String& why) { return backend->openInput("winmm:in:1:QVD Programmer", &recorder, why) != nullptr; },
          "in use by another program" },
        { "the same output pinged by its index", [&](juce::String& why) { return backend->openPingOutput(2, why) != nullptr; },
          "in use by another program" },
        { "an index past the list", [&](juce::String& why) { return backend->openPingOutput(3, why) != nullptr; },
          "no longer present" },
        { "an output whose place another device took",
          [&](juce::String& why) { return backend->openOutput("winmm:out:0:QVD Programmer", why) != nullptr; },
          "no longer present" },
        { "an output whose driver cannot name it",
          [&](juce::String& why) { return backend->openOutput("winmm:out:1:", why) != nullptr; },
          "its driver does not tell its name" },
    });
}

// An identifier opens a device only when the list holds it now under that name: never another
// device, never the MIDI mapper.
TEST_F(WinMidiBackend, OpensOnlyIdentifiersOfTheCurrentList)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    Recorder recorder;
    const char* refused[] = { "",
                              "QVD Programmer",
                              "winmm:out:2",
                              "winmm:out:2:QVD Programmer ",
                              "winmm:out:2:qvd programmer",
                              "winmm:out:02:QVD Programmer",
                              "winmm:out:+2:QVD Programmer",
                              "winmm:out:-1:QVD Programmer",
                              "winmm:out:4294967295:QVD Programmer",
                              "winmm:out:3:QVD Programmer",
                              "winmm:out:0:QVD Programmer",
                              "winmm:out:1:",
                              "winmm:out:1:Broken Driver",
                              "winmm:in:1:QVD Programmer",
                              "hw:0,0,0" };
    for (const char* identifier : refused)
    {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(backend->openOutput(identifier), nullptr);
        EXPECT_EQ(fake.openHandles(), 0);
    }
    EXPECT_EQ(backend->openInput("winmm:out:1:QVD Programmer", &recorder), nullptr);
    EXPECT_EQ(backend->openInput("winmm:in:0:QVD Programmer", &recorder), nullptr);
    EXPECT_EQ(backend->openInput("winmm:in:1:QVD Programmer", nullptr), nullptr);
    EXPECT_EQ(fake.openHandles(), 0);

    auto output = backend->openOutput("winmm:out:2:QVD Programmer");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->getName(), "QVD Programmer");
    EXPECT_EQ(backend->openOutput("winmm:out:2:QVD Programmer"), nullptr); // opened once
    auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getName(), "QVD Programmer");
    EXPECT_EQ(input->getIdentifier(), "winmm:in:1:QVD Programmer");
    output.reset();
    input.reset();

    // Another program holds the device, then lets it go.
    fake.setHeldElsewhere(outQvd, true);
    EXPECT_EQ(backend->openOutput("winmm:out:2:QVD Programmer"), nullptr);
    fake.setHeldElsewhere(outQvd, false);
    EXPECT_NE(backend->openOutput("winmm:out:2:QVD Programmer"), nullptr);

    // After an unplug the programmer is the second output: its old identifier names a place
    // that now holds another device.
    fake.unplug(outA);
    EXPECT_EQ(backend->openOutput("winmm:out:2:QVD Programmer"), nullptr);
    EXPECT_NE(backend->openOutput("winmm:out:1:QVD Programmer"), nullptr);
}

// Each message goes to the driver in one buffer and comes back whole, also when two threads send
// at once; short messages go as short messages.
TEST_F(WinMidiBackend, EveryFrameLeavesWholeInOneBuffer)
{
    fake.setOutputModel(outQvd, { 400000.0, false });
    const auto backend = midiports::winmm::makeBackend(fake, options());
    auto output = backend->openOutput("winmm:out:2:QVD Programmer");
    ASSERT_NE(output, nullptr);
    const auto frames = framesOfTwoSenders();
    sendAtOnce(*output, frames);
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100));
    output->sendMessageNow(juce::MidiMessage::midiClock());
    ASSERT_TRUE(fake.waitUntilIdle());

    // Every frame returned before its send did, so the drained bytes are the frames one after
    // the other, each whole.
    std::vector<Bytes> arrived;
    size_t at = 0;
    const auto drained = fake.drainedFrom(outQvd);
    for (const auto size : fake.longMessageSizes(outQvd))
    {
        ASSERT_LE(at + size, drained.size());
        arrived.emplace_back(drained.begin() + (long) at, drained.begin() + (long) (at + size));
        at += size;
    }
    EXPECT_EQ(Bytes(drained.begin() + (long) at, drained.end()), (Bytes { 0x90, 60, 100, 0xF8 }));
    EXPECT_EQ(fake.shortMessagesTo(outQvd), (std::vector<uint32_t> { 0x643C90u, 0xF8u }));
    expectEachSendersFramesWholeAndInOrder(arrived, frames);
    EXPECT_EQ(fake.resets(outQvd), 0);
}

// An interface that stops taking bytes, or goes away mid-frame, must not hold the sender for
// ever; the buffer comes back from the driver before it is freed, and what was given up does not
// go out later.
TEST_F(WinMidiBackend, ASendGivesUpOnAStalledOrUnpluggedInterface)
{
    fake.setOutputModel(outQvd, { 0.0, false });
    fake.setOutputModel(outA, { 0.0, false });
    const auto backend = midiports::winmm::makeBackend(fake, options(soon));
    auto output = backend->openOutput("winmm:out:2:QVD Programmer");
    ASSERT_NE(output, nullptr);
    const Bytes stuck = frameOf(4689, 2);
    output->sendMessageNow(messageOf(stuck)); // returns after the stall limit
    EXPECT_EQ(fake.longMessageSizes(outQvd), (std::vector<size_t> { stuck.size() }));
    // The output's thread resets the device and waits for the buffer to come back, which the
    // driver does a moment after the reset returned, before it unprepares and frees it.
    EXPECT_TRUE(eventually([&] { return fake.resets(outQvd) == 1 && fake.preparedHeaders() == 0; }));
    EXPECT_TRUE(fake.heldBytes(outQvd).empty());

    // Draining again, the port carries the next frame, and only that one, after the end of what
    // the reset may have cut.
    fake.setOutputModel(outQvd, { 1.0e6, false });
    const Bytes next = frameOf(100, 3);
    output->sendMessageNow(messageOf(next));
    ASSERT_TRUE(fake.waitUntilIdle());
    EXPECT_EQ(fake.drainedFrom(outQvd), concat({ { 0xF7 }, next }));

    auto ping = backend->openPingOutput(0);
    ASSERT_NE(ping, nullptr);
    EXPECT_FALSE(ping->sendSysEx(stuck.data(), (int) stuck.size()));
    EXPECT_TRUE(eventually([&] { return fake.resets(outA) == 1 && fake.preparedHeaders() == 0; }));

    // Unplugged while the frame is under way: the driver never finishes it.
    fake.setOutputModel(outQvd, { 0.0, false });
    const auto taken = fake.longMessageSizes(outQvd).size();
    std::thread unplugger([&] {
        while (fake.longMessageSizes(outQvd).size() <= taken)
            std::this_thread::yield();
        fake.unplug(outQvd);
    });
    output->sendMessageNow(messageOf(stuck));
    unplugger.join();
    EXPECT_TRUE(eventually([&] { return fake.resets(outQvd) == 2 && fake.preparedHeaders() == 0; }));
    EXPECT_TRUE(fake.heldBytes(outQvd).empty());
    // The first refusal ends the next send: nothing to wait for.
    const int waits = fake.outWaits(outQvd);
    output->sendMessageNow(messageOf(next));
    EXPECT_EQ(fake.outWaits(outQvd), waits);
}

// midiOutReset "does not send an EOX byte when it terminates a system-exclusive message;
// applications are responsible for doing this". An interface that stalls in the middle of a frame
// leaves the device inside it when the send is given up: the next message on that output, a frame
// or a short one, comes after an F7 of its own, and only that one.
TEST_F(WinMidiBackend, AMessageCutShortByAResetIsEndedBeforeTheNextOne)
{
    const Bytes cut = frameOf(100, 90);
    const Bytes nextFrame = frameOf(20, 91);
    const Bytes noteOn = { 0x90, 60, 100 };
    const struct
    {
        const char* name;
        Bytes next;
    } cases[] = { { "a frame next", nextFrame }, { "a short message next", noteOn } };
    const auto backend = midiports::winmm::makeBackend(fake, options(soon));
    auto output = backend->openOutput("winmm:out:2:QVD Programmer");
    ASSERT_NE(output, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = fake.drainedFrom(outQvd);
        const int resets = fake.resets(outQvd);
        FakeWinmm::OutputModel stallsMidFrame;
        stallsMidFrame.stallAfterBytes = 5;
        fake.setOutputModel(outQvd, stallsMidFrame);
        output->sendMessageNow(messageOf(cut)); // given up after the stall limit
        ASSERT_TRUE(eventually([&] { return fake.resets(outQvd) == resets + 1 && fake.preparedHeaders() == 0; }));

        fake.setOutputModel(outQvd, {});
        output->sendMessageNow(messageOf(c.next));
        output->sendMessageNow(messageOf(nextFrame));
        ASSERT_TRUE(fake.waitUntilIdle());
        const auto drained = fake.drainedFrom(outQvd);
        EXPECT_EQ(Bytes(drained.begin() + (long) before.size(), drained.end()),
                  concat({ Bytes(cut.begin(), cut.begin() + 5), { 0xF7 }, c.next, nextFrame }));
    }
}

// A driver that keeps the buffer even through a reset still reads it later: the buffer must stay
// allocated and unchanged, whatever happens to the port.
TEST_F(WinMidiBackend, ABufferTheDriverKeepsIsNeverFreed)
{
    fake.setOutputModel(outQvd, { 0.0, true });
    const auto backend = midiports::winmm::makeBackend(fake, options(soon));
    const Bytes frame = frameOf(4689, 4);
    {
        auto output = backend->openOutput("winmm:out:2:QVD Programmer");
        ASSERT_NE(output, nullptr);
        output->sendMessageNow(messageOf(frame));
        EXPECT_TRUE(eventually([&] { return fake.resets(outQvd) >= 1; }));
    }
    EXPECT_EQ(fake.heldBytes(outQvd), frame);
    fake.setOutputModel(outQvd, { 1.0e6, true });
    ASSERT_TRUE(fake.waitUntilIdle());
    EXPECT_EQ(fake.drainedFrom(outQvd), frame);
    // The handle could not be closed while the driver held the buffer.
    everythingGivenBack = false;
}

// The device's replies reach the callback as whole messages however the driver cuts them into
// its buffers, with real-time bytes anywhere between, and never on the driver's thread.
TEST_F(WinMidiBackend, InputCutAcrossTheDriversBuffersArrivesWhole)
{
    // A read block over nineteen buffers of 256 bytes, cut on and around their boundaries.
    const auto cases = inputCutCases(frameOf(4700, 5), frameOf(9, 6), { 3, 255, 256, 1000, 4097 }, 300);
    const auto backend = midiports::winmm::makeBackend(fake, options());
    ASSERT_NO_FATAL_FAILURE(expectInputCasesArriveWhole(
        cases, [&](Recorder& recorder) { return backend->openInput("winmm:in:1:QVD Programmer", &recorder); },
        [&](const Bytes& piece) { fake.feedInput(inQvd, piece); }, [&] { return fake.waitUntilIdle(); },
        [&](const Recorder& recorder) {
            for (const auto& thread : recorder.threads)
                EXPECT_NE(thread, fake.driverThread()) << "delivered inside winmm's callback";
        }));
    // Four buffers of 256 bytes carried read blocks of 4700 bytes: they went back to the driver
    // again and again.
    EXPECT_GT(fake.buffersReturned(inQvd), 19);
}

// The link answers a reply by sending its next frame from the input callback; that send is made
// on the backend's thread, where winmm calls are allowed, while input goes on arriving.
TEST_F(WinMidiBackend, ACallbackMaySendWhileInputGoesOn)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    auto output = backend->openOutput("winmm:out:2:QVD Programmer");
    ASSERT_NE(output, nullptr);
    const Bytes answer = frameOf(4689, 7);
    Recorder recorder;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) { output->sendMessageNow(messageOf(answer)); };
    auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    std::vector<Bytes> replies;
    for (int i = 0; i < 6; ++i)
    {
        replies.push_back(frameOf(4700, 30 + i));
        fake.feedInput(inQvd, replies.back());
    }
    ASSERT_TRUE(recorder.waitFor(replies.size()));
    ASSERT_TRUE(fake.waitUntilIdle());
    input.reset();
    EXPECT_EQ(recorder.messages(), replies);
    EXPECT_EQ(fake.longMessageSizes(outQvd), std::vector<size_t>(replies.size(), answer.size()));
    EXPECT_EQ(fake.callsFromCallback(), std::vector<std::string> {});
}

TEST_F(WinMidiBackend, DeliversOnlyWhileStartedAndDropsOverlongMessages)
{
    auto small = options();
    small.largestSysEx = 64;
    const auto backend = midiports::winmm::makeBackend(fake, small);
    Recorder recorder;
    auto input = backend->openInput("winmm:in:0:Interface A MIDI 1", &recorder);
    ASSERT_NE(input, nullptr);
    const Bytes first = frameOf(64, 8);
    const Bytes tooLong = frameOf(65, 9);
    const Bytes last = frameOf(20, 10);

    // The head of a frame before a stop, its tail after: the frame was cut, nothing arrives.
    input->start();
    fake.feedInput(inA, Bytes(last.begin(), last.begin() + 10));
    ASSERT_TRUE(fake.waitUntilIdle());
    input->stop();
    input->start();
    fake.feedInput(inA, Bytes(last.begin() + 10, last.end()));
    fake.feedInput(inA, tooLong);
    fake.feedInput(inA, first);
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(recorder.waitFor(1));
    input->stop();
    fake.feedInput(inA, last); // a stopped device records nothing
    input->start();
    fake.feedInput(inA, last);
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(recorder.waitFor(2));
    input.reset();
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { first, last }));
}

TEST_F(WinMidiBackend, APortClosedFromItsOwnCallbackEndsCleanly)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    const OpenInput open = [&](Recorder& r) { return backend->openInput("winmm:in:1:QVD Programmer", &r); };
    Recorder recorder;
    const Bytes frame = frameOf(30, 11);
    ASSERT_NO_FATAL_FAILURE(
        expectClosedByItsOwnCallback(open, recorder, [&](const Bytes& bytes) { fake.feedInput(inQvd, bytes); }, frame));
    // The port's thread gives every buffer back and closes the device once the callback returned.
    auto again = openOnceFree(open, recorder, 2500);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { frame })); // nothing after the close
}

// stop() returns only when no callback of the port runs any more: the link frees what its
// callback uses right after.
TEST_F(WinMidiBackend, StopWaitsForTheRunningCallback)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    expectStopWaitsForTheRunningCallback(
        [&](Recorder& recorder) { return backend->openInput("winmm:in:1:QVD Programmer", &recorder); },
        [&] { fake.feedInput(inQvd, frameOf(12, 12)); });
}

// --- Closing an input ---------------------------------------------------------------------------

// The discovery opens and closes every input on every pass. A driver that hands the buffers back
// only a moment after the reset must still let the device go at the close, or the next open of
// that input is refused and the programmer stays out of reach until the tool restarts.
TEST_F(WinMidiBackend, AnInputClosesCleanlyAndOpensAgainWhenTheDriverHandsBuffersBackLate)
{
    const struct
    {
        const char* name;
        FakeWinmm::DriverModel driver;
    } drivers[] = { { "buffers back a moment after the reset", FakeWinmm::strictDriver() },
                    { "buffers back a while after the reset", { 40, true } },
                    { "buffers back inside the reset", FakeWinmm::promptDriver() } };
    const auto backend = midiports::winmm::makeBackend(fake, options());
    for (const auto& driver : drivers)
    {
        SCOPED_TRACE(driver.name);
        fake.setDriverModel(driver.driver);
        for (int pass = 0; pass < 3; ++pass)
        {
            SCOPED_TRACE(pass);
            Recorder recorder;
            auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
            ASSERT_NE(input, nullptr) << "the close before left the device open";
            input->start();
            const Bytes frame = frameOf(600, 40 + pass);
            fake.feedInput(inQvd, frame);
            ASSERT_TRUE(recorder.waitFor(1));
            // Taken while the driver still holds every buffer: the close resets the device and
            // waits for them to come back before it unprepares them.
            input.reset();
            EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { frame }));
            EXPECT_EQ(fake.openHandles(), 0);
            EXPECT_EQ(fake.preparedHeaders(), 0);
        }
    }
}

// An interface unplugged while its input is open: the driver answers the reset with
// MMSYSERR_NODRIVER and never hands its buffers back. The close still ends, after its bounded
// wait, and whatever the driver holds stays allocated: the driver may write into it at any time.
TEST_F(WinMidiBackend, AnUnpluggedInputClosesWithinTheLimitAndKeepsWhatTheDriverHolds)
{
    auto o = options();
    o.handBackLimitMs = 100;
    const auto backend = midiports::winmm::makeBackend(fake, o);
    Recorder recorder;
    auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    fake.unplug(inQvd);
    const auto started = std::chrono::steady_clock::now();
    input.reset();
    // Only a wait without end would fail this; the limit is 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(fake.heldBuffers(inQvd), 4);
    EXPECT_EQ(fake.openHandles(), 1);
    EXPECT_EQ(fake.preparedHeaders(), 4);
    // Under AddressSanitizer, a buffer freed with the port would fail here.
    fake.scribbleOnHeldBuffers(inQvd);
    EXPECT_TRUE(recorder.messages().empty());
    everythingGivenBack = false;
}

// Nothing promises that no callback follows midiInClose: the fake's driver sends the closed
// handle's instance one more short message a moment after every close, as Wine's may from its own
// thread. It reaches nothing: not the closed port's memory (freed, it would be called through), nor
// a port opened since in its place.
TEST_F(WinMidiBackend, ACallbackAfterTheCloseReachesNothing)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    Recorder closedOnes, openedSince;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        auto input = backend->openInput("winmm:in:1:QVD Programmer", &closedOnes);
        ASSERT_NE(input, nullptr);
        input->start();
        const int before = fake.callbacksAfterClose();
        input.reset();
        auto next = backend->openInput("winmm:in:1:QVD Programmer", &openedSince);
        ASSERT_NE(next, nullptr);
        next->start();
        ASSERT_TRUE(fake.waitUntilIdle());
        EXPECT_EQ(fake.callbacksAfterClose(), before + 1);
        next.reset();
        ASSERT_TRUE(fake.waitUntilAllClosed());
    }
    EXPECT_TRUE(closedOnes.messages().empty());
    EXPECT_TRUE(openedSince.messages().empty());
}

// winmm's callback copies a returned buffer's bytes out and the buffer goes back to the driver
// before the bytes are delivered: while the port's callback runs (the link may send from it and
// wait), the driver has every buffer for what the device sends meanwhile.
TEST_F(WinMidiBackend, ABufferGoesBackToTheDriverBeforeItsBytesAreDelivered)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    Recorder recorder;
    HeldCallback hold(recorder);
    auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    const Bytes first = frameOf(600, 50); // three of the four buffers
    fake.feedInput(inQvd, first);
    ASSERT_TRUE(hold.waitUntilHeld());
    EXPECT_TRUE(eventually([&] { return fake.heldBuffers(inQvd) == 4; }))
        << "only " << fake.heldBuffers(inQvd) << " of 4 buffers with the driver while the callback runs";
    const Bytes second = frameOf(1000, 51); // all four
    fake.feedInput(inQvd, second);
    hold.release();
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_TRUE(fake.waitUntilIdle());
    recorder.onEach = nullptr;
    input.reset();
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { first, second }));
}

// --- winmm's callback --------------------------------------------------------------------------

// A driver may report F0, F7, F4 or F5 as a short message (MIM_DATA); none of them is a message,
// and taken for a status byte each would cut the System Exclusive message under way.
TEST_F(WinMidiBackend, ShortMessagesThatAreNoMessagesAreDropped)
{
    const auto backend = midiports::winmm::makeBackend(fake, options());
    const Bytes frame = frameOf(300, 60);
    for (const uint32_t packed : { 0xF0u, 0x0000F7u, 0x7F7FF4u, 0x01F5u })
    {
        SCOPED_TRACE(packed);
        Recorder recorder;
        auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
        ASSERT_NE(input, nullptr);
        input->start();
        fake.feedInput(inQvd, Bytes(frame.begin(), frame.begin() + 100));
        fake.feedShortMessage(inQvd, packed);
        fake.feedInput(inQvd, Bytes(frame.begin() + 100, frame.end()));
        ASSERT_TRUE(fake.waitUntilIdle());
        ASSERT_TRUE(recorder.waitFor(1));
        input.reset();
        EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { frame }));
    }
}

// winmm's callback runs inside the driver, where Microsoft allows only a few calls: it copies into
// storage reserved when the port opened and signals, and never allocates, not even when the port's
// callback is held while the device floods it with real-time bytes. What does not fit in the short
// messages' room is dropped; the System Exclusive data that follows still has all of its own.
TEST_F(WinMidiBackend, WinmmsCallbackOnlyCopiesIntoStorageReservedInAdvance)
{
    auto o = options();
    o.shortMessageBytes = 64;
    const auto backend = midiports::winmm::makeBackend(fake, o);
    Recorder recorder;
    HeldCallback hold(recorder);
    auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    const Bytes first = frameOf(20, 61);
    fake.feedInput(inQvd, first);
    ASSERT_TRUE(hold.waitUntilHeld());
    const size_t flood = 3000;
    fake.feedInput(inQvd, Bytes(flood, 0xF8));
    EXPECT_TRUE(fake.waitUntilDriverIdle());
    hold.release();
    const Bytes last = frameOf(700, 62);
    fake.feedInput(inQvd, last);
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(eventually([&] { return ! recorder.messages().empty() && recorder.messages().back() == last; }));
    recorder.onEach = nullptr;
    input.reset();
    EXPECT_EQ(fake.callsFromCallback(), std::vector<std::string> {});
    const auto messages = recorder.messages();
    EXPECT_EQ(messages.front(), first);
    size_t clocks = 0;
    for (size_t i = 1; i + 1 < messages.size(); ++i)
        clocks += messages[i] == Bytes { 0xF8 } ? 1 : 0;
    EXPECT_EQ(clocks, messages.size() - 2) << "only the flood's clock bytes between the two frames";
    EXPECT_LT(clocks, flood) << "the flood beyond the reserved room was kept, so it was allocated";
}

// --- Sends that the driver holds ------------------------------------------------------------------

// A driver may send inside midiOutLongMsg, returning only when the bytes are gone (here: never,
// until the interface drains again), or never return from it. Either way the caller, which is the
// message thread during the discovery's pings, gets its answer within the limit; the driver's
// call goes on in the output's own thread, the buffer stays allocated as long as the driver holds
// it, and the device is closed once the call returns.
TEST_F(WinMidiBackend, ASendNeverHoldsItsCallerPastTheLimit)
{
    using LongMessage = FakeWinmm::OutputModel::LongMessage;
    const struct
    {
        const char* name;
        LongMessage driver;
        bool throughPing;
    } cases[] = {
        { "sends inside the call, through a port", LongMessage::sendsInside, false },
        { "sends inside the call, through a ping", LongMessage::sendsInside, true },
        { "never returns, through a port", LongMessage::neverReturns, false },
        { "never returns, through a ping", LongMessage::neverReturns, true },
    };
    const auto backend = midiports::winmm::makeBackend(fake, options(soon));
    const Bytes frame = frameOf(300, 70);
    const Bytes ping = frameOf(9, 71);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake.setOutputModel(outQvd, { 0.0, false, c.driver });
        const auto drainedFromQvd = fake.drainedFrom(outQvd);
        const auto drainedFromA = fake.drainedFrom(outA);
        const auto calls = fake.longMessageSizes(outQvd).size();
        // From then on an ordinary driver, later calls do not block. The call it holds returns
        // once the interface drains the frame, or, never returning by itself, when released.
        const auto releaseDriver = [&] {
            fake.setOutputModel(outQvd, { 1.0e6, false, LongMessage::queues });
            if (c.driver == LongMessage::neverReturns)
                fake.releaseBlockedCalls();
        };
        {
            // Without the limit, the send would hold this test until the driver lets go.
            testsupport::Watchdog watchdog(5000, releaseDriver);
            std::unique_ptr<midiports::MidiOutputPort> output;
            std::unique_ptr<midiports::PingOutput> pingOutput;
            if (c.throughPing)
            {
                pingOutput = backend->openPingOutput(2);
                ASSERT_NE(pingOutput, nullptr);
                EXPECT_FALSE(pingOutput->sendSysEx(frame.data(), (int) frame.size()));
            }
            else
            {
                output = backend->openOutput("winmm:out:2:QVD Programmer");
                ASSERT_NE(output, nullptr);
                output->sendMessageNow(messageOf(frame));
            }
            EXPECT_FALSE(watchdog.hasFired()) << "the send held its caller until the driver let go";
            EXPECT_EQ(fake.longMessageCallsInside(outQvd), 1);
            if (output != nullptr)
            {
                // An output whose driver holds a call past its limit takes nothing more.
                output->sendMessageNow(messageOf(frame));
                EXPECT_EQ(fake.longMessageSizes(outQvd).size(), calls + 1);
            }
            // The next port goes on meanwhile, as the discovery does.
            auto other = backend->openPingOutput(0);
            ASSERT_NE(other, nullptr);
            EXPECT_TRUE(other->sendSysEx(ping.data(), (int) ping.size()));
            other.reset();
            output.reset();
            pingOutput.reset();
            EXPECT_EQ(fake.longMessageCallsInside(outQvd), 1);
            // The device stays open while the driver holds the call.
            EXPECT_EQ(backend->openOutput("winmm:out:2:QVD Programmer"), nullptr);
            watchdog.disarm();
        }
        releaseDriver();
        ASSERT_TRUE(fake.waitUntilAllClosed());
        if (c.driver == LongMessage::sendsInside)
        {
            // The driver read the whole frame from the backend's memory after the caller had gone.
            EXPECT_EQ(fake.drainedFrom(outQvd), concat({ drainedFromQvd, frame }));
        }
        EXPECT_EQ(fake.drainedFrom(outA), concat({ drainedFromA, ping }));
    }
}

// --- Calls the driver hangs in ----------------------------------------------------------------------

// A driver may take seconds in a call (an interface pulled out while open, a MIDI service that
// hangs in its close); the fake's take 10 s unless released. The link closes ports on the message
// thread at every scan pass and at the quit: whatever call the driver hangs in, closing returns
// within the stall limit, the call goes on in the port's own thread with the memory it needs, and
// the device is closed once the driver lets go. An output whose driver hangs in a reset or an
// unprepare takes no further message meanwhile, and the quit does not wait for any of it.
TEST_F(WinMidiBackend, AnOutputClosesWithinTheLimitWhateverCallTheDriverHangsIn)
{
    const struct
    {
        const char* name;
        unsigned hangsIn;
        double bytesPerSecond; // 0: the first send stalls and is given up with a reset
        bool firstSent;
    } cases[] = {
        { "the close", FakeWinmm::outClose, 1.0e6, true },
        { "the reset of a send given up", FakeWinmm::outReset, 0.0, false },
        { "the unprepare of a sent buffer", FakeWinmm::outUnprepare, 1.0e6, true },
    };
    // A ping gives up after about a second; the long frame's limit, counted by its bytes, is far
    // beyond the watchdog's.
    auto o = options(soon);
    o.slowestBytesPerSecond = 1000;
    const Bytes ping = frameOf(9, 80);
    const Bytes longFrame = frameOf(8000, 81);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake.setOutputModel(outQvd, { c.bytesPerSecond, false });
        fake.setHangingCalls(outQvd, c.hangsIn);
        const auto calls = fake.longMessageSizes(outQvd).size();
        const auto releaseDriver = [&] {
            fake.setHangingCalls(outQvd, 0);
            fake.releaseBlockedCalls();
        };
        {
            testsupport::Watchdog watchdog(5000, releaseDriver);
            auto backend = midiports::winmm::makeBackend(fake, o);
            auto output = backend->openPingOutput(2);
            ASSERT_NE(output, nullptr);
            EXPECT_EQ(output->sendSysEx(ping.data(), (int) ping.size()), c.firstSent);
            if (c.hangsIn != FakeWinmm::outClose)
            {
                ASSERT_TRUE(eventually([&] { return fake.callsHanging(outQvd) == 1; }));
                EXPECT_FALSE(output->sendSysEx(longFrame.data(), (int) longFrame.size()));
                EXPECT_EQ(fake.longMessageSizes(outQvd).size(), calls + 1) << "a message reached a driver that hangs";
            }
            output.reset();
            backend.reset();
            EXPECT_FALSE(watchdog.hasFired()) << "held until the driver let go";
            EXPECT_EQ(fake.callsHanging(outQvd), 1);
            EXPECT_EQ(fake.openHandles(), 1) << "the device is closed only once the driver lets go";
            watchdog.disarm();
        }
        releaseDriver();
        ASSERT_TRUE(fake.waitUntilAllClosed());
    }
}

TEST_F(WinMidiBackend, AnInputClosesWithinTheLimitWhateverCallTheDriverHangsIn)
{
    const struct
    {
        const char* name;
        unsigned hangsIn;
    } cases[] = {
        { "the stop", FakeWinmm::inStop },
        { "the reset", FakeWinmm::inReset },
        { "the close", FakeWinmm::inClose },
    };
    const Bytes frame = frameOf(300, 82);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto releaseDriver = [&] {
            fake.setHangingCalls(inQvd, 0);
            fake.releaseBlockedCalls();
        };
        Recorder recorder;
        {
            testsupport::Watchdog watchdog(5000, releaseDriver);
            auto backend = midiports::winmm::makeBackend(fake, options(soon));
            auto input = backend->openInput("winmm:in:1:QVD Programmer", &recorder);
            ASSERT_NE(input, nullptr);
            input->start();
            fake.feedInput(inQvd, frame);
            ASSERT_TRUE(recorder.waitFor(1));
            fake.setHangingCalls(inQvd, c.hangsIn);
            // As the link closes a port.
            input->stop();
            input.reset();
            backend.reset();
            EXPECT_FALSE(watchdog.hasFired()) << "held until the driver let go";
            EXPECT_TRUE(eventually([&] { return fake.callsHanging(inQvd) == 1; }));
            EXPECT_EQ(fake.openHandles(), 1) << "the device is closed only once the driver lets go";
            watchdog.disarm();
        }
        releaseDriver();
        ASSERT_TRUE(fake.waitUntilAllClosed());
        EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { frame }));
    }
}
}

// --- Memory the driver keeps, at the process's exit -------------------------------------------------

namespace
{
// Set in the child process that runs the test below.
const char* const keptAtExitChild = "QVD_WINMM_KEPT_AT_EXIT_CHILD";

// The child's driver: never destroyed, as a system's driver outlives the program's own objects.
FakeWinmm* driverAtExit = nullptr;
int unpluggedAtExit = 0;
platformtest::Recorder* recorderAtExit = nullptr;

void writeOverKeptBuffersAtExit()
{
    driverAtExit->scribbleOnHeldBuffers(unpluggedAtExit);
    std::printf("wrote over %d kept buffers at exit\n", driverAtExit->heldBuffers(unpluggedAtExit));
    std::fflush(stdout);
}

void keepBuffersOfAnUnpluggedInput()
{
    driverAtExit = new FakeWinmm();
    unpluggedAtExit = driverAtExit->addInput("QVD Programmer");
    recorderAtExit = new platformtest::Recorder();
    // Registered before the backend keeps anything, so that it runs after whatever the backend
    // keeps in its own statics would be destroyed at exit.
    std::atexit(&writeOverKeptBuffersAtExit);
    midiports::winmm::Options o;
    o.handBackLimitMs = 50;
    o.inputBuffers = 4;
    o.inputBufferBytes = 256 * 1024; // freed, memory this large goes back to the system at once
    const auto backend = midiports::winmm::makeBackend(*driverAtExit, o);
    auto input = backend->openInput("winmm:in:0:QVD Programmer", recorderAtExit);
    ASSERT_NE(input, nullptr);
    input->start();
    driverAtExit->unplug(unpluggedAtExit);
    input.reset();
    ASSERT_EQ(driverAtExit->heldBuffers(unpluggedAtExit), 4);
}

// The driver of an unplugged interface keeps its buffers and may write into them until the
// process is gone, after the program's static objects were destroyed: a child process keeps them,
// and its driver writes into them at its very end.
TEST(WinMidiKeptMemory, OutlivesTheProgramsStaticObjects)
{
    if (juce::SystemStats::getEnvironmentVariable(keptAtExitChild, {}) == "1")
    {
        keepBuffersOfAnUnpluggedInput();
        return;
    }
    testsupport::ScopedTempDirectory directory;
    const auto outputFile = directory.getFile("child.log");
    std::optional<int> exitCode;
    {
        testsupport::ChildProcess child(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                                        { "--gtest_filter=WinMidiKeptMemory.OutlivesTheProgramsStaticObjects" },
                                        { { keptAtExitChild, "1" } }, outputFile);
        ASSERT_TRUE(child.started());
        exitCode = child.waitForExit(60000);
    }
    const auto output = outputFile.loadFileAsString();
    ASSERT_TRUE(exitCode.has_value()) << output;
    EXPECT_EQ(*exitCode, 0) << output;
    EXPECT_TRUE(output.contains("wrote over 4 kept buffers at exit")) << output;
}
}
