#include "ui/ImageButtonWithText.h"

ImageButtonWithText::ImageButtonWithText(const juce::String& name)
    : juce::ImageButton(name)
{
}

void ImageButtonWithText::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::ImageButton::paintButton(g, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    const int w = getWidth();
    const int h = getHeight();

    // The caption grows with the button (no cap as for text buttons), so one picture set serves
    // buttons of every height.
    const juce::Font font(static_cast<float>(h) * 0.5f);
    g.setFont(font);
    g.setColour(juce::Colours::white.withMultipliedAlpha(isEnabled() ? 1.0f : 0.5f));

    // The look-and-feel's text button indents, measured with the caption's own font.
    const int yIndent = juce::jmin(4, proportionOfHeight(0.3f));
    const int cornerSize = juce::jmin(w, h) / 2;
    const int fontHeight = juce::roundToInt(font.getHeight() * 0.6f);
    const int leftIndent = juce::jmin(fontHeight, 2 + cornerSize / (isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = juce::jmin(fontHeight, 2 + cornerSize / (isConnectedOnRight() ? 4 : 2));
    const int textWidth = w - leftIndent - rightIndent;

    if (textWidth <= 0)
        return;

    // A pressed button's caption sinks with the pressed picture.
    const int shift = shouldDrawButtonAsDown ? 2 : 0;
    g.drawFittedText(getButtonText(), leftIndent + shift, yIndent + shift, textWidth, h - yIndent * 2,
                     juce::Justification::centred, 2);
}
