#pragma once
// The tool's application object run inside a test: started with a parameter string, its window
// on the (virtual) display, acted on through the window's peer as a user's mouse would.

#include "app/QVDProgrammerV2Application.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace apptest
{
// The tool's application with the quit request counted: the real one would end the test's own
// message loop for good.
class CountingApplication : public QVDProgrammerV2Application
{
public:
    using QVDProgrammerV2Application::QVDProgrammerV2Application;
    void systemRequestedQuit() override { ++quitRequests; }
    int quitRequests = 0;
};

// One started application per test, with its work files in a temporary directory of its own and
// no tones or message boxes.
class RunningApplication
{
public:
    explicit RunningApplication(const juce::String& parameters, platform::SingleInstance* instance = nullptr);
    ~RunningApplication();

    CountingApplication& application() { return *app; }
    MainWindow& window() { return *app->getMainWindow(); }
    MainComponent& mainComponent() { return *window().mainComponent; }
    const testsupport::ScopedTempDirectory& temporary() const { return temp; }

private:
    testsupport::ScopedTempDirectory temp;
    std::unique_ptr<CountingApplication> app;
};

// Runs the message loop until everything posted before this call has been handled (log lines,
// parameters handed over, ...).
void handlePostedMessages();

// The log view's whole text, and how often a line occurs in it.
juce::String logText(MainComponent& component);
int countOf(const juce::String& text, const juce::String& part);

// A left click (press and release) at a point of the component, through its window's peer.
void click(juce::Component& component, juce::Point<int> withinComponent);
void click(juce::Component& component);
// A left-button drag from one point of the window to another, through its peer.
void drag(juce::Component& window, juce::Point<int> from, juce::Point<int> to);
void doubleClick(juce::Component& component, juce::Point<int> withinComponent);

// <build>/screenshots/<name>.png of the window with its title bar.
juce::File saveScreenshot(juce::Component& window, const juce::String& name);
}
