// The link against the emulated programmer through the raw MIDI backend, over a fake of the
// kernel's raw MIDI devices: an output buffer of 4096 bytes that drains at a USB interface's pace
// and input bytes cut at random points with real-time bytes between them. The discovery, a driver
// download and a programming run with its read-back must work exactly as over the other ports.
#include "LinkOverFakeDriver.h"

#include "emulator/FakeRawMidi.h"
#include "platform/RawMidi.h"

#include <cerrno>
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

class LinkOverRawMidi : public LinkOverFakeDriver<FakeRawMidi>
{
protected:
    LinkOverRawMidi() : LinkOverFakeDriver([](FakeRawMidi& f) { return midiports::rawmidi::makeBackend(f, options()); }) {}

    void SetUp() override
    {
        // Twenty times faster than real time: the kernel's 10 s drain at a close lasts 0.5 s.
        fake.setTimeScale(0.05);
        // A synthesizer another program holds, then the programmer on a card of its own.
        fake.setOutputModel({ 4096, 5.0e4 });
        fake.addDevice(0, 0, "Synth MIDI", { "Synth MIDI 1" }, { "Synth MIDI 1" });
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::output, true);
        fake.setHeldElsewhere({ 0, 0, 0 }, Direction::input, true);
        fake.addDevice(1, 0, "QVD Programmer MIDI", { "QVD Programmer MIDI 1" }, { "QVD Programmer MIDI 1" });
        fake.wire(programmer, &device, programmer, 7);
        LinkOverFakeDriver::SetUp();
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

// Unplugged in the middle of a frame, the programmer's output holds bytes that can no longer
// leave, and the kernel's close would wait 10 s for them: the rescan that drops the dead pair (the
// reconnect button) must not freeze the window that long.
TEST_F(LinkOverRawMidi, ARescanAfterAnUnplugMidFrameDoesNotWaitOnTheMessageThread)
{
    link.restartScan();
    ASSERT_TRUE(testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); }));
    ASSERT_NE(link.chosenOutput, nullptr);
    // The pings of the discovery were closed on this output before.
    const size_t earlier = fake.calls(programmer, Direction::output).size();
    auto callsSince = [&] {
        const auto all = fake.calls(programmer, Direction::output);
        return std::vector<FakeRawMidi::Call>(all.begin() + (long) earlier, all.end());
    };
    // Early in the first data frame, while its sender still waits for room in the buffer.
    fake.unplugWhenDrained(programmer, fake.drainedFrom(programmer).size() + 300);
    const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", "S29GL256_S", 3 * 4096);
    link.sendFlashDriver(driver.data(), (int) driver.size(), "S29GL256_S", 0, 100);
    // The send gave up on the vanished device, and could not drop what it wrote.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ! callsSince().empty(); }));
    const auto gaveUp = callsSince();
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].name, "drop");
    EXPECT_EQ(gaveUp[0].result, -ENODEV);
    EXPECT_GT(fake.buffered(programmer), 0u);

    link.restartScan();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return callsSince().back().name == "close"; }));
    // The close found the drop refused again and left the kernel's wait to another thread.
    const auto calls = callsSince();
    std::vector<std::string> names;
    for (const auto& c : calls)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string> { "drop", "drop", "close" }));
    EXPECT_EQ(calls.back().result, -ETIMEDOUT); // it waited the kernel's whole drain, elsewhere
    EXPECT_NE(calls.back().thread, std::this_thread::get_id());
}

// A programmer whose ports another program holds cannot be opened.
TEST_F(LinkOverRawMidi, AProgrammerHeldByAnotherProgramIsNotFound)
{
    fake.setHeldElsewhere(programmer, Direction::output, true);
    fake.setHeldElsewhere(programmer, Direction::input, true);
    expectNotFound();
}
}
