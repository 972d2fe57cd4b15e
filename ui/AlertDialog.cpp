#include "ui/AlertDialog.h"

#include "ui/LabelRecipe.h"
#include "ui/Pictures.h"

alertDialog_Update::alertDialog_Update()
{
    questionLabel = std::make_unique<juce::Label>("new label", "Update your device?");
    addAndMakeVisible(*questionLabel);
    labelRecipe(*questionLabel, 18.0f, juce::Colours::black, { 88, 24, 296, 104 }, juce::Justification::topLeft);

    auto makeButton = [this](std::unique_ptr<ImageButtonWithText>& slot, const juce::String& text,
                             juce::Rectangle<int> bounds) {
        slot = std::make_unique<ImageButtonWithText>("new button");
        addAndMakeVisible(*slot);
        slot->setButtonText(text);
        slot->addListener(this);
        pictures::setButtonImages(*slot);
        slot->setBounds(bounds);
    };
    makeButton(yesButton, "YES", { 80, 144, 100, 44 });
    makeButton(noButton, "NO", { 224, 144, 100, 44 });
    makeButton(okButton, "OK", { 152, 144, 100, 44 });

    infoLabel = std::make_unique<juce::Label>("new label", juce::String());
    addAndMakeVisible(*infoLabel);
    labelRecipe(*infoLabel, 18.0f, juce::Colours::black, { 64, 48, 312, 24 });

    backgroundImage = pictures::dialogBackground();

    // The question layout, although no mode has been set yet; every owner sets one first.
    okButton->setVisible(false);
    yesButton->setVisible(true);
    noButton->setVisible(true);
    setSize(400, 200);
}

alertDialog_Update::~alertDialog_Update()
{
    questionLabel.reset();
    yesButton.reset();
    noButton.reset();
    okButton.reset();
    infoLabel.reset();
    backgroundImage = juce::Image();
}

void alertDialog_Update::setMode(uint8_t newMode)
{
    mode = newMode;

    const bool question = mode == MODE_QUESTION;
    if (! question && mode != MODE_INFORMATION)
        return;

    okButton->setVisible(! question);
    yesButton->setVisible(question);
    noButton->setVisible(question);
    questionLabel->setVisible(question);
    infoLabel->setVisible(! question);
}

void alertDialog_Update::setMessage(const juce::String& message)
{
    if (mode == MODE_QUESTION)
        questionLabel->setText(message, juce::dontSendNotification);
    else if (mode == MODE_INFORMATION)
    {
        infoLabel->setText(message, juce::dontSendNotification);
        // A notice too long for its line, even squeezed as a label squeezes text (to 70 %),
        // takes the space above the OK button in lines of a smaller face.
        const juce::Font lineFont(18.0f, juce::Font::plain);
        const bool oneLine = ! message.containsAnyOf("\r\n") && lineFont.getStringWidthFloat(message) * 0.7f <= 300.0f;
        infoLabel->setFont(juce::Font(oneLine ? 18.0f : 15.0f, juce::Font::plain).withTypefaceStyle("Regular"));
        infoLabel->setBounds(oneLine ? juce::Rectangle<int> { 64, 48, 312, 24 } : juce::Rectangle<int> { 64, 10, 324, 128 });
    }
}

void alertDialog_Update::closeDialog(int result)
{
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState(result);
}

void alertDialog_Update::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF323E44));
    g.setColour(juce::Colours::black);
    g.drawImage(backgroundImage, 0, 0, 400, 200, 0, 0, backgroundImage.getWidth(), backgroundImage.getHeight());
}

void alertDialog_Update::resized() {}

void alertDialog_Update::buttonClicked(juce::Button* button)
{
    if (button == yesButton.get() || button == okButton.get())
        closeDialog(1);
    else if (button == noButton.get())
        closeDialog(0);
}
