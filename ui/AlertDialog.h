#pragma once
// The tool's one dialog content: a yes/no question or a notice over a background picture, shown
// with juce::DialogWindow::showModalDialog, whose return value is the answer (1 for YES or OK,
// 0 for NO, Escape and the close button).

#include "ui/ImageButtonWithText.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

constexpr uint8_t MODE_QUESTION = 0;
constexpr uint8_t MODE_INFORMATION = 1;

class alertDialog_Update : public juce::Component, public juce::Button::Listener
{
public:
    alertDialog_Update();
    ~alertDialog_Update() override;

    void setMode(uint8_t newMode);
    void setMessage(const juce::String& message);
    void closeDialog(int result);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

    uint8_t mode = MODE_QUESTION;
    std::unique_ptr<juce::Label> questionLabel;
    std::unique_ptr<ImageButtonWithText> yesButton;
    std::unique_ptr<ImageButtonWithText> noButton;
    std::unique_ptr<ImageButtonWithText> okButton;
    std::unique_ptr<juce::Label> infoLabel;
    juce::Image backgroundImage;

    // Where a notice goes, right of the picture's sign: one line, or the room above the OK
    // button for one of several lines.
    static inline const juce::Rectangle<int> noticeLine { 64, 48, 312, 24 };
    static inline const juce::Rectangle<int> noticeArea { 64, 10, 324, 128 };

    // A notice as the dialog draws it in `width` pixels: its own lines, each broken where it is too
    // wide after a blank or, inside a path, after a separator, so that a file's or a folder's name
    // stays whole (one wider than a whole line breaks where it must, and then namesBroken is set).
    static juce::StringArray noticeLines(const juce::String& message, const juce::Font& font, float width,
                                         bool* namesBroken = nullptr);

private:
    void layOutNotice(const juce::String& message);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(alertDialog_Update)
};
