// The link against the emulated programmer through the Windows MIDI backend, over a fake of the
// winmm calls that behaves like the strictest driver winmm's documentation allows: the
// discovery's pings by winmm's own device index, frames sent in one buffer each, replies cut
// across the driver's input buffers with real-time bytes between the pieces, buffers handed back
// a moment after each reset, and the link's next frame sent from its input callback. The
// discovery, a driver download and a programming run with its read-back must work exactly as
// over the other ports, and an interface whose driver holds a send must hold neither the
// discovery nor the window.
#include "LinkOverFakeDriver.h"

#include "emulator/FakeWinmm.h"
#include "platform/WinMidi.h"
#include "support/Watchdog.h"

#include <algorithm>

using namespace linktest;
using testmidi::FakeWinmm;

namespace
{
class LinkOverWinMidi : public LinkOverFakeDriver<FakeWinmm>
{
protected:
    // The tool's own buffers and limits.
    LinkOverWinMidi() : LinkOverWinMidi(midiports::winmm::Options {}) {}

    explicit LinkOverWinMidi(midiports::winmm::Options options)
        : LinkOverFakeDriver([options](FakeWinmm& f) { return midiports::winmm::makeBackend(f, options); })
    {
    }

    // A stall limit shorter than the tool's 3 s, yet long enough that a healthy interface's ping
    // goes out within it however loaded the machine is: an output that misses it is not pinged
    // again in that scan. The driver's hand-back after a reset gets longer than the tool gives it
    // too, since a buffer not back in time is kept for good.
    static midiports::winmm::Options shortStallLimit()
    {
        midiports::winmm::Options o;
        o.stallLimitMs = 750;
        o.handBackLimitMs = 2000;
        return o;
    }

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
        // An output closed while its driver held a call closes its device once the call returned.
        EXPECT_TRUE(fake.waitUntilAllClosed());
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

// A programmer whose ports another program holds (a music program, another account's or an
// elevated copy of the tool) cannot be opened; the log says so.
TEST_F(LinkOverWinMidi, AProgrammerHeldByAnotherProgramIsNotFoundAndTheLogSaysWhy)
{
    fake.setHeldElsewhere(programmerOut, true);
    fake.setHeldElsewhere(programmerIn, true);
    expectNotFoundSaying("Can't open MIDI output \"Synth MIDI\": in use by another program.\n"
                         "Can't open MIDI output \"QVD Programmer MIDI\": in use by another program.\n"
                         "Can't open MIDI input \"Synth MIDI\": in use by another program.\n"
                         "Can't open MIDI input \"QVD Programmer MIDI\": in use by another program.\n");
}

// An interface before the programmer whose driver holds the ping inside midiOutLongMsg: sending
// inside the call on an interface that stopped draining, or never returning. The discovery pings
// from the message thread; the ping gives up within the limit and the pass goes on to the next
// output, and the window answers meanwhile.
struct HeldSend
{
    const char* name;
    FakeWinmm::OutputModel::LongMessage driver;
};

class LinkOverWinMidiWithADriverThatHoldsTheSend : public LinkOverWinMidi, public ::testing::WithParamInterface<HeldSend>
{
protected:
    LinkOverWinMidiWithADriverThatHoldsTheSend() : LinkOverWinMidi(shortStallLimit()) {}

    void SetUp() override
    {
        holding = fake.addOutput("Stalled Interface", { 0.0, false, GetParam().driver });
        LinkOverWinMidi::SetUp();
    }

    void TearDown() override
    {
        letGo();
        LinkOverWinMidi::TearDown();
    }

    // From then on an ordinary driver: a call it held returns, later ones do not block.
    void letGo()
    {
        fake.setOutputModel(holding, {});
        fake.releaseBlockedCalls();
    }

    int holding = 0;
};

TEST_P(LinkOverWinMidiWithADriverThatHoldsTheSend, TheDiscoveryGoesOnAndTheWindowKeepsAnswering)
{
    // Without the limit, the first pass would hold the message thread until the driver lets go.
    testsupport::Watchdog watchdog(10000, [this] { letGo(); });
    bool handled = false;
    int callsInsideWhenHandled = -1;
    juce::MessageManager::callAsync([&] {
        handled = true;
        callsInsideWhenHandled = fake.longMessageCallsInside(holding);
    });
    link.restartScan(); // the first pass pings every output by its index, the stalled one first
    ASSERT_TRUE(testsupport::pumpUntil([&] { return handled; }));
    EXPECT_FALSE(watchdog.hasFired()) << "the ping held the message thread until the driver let go";
    EXPECT_EQ(callsInsideWhenHandled, 1) << "the window answered only once the driver let the ping go";

    // The passes go on past the stalled interface, whose device stays open while its driver holds
    // the call, to the programmer.
    const bool found = testmidi::finishScanByHand(link, [this] { return fake.waitUntilIdle(); });
    testsupport::deliverPosted();
    ASSERT_TRUE(found) << logText(logView);
    EXPECT_EQ(link.chosenOutput->getName(), "QVD Programmer MIDI");
    EXPECT_EQ(fake.longMessageSizes(holding).size(), 1u);
    watchdog.disarm();
}

INSTANTIATE_TEST_SUITE_P(Drivers, LinkOverWinMidiWithADriverThatHoldsTheSend,
                         ::testing::Values(HeldSend { "SendsInsideTheCall", FakeWinmm::OutputModel::LongMessage::sendsInside },
                                           HeldSend { "NeverReturns", FakeWinmm::OutputModel::LongMessage::neverReturns }),
                         [](const ::testing::TestParamInfo<HeldSend>& param) { return std::string(param.param.name); });

// An interface whose driver takes the ping and never hands the buffer back, or hangs in the
// close after it, holds the message thread for the stall limit each time it is pinged: within one
// scan it is pinged once, and the next scan (the reconnect button) tries it again.
struct Stalling
{
    const char* name;
    bool deviceAnswers; // the passes ping through opened outputs
    bool closeHangs;    // the ping goes out, and midiOutClose hangs (outputs opened for a pass only)
};

class LinkOverWinMidiWithAStalledInterface : public LinkOverWinMidi, public ::testing::WithParamInterface<Stalling>
{
protected:
    LinkOverWinMidiWithAStalledInterface() : LinkOverWinMidi(shortStallLimit()) {}

    void SetUp() override
    {
        stalled = fake.addOutput("Stalled Interface");
        LinkOverWinMidi::SetUp();
        fake.wire(programmerOut, GetParam().deviceAnswers ? &answersWithoutAPort : nullptr, programmerIn);
    }

    // Every ping the interface took cost the caller the whole allowance.
    int allowancesWaited() const { return (int) fake.longMessageSizes(stalled).size() - pingsBeforeTheStall; }

    int stalled = 0;
    int pingsBeforeTheStall = 0;
};

TEST_P(LinkOverWinMidiWithAStalledInterface, CostsItsAllowanceOncePerScan)
{
    const bool closeHangs = GetParam().closeHangs;
    auto stall = [this, closeHangs] {
        pingsBeforeTheStall = (int) fake.longMessageSizes(stalled).size();
        if (closeHangs)
            fake.setHangingCalls(stalled, FakeWinmm::outClose);
        else
            fake.setOutputModel(stalled, { 0.0, false, FakeWinmm::OutputModel::LongMessage::queues });
    };
    // A close that hangs goes on in a thread of its own and holds the device until the driver lets
    // go, so a scan can try it again only afterwards.
    expectOneAllowancePerScan("Stalled Interface", GetParam().deviceAnswers, stall, [this] { return allowancesWaited(); },
                              ! closeHangs);
    if (closeHangs)
        fake.releaseBlockedCalls();
}

INSTANTIATE_TEST_SUITE_P(Scans, LinkOverWinMidiWithAStalledInterface,
                         ::testing::Values(Stalling { "NothingAnswers", false, false }, Stalling { "ADeviceAnswers", true, false },
                                           Stalling { "CloseHangs", false, true }),
                         [](const ::testing::TestParamInfo<Stalling>& param) { return std::string(param.param.name); });
}
