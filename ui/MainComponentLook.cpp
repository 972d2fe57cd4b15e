// The main component's look: its background picture, and the changes it makes, as the desktop's
// default look-and-feel, to every component of the tool.
#include "ui/MainComponent.h"

void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::black);
    g.drawImage(backgroundImage, 0, 0, width, height, 0, 0, backgroundImage.getWidth(), backgroundImage.getHeight());
}

void MainComponent::resized()
{
    if (lblCheckSum != nullptr)
        lblCheckSum->setBounds(80, 352, getWidth() - 32, 24);
}

juce::Font MainComponent::yaHeiFont()
{
    return juce::Font("Microsoft YaHei", 16.0f, juce::Font::plain);
}

juce::Font MainComponent::getPopupMenuFont()
{
    return yaHeiFont();
}

juce::Font MainComponent::getComboBoxFont(juce::ComboBox&)
{
    return yaHeiFont();
}

void MainComponent::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int w, int h, double progress,
                                    const juce::String& textToShow)
{
    const auto background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const auto foreground = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.setColour(background);
    g.fillRect(0, 0, w, h);

    // A value outside 0..1 (JUCE's mark of an endless task) fills the whole bar.
    const double fillWidth = progress >= 0.0 && progress <= 1.0 ? progress * w : (double) w;
    g.setColour(foreground);
    g.fillRect(juce::Rectangle<float>(0.0f, 0.0f, (float) fillWidth, (float) h));

    if (textToShow.isNotEmpty())
    {
        g.setColour(juce::Colours::white);
        // A font of its own: the context may still hold whatever a parent painted with.
        g.setFont(juce::Font((float) h * 0.8f, juce::Font::plain));
        g.drawText(textToShow + juce::String::formatted("%0.1f%%", progress * 100.0), 0, 0, w, h,
                   juce::Justification::centred, false);
    }
}

void MainComponent::drawCallOutBoxBackground(juce::CallOutBox& box, juce::Graphics& g, const juce::Path& path,
                                             juce::Image& shadowImage)
{
    // No drop shadow: the cached image stays transparent.
    if (shadowImage.isNull())
        shadowImage = juce::Image(juce::Image::ARGB, box.getWidth(), box.getHeight(), true);

    g.setColour(juce::Colours::black);
    g.drawImageAt(shadowImage, 0, 0);

    g.setColour(juce::Colour(0xB2C1D9FD));
    g.fillPath(path);

    g.setColour(juce::Colour(0xCCFFFFFF));
    g.strokePath(path, juce::PathStrokeType(2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
