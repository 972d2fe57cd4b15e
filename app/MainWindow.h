#pragma once
// The tool's only window: the main component in a fixed-size document window with the
// framework's own title bar.

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

class MainWindow : public juce::DocumentWindow
{
public:
    explicit MainWindow(const juce::String& title);
    ~MainWindow() override;

    // Ignored while an update runs: an interrupted update would leave the device half written.
    void closeButtonPressed() override;

    void applyCommandLinePreset(juce::String name);

    // Also the window's owned content; the destructor deletes it first, and the content pointer
    // of the window part then empties itself.
    MainComponent* mainComponent = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
