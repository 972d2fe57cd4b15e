#pragma once
// A dialog content that announces a finished update over the main window's picture. Kept for
// completeness: nothing in the tool shows it.

#include "ui/ImageButtonWithText.h"

#include <juce_gui_basics/juce_gui_basics.h>

class updateDoneDlg : public juce::Component, public juce::Button::Listener
{
public:
    updateDoneDlg();
    ~updateDoneDlg() override;

    // Ends the enclosing dialog window's modal state with 1, as the button does.
    void closeDialog();

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

    std::unique_ptr<juce::Label> messageLabel;
    std::unique_ptr<ImageButtonWithText> okButton;
    juce::Image picture;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(updateDoneDlg)
};
