#pragma once
// The lettering of the tool's pictures: a small monoline capital alphabet drawn as stroked centre
// lines and turned into filled outlines, so that the pictures never depend on the fonts installed
// on the machine that builds them or the one that shows them.

#include <juce_graphics/juce_graphics.h>

#include <string>

namespace picturegen
{
struct LetteringStyle
{
    float capHeight = 16.0f; // visible height of a capital, stroke included, in pixels
    float weight = 2.4f;     // stroke thickness in pixels
    float gap = 0.0f;        // extra space between letters in pixels, beyond the standard spacing
};

// The filled outline of the text (capitals A to Z, space, '-', '.' and '!'; other characters
// draw nothing but take a space), its first letter's visible left edge at x and its capitals'
// top at y. The outline is straight segments, plus the cubic curves of the rounded line ends that
// JUCE's stroker makes.
juce::Path letteringOutline(const std::string& text, float x, float y, const LetteringStyle& style);

// The visible width of the text as letteringOutline draws it.
float letteringWidth(const std::string& text, const LetteringStyle& style);

// A number as the pictures' SVG text writes it: rounded to hundredths, without trailing zeros.
std::string svgNumber(float value);

// A path as SVG path data with coordinates rounded to hundredths, in a fixed number format.
std::string svgPathData(const juce::Path& path);
}
