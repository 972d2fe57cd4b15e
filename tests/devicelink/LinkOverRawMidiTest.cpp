// The link against the emulated programmer through the raw MIDI backend, over a fake of the
// kernel's raw MIDI devices: an output buffer of 4096 bytes that drains at a USB interface's pace
// and input bytes cut at random points with real-time bytes between them. The discovery, a driver
// download and a programming run with its read-back must work exactly as over the other ports.
#include "LinkOverFakeDriver.h"

#include "emulator/FakeRawMidi.h"
#include "platform/RawMidi.h"

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace linktest;
using testmidi::FakeRawMidi;
using Direction = midiports::rawmidi::Direction;

namespace
{
midiports::rawmidi::Options options()
{
    midiports::rawmidi::Options o;
    o.readPollMs = 5;
    return o;
}

// Twenty times faster than real time: the kernel's 10 s drain at a close lasts 0.5 s.
constexpr double timeScale = 0.05;

// A stall limit shorter than the tool's 3 s, yet long enough that a healthy interface's ping
// drains within it however loaded the machine is.
midiports::rawmidi::Options shortStallLimit()
{
    auto o = options();
    o.stallLimitMs = 750;
    return o;
}

class LinkOverRawMidi : public LinkOverFakeDriver<FakeRawMidi>
{
protected:
    explicit LinkOverRawMidi(midiports::rawmidi::Options o = options())
        : LinkOverFakeDriver([o](FakeRawMidi& f) { return midiports::rawmidi::makeBackend(f, o); })
    {
    }

    void SetUp() override
    {
        fake.setTimeScale(timeScale);
        // A synthesizer another program holds, then the programmer on a card of its own.
        fake.setOutputModel({ 4096, 5.0e4 });
        fake.addDevice(0, 0, "Synth MIDI", { "Synth MIDI 1" }, { "Synth MIDI 1" });
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::output, true);
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::input, true);
        fake.addDevice(1, 0, "QVD Programmer MIDI", { "QVD Programmer MIDI 1" }, { "QVD Programmer MIDI 1" });
        fake.wire(programmer, &device, programmer, 7);
        LinkOverFakeDriver::SetUp();
    }

    // The first call of that name on the port since `from` calls of it; null when none came yet.
    std::optional<FakeRawMidi::Call> firstSince(Direction direction, size_t from, const std::string& name) const
    {
        const auto all = fake.calls(programmer, direction);
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == name)
                return all[i];
        return std::nullopt;
    }

    const FakeRawMidi::Address programmer { 1, 0, 0 };
};

TEST_F(LinkOverRawMidi, FindsTheProgrammerDownloadsTheDriverProgramsAndReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(findDownloadProgramAndReadBack("QVD Programmer MIDI 1"));
    // The data frames were longer than the kernel's buffer, so each waited for room; the replies
    // came cut, with real-time bytes between the pieces.
    EXPECT_EQ(fake.fullestBuffer(programmer), 4096u);
    EXPECT_GT(fake.shortWrites(programmer), 0);
    EXPECT_GT(fake.realTimeBytesSent(), 0);
}

// Closing the link: at a rescan (the reconnect button) and at quit. Unplugged in the middle of a
// frame, the programmer's output holds bytes that can no longer leave: the kernel's close waits
// 10 s for them, holding the device's lock, which the close of its input waits for too. Neither
// close may run on the message thread then. With the device there, the input closes first, so that
// it never waits behind the close of its output.
struct Closing
{
    const char* name;
    bool unplugged;
    bool quit;
};

class ClosingTheLinkOverRawMidi : public LinkOverRawMidi, public ::testing::WithParamInterface<Closing>
{
};

TEST_P(ClosingTheLinkOverRawMidi, NeverWaitsForTheKernelOnTheMessageThread)
{
    link.restartScan();
    ASSERT_TRUE(testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); }));
    ASSERT_NE(link.chosenOutput, nullptr);
    // The pings of the discovery were closed on this output before.
    const size_t outputCalls = fake.calls(programmer, Direction::output).size();
    const size_t inputCalls = fake.calls(programmer, Direction::input).size();
    auto outputCallsSince = [&] {
        const auto all = fake.calls(programmer, Direction::output);
        return std::vector<FakeRawMidi::Call>(all.begin() + (long) outputCalls, all.end());
    };

    if (GetParam().unplugged)
    {
        // Early in the first data frame, while its sender still waits for room in the buffer.
        fake.unplugWhenDrained(programmer, fake.drainedFrom(programmer).size() + 300);
        const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S", 3 * 4096);
        link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
        // The send gave up on the vanished device, and could not drop what it wrote.
        ASSERT_TRUE(testsupport::pumpUntil([&] { return ! outputCallsSince().empty(); }));
        const auto gaveUp = outputCallsSince();
        ASSERT_EQ(gaveUp.size(), 1u);
        EXPECT_EQ(gaveUp[0].name, "drop");
        EXPECT_EQ(gaveUp[0].result, -ENODEV);
        EXPECT_GT(fake.buffered(programmer), 0u);
        // The input's reader found the device gone.
        ASSERT_TRUE(testsupport::pumpUntil([&] { return fake.waitsWhileGone(programmer, Direction::input) > 0; }));
    }

    if (GetParam().quit)
        link.shutDown();
    else
        link.restartScan();
    // A close left to a thread of its own may still be waiting out the kernel's drain.
    ASSERT_TRUE(testsupport::pumpUntil([&] {
        return firstSince(Direction::input, inputCalls, "close") && firstSince(Direction::output, outputCalls, "close");
    }));
    const auto inputClose = *firstSince(Direction::input, inputCalls, "close");
    const auto outputClose = *firstSince(Direction::output, outputCalls, "close");

    if (GetParam().unplugged)
    {
        EXPECT_NE(inputClose.thread, std::this_thread::get_id()) << "the input closed on the message thread";
        EXPECT_NE(outputClose.thread, std::this_thread::get_id()) << "the output closed on the message thread";
        EXPECT_EQ(outputClose.result, -ETIMEDOUT); // it waited the kernel's whole drain, elsewhere
        // The close found the drop refused again and left the kernel's wait to another thread.
        std::vector<std::string> names;
        for (const auto& c : outputCallsSince())
            names.push_back(c.name);
        EXPECT_EQ(names, (std::vector<std::string> { "drop", "drop", "close" }));
    }
    else
    {
        EXPECT_LT(inputClose.order, outputClose.order) << "the output closed before the input";
    }
    for (const auto& wait : fake.waitsForDevice(programmer.card, programmer.device))
        EXPECT_NE(wait.thread, std::this_thread::get_id()) << "the message thread waited for the device in its " << wait.name;
}

INSTANTIATE_TEST_SUITE_P(Closes, ClosingTheLinkOverRawMidi,
                         ::testing::Values(Closing { "RescanAfterAnUnplugMidFrame", true, false },
                                           Closing { "QuitAfterAnUnplugMidFrame", true, true },
                                           Closing { "Rescan", false, false }, Closing { "Quit", false, true }),
                         [](const ::testing::TestParamInfo<Closing>& param) { return std::string(param.param.name); });

// A programmer whose ports another program holds (a sequencer client that opened them, a music
// program) cannot be opened; the log says so.
TEST_F(LinkOverRawMidi, AProgrammerHeldByAnotherProgramIsNotFoundAndTheLogSaysWhy)
{
    fake.setHeldElsewhere(programmer, Direction::output, true);
    fake.setHeldElsewhere(programmer, Direction::input, true);
    expectNotFoundSaying("Can't open MIDI output \"Synth MIDI 1\": in use by another program.\n"
                         "Can't open MIDI output \"QVD Programmer MIDI 1\": in use by another program.\n"
                         "Can't open MIDI input \"Synth MIDI 1\": in use by another program.\n"
                         "Can't open MIDI input \"QVD Programmer MIDI 1\": in use by another program.\n");
}

// An interface that takes the ping and never lets it out costs the message thread the close's
// allowance (the stall limit) each time it is pinged: within one scan it is pinged once, and the
// next scan (the reconnect button) tries it again. Each drop the fake records is one close that
// waited out the whole allowance.
struct Wedging
{
    const char* name;
    bool deviceAnswers; // the passes ping through opened outputs, held to the pass's end
};

class LinkOverRawMidiWithAWedgedInterface : public LinkOverRawMidi, public ::testing::WithParamInterface<Wedging>
{
protected:
    LinkOverRawMidiWithAWedgedInterface() : LinkOverRawMidi(shortStallLimit()) {}

    void SetUp() override
    {
        fake.addDevice(2, 0, "Wedged MIDI", { "Wedged MIDI 1" }, {});
        LinkOverRawMidi::SetUp();
        fake.wire(programmer, GetParam().deviceAnswers ? &answersWithoutAPort : nullptr, programmer);
    }

    // The closes of the wedged output that had to drop what it held, each after its allowance.
    int allowancesWaited() const
    {
        int count = 0;
        for (const auto& c : fake.calls(wedged, Direction::output))
            if (c.name == "drop")
            {
                EXPECT_EQ(c.thread, std::this_thread::get_id());
                ++count;
            }
        return count;
    }

    const FakeRawMidi::Address wedged { 2, 0, 0 };
};

TEST_P(LinkOverRawMidiWithAWedgedInterface, CostsItsAllowanceOncePerScan)
{
    expectOneAllowancePerScan(
        "Wedged MIDI 1", GetParam().deviceAnswers, [this] { fake.setOutputModel(wedged, FakeRawMidi::OutputModel::wedged()); },
        [this] { return allowancesWaited(); });
}

INSTANTIATE_TEST_SUITE_P(Scans, LinkOverRawMidiWithAWedgedInterface,
                         ::testing::Values(Wedging { "NothingAnswers", false }, Wedging { "ADeviceAnswers", true }),
                         [](const ::testing::TestParamInfo<Wedging>& param) { return std::string(param.param.name); });
}
