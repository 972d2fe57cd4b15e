#pragma once
// The tool's application object: name, version, the main window, and the preset name given on
// the command line (its own, or a later launch's). One copy per user is the tool's own claim's
// business (app/ToolStart.cpp), not the framework's.

#include "app/MainWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace platform
{
class SingleInstance;
}

class QVDProgrammerV2Application : public juce::JUCEApplication
{
public:
    // A later launch hands its parameters over through `instance` (not owned; none in tests that
    // need no hand-off).
    explicit QVDProgrammerV2Application(platform::SingleInstance* instance = nullptr);
    ~QVDProgrammerV2Application() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLineParameters) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void suspended() override;

    // "KORVEN Update Tool (v2.03)".
    juce::String windowTitle();

    MainWindow* getMainWindow() const { return mainWindow.get(); }

protected:
    // Ends the message loop after the current message (JUCEApplicationBase::quit); tests count it
    // instead, since a test process's loop would end for good.
    virtual void endMessageLoop();

private:
    std::unique_ptr<MainWindow> mainWindow;
    platform::SingleInstance* instance;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QVDProgrammerV2Application)
};
