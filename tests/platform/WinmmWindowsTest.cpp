// winmm itself, on Windows: the backend the tool uses there. Under Wine, whose MIDI goes through
// ALSA's sequencer, a machine without sound cards lists no device.
#include <gtest/gtest.h>

#include "InputRecorder.h"
#include "platform/MidiPorts.h"
#include "platform/WinMidi.h"

namespace
{
TEST(WinmmOnThisSystem, IsTheCurrentBackendAndOpensNothingItDoesNotList)
{
    EXPECT_EQ(&midiports::current(), &midiports::winmmBackend());
    auto& backend = midiports::winmmBackend();
    const auto outputs = backend.getAvailableOutputs();
    EXPECT_EQ(backend.getNumPingOutputs(), outputs.size());
    EXPECT_EQ(backend.openPingOutput(outputs.size()), nullptr);
    EXPECT_EQ(backend.openPingOutput(-1), nullptr); // not the MIDI mapper
    platformtest::Recorder recorder;
    EXPECT_EQ(backend.openInput("winmm:in:99:No Such Device", &recorder), nullptr);
    EXPECT_EQ(backend.openOutput("winmm:out:99:No Such Device"), nullptr);
    EXPECT_EQ(backend.openOutput("Microsoft GS Wavetable Synth"), nullptr);
}
}
