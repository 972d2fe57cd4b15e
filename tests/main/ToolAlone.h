#pragma once
// The tool's main component with no programmer attached: MIDI ports that list nothing, a
// work directory of its own, beeps recorded instead of played and message boxes failing
// the test. For what the component does by itself: its construction, look, presets and
// controls.

#include "emulator/InMemoryMidi.h"
#include "main/ToolShared.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tooltest
{
class ToolAlone : public ::testing::Test
{
protected:
    void TearDown() override { tool.reset(); }

    MainComponent& start()
    {
        tool = std::make_unique<MainComponent>();
        return *tool;
    }

    std::vector<Tone> takeTones() { return tones.take(); }

    juce::String log() const { return tool->logEditor->getText(); }

    RecordedTones tones;
    testsupport::ScopedTempDirectory temp;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scopedBackend { backend };
    std::unique_ptr<MainComponent> tool;
};
}
