/*
 * Builds a fixed 572 by 284 panel laid out by absolute bounds. The constructor places the message
 * label and the OK button, and paint draws the background picture and the bold title, so resized
 * has nothing to lay out. A click on OK reaches buttonClicked through the listener and then
 * closeDialog, which ends the modal state of the enclosing dialog window.
 */
#include "ui/UpdateDoneDialog.h"

#include "ui/Pictures.h"

updateDoneDlg::updateDoneDlg()
{
    messageLabel = std::make_unique<juce::Label>("new label", "Update done.");
    addAndMakeVisible(*messageLabel);
    messageLabel->setFont(juce::Font(18.0f, juce::Font::plain).withTypefaceStyle("Regular"));
    messageLabel->setJustificationType(juce::Justification::centred);
    messageLabel->setEditable(false, false, false);
    messageLabel->setColour(juce::Label::textColourId, juce::Colours::black);
    messageLabel->setBounds(0, 112, 572, 32);

    okButton = std::make_unique<ImageButtonWithText>("new button");
    addAndMakeVisible(*okButton);
    okButton->setButtonText("OK");
    okButton->addListener(this);
    pictures::setButtonImages(*okButton);
    okButton->setBounds(236, 196, 100, 44);

    picture = pictures::mainBackground();
    setSize(572, 284);
}

updateDoneDlg::~updateDoneDlg()
{
    messageLabel.reset();
    okButton.reset();
    picture = juce::Image();
}

void updateDoneDlg::closeDialog()
{
    // When the panel sits in no DialogWindow, nothing happens and the click has no visible effect.
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState(1);
}

void updateDoneDlg::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF323E44));
    g.setColour(juce::Colours::black);
    // Scales the whole picture, whatever its own size, onto the panel's full 572 by 284 area, over
    // the dark fill.
    g.drawImage(picture, 0, 0, 572, 284, 0, 0, picture.getWidth(), picture.getHeight());
    g.setColour(juce::Colours::black);
    g.setFont(juce::Font(24.4f, juce::Font::plain).withTypefaceStyle("Bold"));
    g.drawText("Firmware Updater", 0, 62, 572, 30, juce::Justification::centred, true);
}

void updateDoneDlg::resized() {}

void updateDoneDlg::buttonClicked(juce::Button* button)
{
    if (button == okButton.get())
        closeDialog();
}
