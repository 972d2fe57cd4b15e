#pragma once
// The tool's application object run inside a test: started with a parameter string, its window
// on the (virtual) display, acted on through the window's peer as a user's mouse would.

#include "support/CountingApplication.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

namespace apptest
{
// One started application per test, with its work files in a temporary directory of its own and
// no tones or message boxes.
class RunningApplication
{
public:
    explicit RunningApplication(const juce::String& parameters, platform::SingleInstance* instance = nullptr);
    ~RunningApplication();

    testsupport::CountingApplication& application() { return *app; }
    MainWindow& window() { return *app->getMainWindow(); }
    MainComponent& mainComponent() { return *window().mainComponent; }

private:
    testsupport::ScopedTempDirectory temp;
    std::unique_ptr<testsupport::CountingApplication> app;
};

// The log view's whole text.
juce::String logText(MainComponent& component);

// What the system sends the application at log-off or shut-down, delivered in this process: on
// Windows WM_QUERYENDSESSION to the window, whose answer tells whether the session may end; on
// Linux the quit request the tool's SIGTERM handler makes, which has no answer.
std::optional<bool> requestSessionEnd(RunningApplication& running);

// The mouse through the window's peer, as a user's would: a left click at the centre of the
// component, a left-button drag from one point of the window to another, a double click. Each
// ends once everything it posted is handled.
void click(juce::Component& component);
void drag(juce::Component& window, juce::Point<int> from, juce::Point<int> to);
void doubleClick(juce::Component& component, juce::Point<int> withinComponent);
}
