#pragma once
// The one way the tool's plain labels are set up, shared by the main component and its dialogs.

#include <juce_gui_basics/juce_gui_basics.h>

inline void labelRecipe(juce::Label& label, float fontHeight, juce::Colour textColour, juce::Rectangle<int> bounds,
                        juce::Justification justification = juce::Justification::centredLeft)
{
    label.setFont(juce::Font(fontHeight, juce::Font::plain).withTypefaceStyle("Regular"));
    label.setJustificationType(justification);
    label.setEditable(false, false, false);
    label.setColour(juce::Label::textColourId, textColour);
    label.setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x00000000));
    label.setBounds(bounds);
}
