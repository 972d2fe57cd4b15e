#pragma once
// A framed panel of flash toggles that reports each toggle as MSG_FLASH_TOGGLED, and a view that
// shows one child with a margin while holding an open file. The main window builds none of
// them; a panel made from them posts what the main component's handler expects.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <memory>
#include <vector>

// One toggle button per flash model name, stacked from the top, each rowHeight pixels high.
class FlashView : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr int rowHeight = 24;
    static constexpr int rowWidth = 200;

    FlashView(const juce::StringArray& flashNames, juce::MessageListener* listener);
    ~FlashView() override;

    // Posts MSG_FLASH_TOGGLED: param1 the toggle state after the click, the button's text as a
    // heap juce::String that the receiver deletes.
    void buttonClicked(juce::Button* button) override;
    void resized() override;
    void paint(juce::Graphics& g) override;

    std::vector<std::unique_ptr<juce::Component>> buttons;
    juce::MessageListener* listener;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FlashView)
};

// A titled frame over the whole panel with its content inset below the title.
class FlashSelector : public juce::Component
{
public:
    FlashSelector(const juce::String& title, std::unique_ptr<juce::Component> content);
    ~FlashSelector() override;

    void resized() override;
    void paint(juce::Graphics& g) override;

    // A hidden, empty component that the panel does not lay out.
    std::unique_ptr<juce::Component> firstChild;
    std::unique_ptr<juce::GroupComponent> group;
    std::unique_ptr<juce::Component> content;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FlashSelector)
};

// Shows its child 8 pixels inside its edges; owns the child and the file (closed with fclose
// when the view goes; null for none).
class infoView : public juce::Component
{
public:
    explicit infoView(std::unique_ptr<juce::Component> child, FILE* file = nullptr);
    ~infoView() override;

    void resized() override;
    void paint(juce::Graphics& g) override;

    FILE* file;
    std::unique_ptr<juce::Component> child;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(infoView)
};
