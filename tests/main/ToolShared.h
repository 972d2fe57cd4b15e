#pragma once
// What both fixtures of the main component share: the tones it sounds, recorded instead of
// played, message boxes failing the test, and the controls that an operation switches.

#include "platform/Platform.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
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

// While it lives, the tool's tones are recorded (from whichever thread sounds them) and a message
// box fails the test.
class RecordedTones
{
public:
    RecordedTones()
    {
        platform::setBeepObserver([this](unsigned frequency, unsigned duration) {
            const std::lock_guard<std::mutex> lock(mutex);
            tones.push_back({ frequency, duration });
        });
        platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << "message box: " << text; });
    }

    ~RecordedTones()
    {
        platform::setBeepObserver(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    std::vector<Tone> take()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(tones, {});
    }

private:
    std::mutex mutex;
    std::vector<Tone> tones;

    JUCE_DECLARE_NON_COPYABLE(RecordedTones)
};

// The controls that setControlsEnabled switches besides Execute, in the order it switches them.
inline std::vector<juce::Component*> operationControls(const MainComponent& tool)
{
    return { tool.btnRead.get(),  tool.cbMcu.get(),  tool.dbConnectStatus.get(), tool.tbUserMode.get(),
             tool.cbPreset.get(), tool.btnAdd.get(), tool.btnDelete.get() };
}
}
