#pragma once
// A picture button that draws its own caption over the pictures, so one set of blank button
// pictures serves every caption.

#include <juce_gui_basics/juce_gui_basics.h>

class ImageButtonWithText : public juce::ImageButton
{
public:
    explicit ImageButtonWithText(const juce::String& componentName);
    ~ImageButtonWithText() override = default;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ImageButtonWithText)
};
