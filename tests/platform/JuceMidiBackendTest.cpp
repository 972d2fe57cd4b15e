// The JUCE MIDI backend on this machine (the choice of the current backend is tested with each
// system's own backend).
#include <gtest/gtest.h>

#include "platform/MidiPorts.h"

namespace
{
struct NoCallback : midiports::InputCallback
{
    void handleIncomingMidiMessage(midiports::MidiInputPort*, const juce::MidiMessage&) override {}
};

bool hasAlsaSequencer()
{
    return juce::File("/dev/snd/seq").exists();
}

TEST(JuceMidiBackend, ListsOpensAndPingsWithoutPortsWithoutCrashOrHang)
{
    auto& backend = midiports::juceBackend();
    const auto inputs = backend.getAvailableInputs();
    const auto outputs = backend.getAvailableOutputs();
    if (! hasAlsaSequencer())
    {
        EXPECT_TRUE(inputs.isEmpty());
        EXPECT_TRUE(outputs.isEmpty());
    }
    EXPECT_EQ(backend.getNumPingOutputs(), outputs.size());

    NoCallback callback;
    EXPECT_EQ(backend.openInput("no-such-port", &callback), nullptr);
    EXPECT_EQ(backend.openInput({}, &callback), nullptr);
    EXPECT_EQ(backend.openOutput("no-such-port"), nullptr);
    EXPECT_EQ(backend.openOutput({}), nullptr);
    EXPECT_EQ(backend.openPingOutput(outputs.size()), nullptr);
    EXPECT_EQ(backend.openPingOutput(-1), nullptr);

    // JUCE tells nothing of why, but a port that is not listed is not there.
    juce::String why;
    EXPECT_EQ(backend.openInput("no-such-port", &callback, why), nullptr);
    EXPECT_EQ(why, midiports::couldNotOpen::gone);
    why.clear();
    EXPECT_EQ(backend.openOutput("no-such-port", why), nullptr);
    EXPECT_EQ(why, midiports::couldNotOpen::gone);
    why.clear();
    EXPECT_EQ(backend.openPingOutput(outputs.size(), why), nullptr);
    EXPECT_EQ(why, midiports::couldNotOpen::gone);
}
}
