// The raw MIDI backend over a fake of the kernel's raw MIDI devices: listing, opening, frames of
// any size written whole into a 4096-byte buffer that drains slowly, input bytes cut anywhere
// assembled into whole messages, and what the kernel does that the backend must hold against:
// closes that drain, unplugs, interfaces that drain slowly or not at all, input overruns.
#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "emulator/FakeRawMidi.h"
#include "platform/MidiPorts.h"
#include "platform/RawMidi.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

namespace
{
using namespace platformtest;
using testmidi::FakeRawMidi;
using Direction = midiports::rawmidi::Direction;
using Model = FakeRawMidi::OutputModel;

// The fake and the backend run twenty times faster than real time: the kernel's 10 s drain at a
// close lasts 0.5 s, the stall limit of 3 s 150 ms, a byte every 2 s comes every 100 ms.
constexpr double timeScale = 0.05;

// What the backend logged, from any thread.
struct LogLines
{
    void add(const juce::String& line)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line.toStdString());
    }

    // The lines logged after the first `from`.
    std::vector<std::string> since(size_t from) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return { lines.begin() + (long) std::min(from, lines.size()), lines.end() };
    }

    size_t size() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }

    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// The backend's limits at the fake's pace.
midiports::rawmidi::Options scaledOptions(LogLines& log)
{
    midiports::rawmidi::Options options;
    options.stallLimitMs = (int) (3000 * timeScale);
    options.slowestBytesPerSecond = (int) (3125 / timeScale);
    options.readPollMs = 5;
    options.log = [&log](const juce::String& line) { log.add(line); };
    return options;
}

// Names of the drops, closes and buffer settings the port saw, in order.
std::vector<std::string> callNames(const std::vector<FakeRawMidi::Call>& calls)
{
    std::vector<std::string> names;
    for (const auto& c : calls)
        names.push_back(c.name);
    return names;
}

class RawMidiBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.setTimeScale(timeScale);
        // Card 1 is missing, as after an unplugged interface; device 1 of card 0 only listens.
        fake.addDevice(0, 0, "Interface A MIDI", { "Interface A MIDI 1", "Interface A MIDI 2" }, { "Interface A MIDI 1" });
        fake.addDevice(0, 1, "Interface A In", {}, { "" });
        fake.addDevice(2, 0, "QVD Programmer", { "" }, { "" });
    }

    midiports::rawmidi::Options quick() { return scaledOptions(log); }

    LogLines log;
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

// The discovery's log says why a port it needs did not open.
TEST_F(RawMidiBackend, SaysWhyAPortDoesNotOpen)
{
    const auto backend = midiports::rawmidi::makeBackend(fake);
    fake.setHeldElsewhere({ 2, 0, 0 }, Direction::output, true);
    fake.setHeldElsewhere({ 2, 0, 0 }, Direction::input, true);
    Recorder recorder;
    expectRefusedWithTheirReasons({
        { "an output a sequencer client holds", [&](juce::String& why) { return backend->openOutput("hw:2,0,0", why) != nullptr; },
          "in use by another program" },
        { "an input a sequencer client holds",
          [&](juce::String& why) { return backend->openInput("hw:2,0,0", &recorder, why) != nullptr; }, "in use by another program" },
        { "the same output pinged by its index", [&](juce::String& why) { return backend->openPingOutput(2, why) != nullptr; },
          "in use by another program" },
        { "an output of a card that is gone", [&](juce::String& why) { return backend->openOutput("hw:1,0,0", why) != nullptr; },
          "no longer present" },
        { "an index past the list", [&](juce::String& why) { return backend->openPingOutput(3, why) != nullptr; },
          "no longer present" },
    });
}

// The kernel's buffer holds 4096 bytes and the interface drains it far slower than the tool
// writes: every frame must still leave the port whole and in order, and two threads sending at
// once must not interleave their frames.
TEST_F(RawMidiBackend, FramesLongerThanTheKernelBufferLeaveWholeAndInOrder)
{
    fake.setOutputModel({ 4096, 400000.0 * timeScale });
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
    fake.setOutputModel(Model::wedged());
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    auto output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(output, nullptr);
    const Bytes frame = frameOf(4689, 2);
    output->sendMessageNow(messageOf(frame)); // returns once the frame could have left long since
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

// The kernel's close of an output drains it for up to 10 s. The discovery closes every output at
// each pass, the link its output at a rescan and at quit, all on the message thread: no close may
// hold it that long, yet what a healthy interface still holds must go out whole.
TEST(RawMidiOutputClose, NeverHoldsTheCallerPastTheLimitYetLetsAHealthyFrameOut)
{
    const FakeRawMidi::Address out { 2, 0, 0 };
    struct Case
    {
        std::string name;
        Model model;
        size_t frameSize;
        bool asPing;              // through the discovery's ping, else through an opened port
        size_t unplugWhenDrained; // SIZE_MAX: stays plugged in
        bool arrivesWhole;
        std::vector<std::string> calls; // the drops and the close the output saw
        long closeResult;               // -ETIMEDOUT: the close waited the kernel's whole drain
        bool closedHere;                // on the thread that closed the port
    };
    const std::vector<Case> cases = {
        // The ping fits the buffer at once, so the send succeeds; the interface never sends it.
        { "a ping to a wedged interface", Model::wedged(), 9, true, SIZE_MAX, false, { "drop", "close" }, 0, true },
        // 100 ms (312 bytes) into a data frame at the cable's pace, while the send still waits for
        // room: the send gives up, the drop is refused, and the kernel's close waits its whole 10 s
        // for bytes that cannot leave.
        { "a data frame unplugged at 100 ms", Model::cable(), 4689, false, 312, false, { "drop", "drop", "close" },
          -ETIMEDOUT, false },
        { "a data frame to a healthy interface", Model::cable(), 4689, false, SIZE_MAX, true, { "close" }, 0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogLines log;
        FakeRawMidi fake;
        fake.setTimeScale(timeScale);
        fake.setOutputModel(c.model);
        fake.addDevice(2, 0, "QVD Programmer", { "" }, { "" });
        if (c.unplugWhenDrained != SIZE_MAX)
            fake.unplugWhenDrained(out, c.unplugWhenDrained);
        const auto backend = midiports::rawmidi::makeBackend(fake, scaledOptions(log));
        const Bytes frame = frameOf(c.frameSize, 40);
        if (c.asPing)
        {
            auto ping = backend->openPingOutput(0);
            ASSERT_NE(ping, nullptr);
            EXPECT_TRUE(ping->sendSysEx(frame.data(), (int) frame.size()));
            ping.reset();
        }
        else
        {
            auto output = backend->openOutput("hw:2,0,0");
            ASSERT_NE(output, nullptr);
            output->sendMessageNow(messageOf(frame));
            output.reset();
        }
        // A close left to a thread of its own may still be waiting; the fake records it at its end.
        const auto closed = [&] {
            const auto names = callNames(fake.calls(out, Direction::output));
            return ! names.empty() && names.back() == "close";
        };
        for (int i = 0; i < 1000 && ! closed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto calls = fake.calls(out, Direction::output);
        EXPECT_EQ(callNames(calls), c.calls);
        if (calls.empty())
            continue;
        EXPECT_EQ(calls.back().result, c.closeResult);
        EXPECT_EQ(calls.back().thread == std::this_thread::get_id(), c.closedHere);
        for (size_t i = 0; i + 1 < calls.size(); ++i)
            EXPECT_EQ(calls[i].thread, std::this_thread::get_id()) << "a drop off the caller's thread";
        EXPECT_EQ(fake.drainedFrom(out) == frame, c.arrivesWhole);
    }
}

// Unplugged in the middle of a frame, an output's close waits out the kernel's drain with the
// device's lock held, and the close of the same device's input waits for that lock: once its
// reader has found the device gone, the input closes off the caller's thread (the message thread
// in the tool), whichever of the two closes reaches the kernel first.
TEST_F(RawMidiBackend, AnInputOfAVanishedDeviceClosesOffTheCallersThread)
{
    const FakeRawMidi::Address port { 2, 0, 0 };
    fake.setOutputModel(Model::cable());
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    Recorder recorder;
    auto input = backend->openInput("hw:2,0,0", &recorder);
    auto output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    input->start();
    fake.unplugWhenDrained(port, 300);
    EXPECT_FALSE(output->sendMessageNow(messageOf(frameOf(4689, 45))));
    for (int i = 0; i < 1000 && fake.waitsWhileGone(port, Direction::input) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(fake.waitsWhileGone(port, Direction::input), 0) << "the reader never found the device gone";

    EXPECT_FALSE(output->close()) << "what the output held could not go out";
    input.reset();
    const auto closed = [&](Direction direction) {
        const auto names = callNames(fake.calls(port, direction));
        return ! names.empty() && names.back() == "close";
    };
    for (int i = 0; i < 1000 && ! (closed(Direction::input) && closed(Direction::output)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(closed(Direction::input));
    EXPECT_NE(fake.calls(port, Direction::input).back().thread, std::this_thread::get_id());
    for (const auto& wait : fake.waitsForDevice(port.card, port.device))
        EXPECT_NE(wait.thread, std::this_thread::get_id()) << "the caller waited for the device in its " << wait.name;
}

// An interface that takes a byte every 2 s never stalls for the stall limit, yet a frame through
// it would take twenty minutes. The send gives up on a total bound instead, and drops the rest.
TEST_F(RawMidiBackend, ASendGivesUpOnATotalBoundWhenTheInterfaceTrickles)
{
    fake.setOutputModel(Model::trickling());
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    auto output = backend->openOutput("hw:2,0,0");
    ASSERT_NE(output, nullptr);
    const Bytes frame = frameOf(4689, 41);
    auto sending = std::async(std::launch::async, [&] { output->sendMessageNow(messageOf(frame)); });
    // The bound is 1.5 s of cable time plus 3 s of limit; 100 s of the fake's time is far past it.
    const bool ended = sending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (! ended)
        fake.unplug(2); // lets the send end
    sending.get();
    EXPECT_TRUE(ended) << "the send was still waiting for a trickling interface";
    EXPECT_GE(fake.shortWrites({ 2, 0, 0 }), 1);
    EXPECT_EQ(callNames(fake.calls({ 2, 0, 0 }, Direction::output)), (std::vector<std::string> { "drop" }));
    EXPECT_EQ(fake.buffered({ 2, 0, 0 }), 0u);
    EXPECT_LT(fake.drainedFrom({ 2, 0, 0 }).size(), frame.size());
}

// The kernel drops what arrives while an input's buffer is full, and says so only in the count its
// status reports: the two ends of a message around the gap would join into one that looks whole.
// Held in a callback, the reading thread lets the buffer fill; the kernel keeps its 4096 bytes
// since the larger buffer was refused.
TEST_F(RawMidiBackend, AnInputOverrunLosesTheDamagedMessageAndTheNextWholeOneArrives)
{
    const FakeRawMidi::Address in { 2, 0, 0 };
    const Bytes clock = { 0xF8 };
    const Bytes damaged = frameOf(4700, 42);
    const Bytes whole = frameOf(200, 43);
    const Bytes before = frameOf(1000, 44);
    auto part = [&](size_t from, size_t to) { return Bytes(damaged.begin() + (long) from, damaged.begin() + (long) to); };
    struct Case
    {
        std::string name;
        std::vector<Bytes> first;     // read before the callback holds the thread (ends with the clock)
        std::vector<Bytes> whileHeld; // arrive while nothing reads: what does not fit is lost
        std::vector<Bytes> after;
    };
    const std::vector<Case> cases = {
        // The reader takes the full buffer in one read; the loss lies right after it.
        { "the gap right after what was read", { part(0, 300), clock }, { part(300, 4600) }, { part(4600, 4700), whole } },
        // The read that sees the loss holds only an earlier message; the damaged one, still in the
        // kernel's buffer then, gets its tail later.
        { "the gap still in the kernel's buffer", { clock }, { before, part(0, 3500) }, { part(3500, 4700), whole } },
    };

    // A larger buffer refused leaves the kernel's own, and is logged.
    fake.setParamsResult(-ENOMEM);
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const size_t logged = log.size();
        Recorder recorder;
        HeldCallback hold(recorder, [](const juce::MidiMessage& m) { return m.getRawDataSize() == 1 && m.getRawData()[0] == 0xF8; });
        auto input = backend->openInput("hw:2,0,0", &recorder);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(fake.inputBuffer(in), FakeRawMidi::kernelInputBufferBytes);
        input->start();
        for (const auto& piece : c.first)
            fake.feedInput(in, piece);
        ASSERT_TRUE(hold.waitUntilHeld());
        const size_t lostBefore = fake.lostBytes(in);
        for (const auto& piece : c.whileHeld)
            fake.feedInput(in, piece);
        EXPECT_GT(fake.lostBytes(in), lostBefore);
        hold.release();
        ASSERT_TRUE(fake.waitUntilIdle());
        for (const auto& piece : c.after)
            fake.feedInput(in, piece);
        ASSERT_TRUE(fake.waitUntilIdle());
        EXPECT_TRUE(recorder.waitFor(2));
        input.reset();
        EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { clock, whole }));
        // One line for the buffer at the open, one for the loss, each naming the port.
        const auto lines = log.since(logged);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("buffer stays at the kernel's own size"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("lost to an input overrun"), std::string::npos) << lines[1];
        for (const auto& line : lines)
            EXPECT_NE(line.find("\"QVD Programmer\""), std::string::npos) << line;
    }
}

// A piece that meets an exactly full input buffer is dropped whole by current kernels, without a
// count the backend could see: the message it belonged to arrives without those bytes (the link
// then finds its read block short, or its checksum trailer wrong, and asks for it again).
TEST_F(RawMidiBackend, APieceMeetingAFullInputBufferIsLostWithoutACount)
{
    const FakeRawMidi::Address in { 2, 0, 0 };
    const Bytes clock = { 0xF8 };
    const Bytes frame = frameOf(4700, 46);
    auto part = [&](size_t from, size_t to) { return Bytes(frame.begin() + (long) from, frame.begin() + (long) to); };
    fake.setParamsResult(-ENOMEM); // the kernel's own 4096 bytes stay
    const auto backend = midiports::rawmidi::makeBackend(fake, quick());
    const size_t logged = log.size();
    Recorder recorder;
    HeldCallback hold(recorder, [](const juce::MidiMessage& m) { return m.getRawDataSize() == 1; });
    auto input = backend->openInput("hw:2,0,0", &recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    fake.feedInput(in, clock);
    ASSERT_TRUE(hold.waitUntilHeld());
    fake.feedInput(in, part(0, 4096)); // fills the buffer exactly
    fake.feedInput(in, part(4096, 4196));
    EXPECT_EQ(fake.lostBytes(in), 100u);
    hold.release();
    ASSERT_TRUE(fake.waitUntilIdle()); // the buffer was read empty
    fake.feedInput(in, part(4196, 4700));
    ASSERT_TRUE(fake.waitUntilIdle());
    ASSERT_TRUE(recorder.waitFor(2));
    input.reset();
    EXPECT_EQ(recorder.messages(), (std::vector<Bytes> { clock, concat({ part(0, 4096), part(4196, 4700) }) }));
    // Only the buffer's line: the loss was never told.
    EXPECT_EQ(log.since(logged).size(), 1u);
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
