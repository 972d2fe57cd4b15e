// The link against the emulated programmer through the raw MIDI backend, over a fake of the
// kernel's raw MIDI devices: an output buffer of 4096 bytes that drains at a USB interface's pace
// and input bytes cut at random points with real-time bytes between them. The discovery, a driver
// download and a programming run with its read-back must work exactly as over the other ports.
#include "LinkOverFakeDriver.h"

#include "emulator/FakeRawMidi.h"
#include "platform/RawMidi.h"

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
        // A synthesizer another program holds, then the programmer on a card of its own.
        fake.setOutputModel({ 4096, 1.0e6 });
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

// A programmer whose ports another program holds cannot be opened.
TEST_F(LinkOverRawMidi, AProgrammerHeldByAnotherProgramIsNotFound)
{
    fake.setHeldElsewhere(programmer, Direction::output, true);
    fake.setHeldElsewhere(programmer, Direction::input, true);
    expectNotFound();
}
}
