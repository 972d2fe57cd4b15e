// The raw MIDI backend on ALSA itself, on this machine with no sound card, and the backend the
// tool uses on Linux.
#include <gtest/gtest.h>

#include "InputRecorder.h"
#include "emulator/InMemoryMidi.h"
#include "platform/MidiPorts.h"
#include "platform/RawMidi.h"

namespace
{
using Direction = midiports::rawmidi::Direction;
using platformtest::Recorder;

TEST(RawMidiOnThisMachine, ListsNothingAndRefusesEveryOpenWithoutHanging)
{
    if (juce::File("/dev/snd").isDirectory() && ! midiports::rawmidi::alsaSystem().cards().empty())
        GTEST_SKIP() << "this machine has sound cards";
    auto& backend = midiports::rawMidiBackend();
    EXPECT_TRUE(backend.getAvailableInputs().isEmpty());
    EXPECT_TRUE(backend.getAvailableOutputs().isEmpty());
    EXPECT_EQ(backend.getNumPingOutputs(), 0);
    EXPECT_EQ(backend.openPingOutput(0), nullptr);
    Recorder recorder;
    EXPECT_EQ(backend.openInput("hw:0,0,0", &recorder), nullptr);
    EXPECT_EQ(backend.openOutput("hw:0,0,0"), nullptr);
    EXPECT_EQ(backend.openOutput("hw:7,3,1"), nullptr);

    std::unique_ptr<midiports::rawmidi::Stream> stream;
    EXPECT_LT(midiports::rawmidi::alsaSystem().open(0, 0, 0, Direction::output, stream), 0);
    EXPECT_EQ(stream, nullptr);
    EXPECT_TRUE(midiports::rawmidi::alsaSystem().devices(0).empty());
    midiports::rawmidi::DeviceInfo info;
    EXPECT_FALSE(midiports::rawmidi::alsaSystem().deviceInfo(0, 0, Direction::input, info));
}

// On Linux the tool talks raw MIDI: through the sequencer, long frames lose their tails.
TEST(CurrentBackend, IsRawMidiUnlessATestInstallsAnother)
{
    EXPECT_EQ(&midiports::current(), &midiports::rawMidiBackend());
    {
        testmidi::InMemoryBackend memory;
        memory.addOutput("QVD Out");
        const testmidi::ScopedBackend installed(memory);
        EXPECT_EQ(&midiports::current(), &memory);
        EXPECT_EQ(midiports::current().getAvailableOutputs().size(), 1);
    }
    EXPECT_EQ(&midiports::current(), &midiports::rawMidiBackend());
}
}
