// The link against the emulated programmer through the Windows MIDI backend, over a fake of the
// winmm calls: the discovery's pings by winmm's own device index, frames sent in one buffer each,
// replies cut across the driver's input buffers with real-time bytes between the pieces, and the
// link's next frame sent from its input callback. The discovery, a driver download and a
// programming run with its read-back must work exactly as over the other ports.
#include "LinkOverFakeDriver.h"

#include "emulator/FakeWinmm.h"
#include "platform/WinMidi.h"

#include <algorithm>

using namespace linktest;
using testmidi::FakeWinmm;

namespace
{
class LinkOverWinMidi : public LinkOverFakeDriver<FakeWinmm>
{
protected:
    // The tool's own buffers and limits.
    LinkOverWinMidi() : LinkOverFakeDriver([](FakeWinmm& f) { return midiports::winmm::makeBackend(f); }) {}

    void SetUp() override
    {
        // A synthesizer another program holds and a device whose driver cannot name it come
        // before the programmer, so that it is the third output of winmm's list.
        const int synthOut = fake.addOutput("Synth MIDI");
        const int synthIn = fake.addInput("Synth MIDI");
        fake.setHeldElsewhere(synthOut, true);
        fake.setHeldElsewhere(synthIn, true);
        fake.setNameQueryFails(fake.addOutput("Broken Driver"), true);
        programmerOut = fake.addOutput("QVD Programmer MIDI");
        programmerIn = fake.addInput("QVD Programmer MIDI");
        fake.wire(programmerOut, &device, programmerIn, 7);
        LinkOverFakeDriver::SetUp();
    }

    void TearDown() override
    {
        LinkOverFakeDriver::TearDown();
        EXPECT_EQ(fake.callsFromCallback(), std::vector<std::string> {}) << "winmm called from inside its callback";
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(fake.preparedHeaders(), 0);
    }

    int programmerOut = 0;
    int programmerIn = 0;
};

TEST_F(LinkOverWinMidi, FindsTheProgrammerDownloadsTheDriverProgramsAndReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(findDownloadProgramAndReadBack("QVD Programmer MIDI"));
    // Each data frame went in one buffer of its own; the replies came cut across the driver's
    // buffers, with real-time bytes between the pieces.
    const auto sizes = fake.longMessageSizes(programmerOut);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), (size_t) DeviceFrame::dataFrameSize), 3 + 10);
    EXPECT_GT(fake.realTimeBytesSent(), 0);
    EXPECT_GT(fake.buffersReturned(programmerIn), 10);
}

// A programmer whose ports another program holds cannot be opened.
TEST_F(LinkOverWinMidi, AProgrammerHeldByAnotherProgramIsNotFound)
{
    fake.setHeldElsewhere(programmerOut, true);
    fake.setHeldElsewhere(programmerIn, true);
    expectNotFound();
}
}
