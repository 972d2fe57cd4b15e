#pragma once
// The tool's main component with no programmer attached: MIDI ports that list nothing, a
// temporary directory of its own, beeps recorded instead of played and message boxes failing
// the test. For what the component does by itself: its construction, look, presets and
// controls.

#include "emulator/InMemoryMidi.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace tooltest
{
struct Tone
{
    unsigned frequency;
    unsigned durationMs;
    bool operator==(const Tone& other) const { return frequency == other.frequency && durationMs == other.durationMs; }
};

inline void PrintTo(const Tone& tone, std::ostream* os) { *os << tone.frequency << " Hz/" << tone.durationMs << " ms"; }

class ToolAlone : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Beeps come from the message thread only.
        platform::setBeepObserver([this](unsigned frequency, unsigned duration) { tones.push_back({ frequency, duration }); });
        platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << "message box: " << text; });
    }

    void TearDown() override
    {
        tool.reset();
        platform::setBeepObserver(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    MainComponent& start()
    {
        tool = std::make_unique<MainComponent>();
        return *tool;
    }

    std::vector<Tone> takeTones() { return std::exchange(tones, {}); }

    juce::String log() const { return tool->logEditor->getText(); }

    testsupport::ScopedTempDirectory temp;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scopedBackend { backend };
    std::unique_ptr<MainComponent> tool;

private:
    std::vector<Tone> tones;
};
}
