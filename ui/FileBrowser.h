#pragma once
// A one-line file field: the chosen path, a browse button, a hint while no file is shown, and a
// drop target for exactly one file with an allowed extension. Each choice or drop posts the
// code given at construction to the listener, which reads the path from currentFile.

#include <juce_gui_basics/juce_gui_basics.h>

class fileBrowser : public juce::Component, public juce::FileDragAndDropTarget, public juce::Button::Listener
{
public:
    fileBrowser(bool openMode, juce::MessageListener* listener, int messageCode);
    ~fileBrowser() override;

    void setFile(const juce::String& path, bool notify);
    void setHintText(const juce::String& text, int fontHeight, juce::Colour colour);
    void setFont(const juce::Font& font);
    void setInitialLocation(const juce::String& path);
    void setButtonText(const juce::String& text);
    void setButtonWidth(int width);
    void setExtensions(const juce::StringArray& allowed);
    void setTextColour(juce::Colour colour);
    void setHighlightColour(juce::Colour colour);

    void paint(juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    void buttonClicked(juce::Button* button) override;

    // Fields as the rest of the tool knows them.
    bool openMode;
    bool dragging = false;
    juce::MessageListener* listener;
    int messageCode;
    juce::Colour highlightColour;
    juce::StringArray extensions;
    int buttonWidth = 64;
    juce::String initialLocation;
    juce::String chooserTitle;
    juce::String hintText;
    int hintFontHeight = 12;
    juce::Colour hintColour;
    juce::String currentFile;
    std::unique_ptr<juce::Label> pathLabel;
    std::unique_ptr<juce::TextButton> browseButton;

private:
    void postChosen();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(fileBrowser)
};
