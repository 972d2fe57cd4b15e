/*
 * Turns text into filled outlines using a built-in table of glyph centre lines, and writes paths
 * as SVG path data. For each character, letteringOutline looks up the glyph, scales its centre
 * lines from glyph units to pixels, strokes them with round ends, thins the straight runs of the
 * stroked outline and adds the result. advance moves the pen by exactly the amounts that
 * letteringWidth sums, so a measured width matches what is drawn. svgNumber gives every coordinate
 * that svgPathData writes the same rounded text form.
 */
#include "PathLettering.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace picturegen
{
namespace
{
// One capital, stroked at the style's weight, so its ink reaches half a stroke beyond its width
// and beyond the 0 to 10 band.
struct Glyph
{
    char character;
    float width;             // of the centre lines, in glyph units (a capital is 10 units tall)
    const char* centreLines; // SVG path data in glyph units, y downwards from the capital's top
};

// Rounded-rectangle capitals: straight strokes and quarter circles of radius 2.5.
const Glyph glyphs[] = {
    { 'A', 7.0f, "M0 10 L3.5 0 L7 10 M1.2 6.6 L5.8 6.6" },
    { 'B', 7.0f, "M0 5 L4.5 5 A2.5 2.5 0 0 1 4.5 10 L0 10 L0 0 L4 0 A2.5 2.5 0 0 1 4 5" },
    { 'C', 7.0f, "M7 2.5 A2.5 2.5 0 0 0 4.5 0 L2.5 0 A2.5 2.5 0 0 0 0 2.5 L0 7.5 A2.5 2.5 0 0 0 2.5 10 L4.5 10 "
                 "A2.5 2.5 0 0 0 7 7.5" },
    { 'D', 7.0f, "M0 0 L4.5 0 A2.5 2.5 0 0 1 7 2.5 L7 7.5 A2.5 2.5 0 0 1 4.5 10 L0 10 Z" },
    { 'E', 6.0f, "M6 0 L0 0 L0 10 L6 10 M0 5 L5 5" },
    { 'F', 6.0f, "M6 0 L0 0 L0 10 M0 5 L5 5" },
    { 'G', 7.0f, "M7 2.5 A2.5 2.5 0 0 0 4.5 0 L2.5 0 A2.5 2.5 0 0 0 0 2.5 L0 7.5 A2.5 2.5 0 0 0 2.5 10 L4.5 10 "
                 "A2.5 2.5 0 0 0 7 7.5 L7 5.5 L4 5.5" },
    { 'H', 7.0f, "M0 0 L0 10 M7 0 L7 10 M0 5 L7 5" },
    { 'I', 0.0f, "M0 0 L0 10" },
    { 'J', 6.0f, "M6 0 L6 7.5 A2.5 2.5 0 0 1 3.5 10 L2.5 10 A2.5 2.5 0 0 1 0 7.5" },
    { 'K', 6.5f, "M0 0 L0 10 M6.3 0 L0 6.3 M2.5 3.9 L6.5 10" },
    { 'L', 6.0f, "M0 0 L0 10 L6 10" },
    { 'M', 8.0f, "M0 10 L0 0 L4 6 L8 0 L8 10" },
    { 'N', 7.0f, "M0 10 L0 0 L7 10 L7 0" },
    { 'O', 7.0f, "M2.5 0 L4.5 0 A2.5 2.5 0 0 1 7 2.5 L7 7.5 A2.5 2.5 0 0 1 4.5 10 L2.5 10 A2.5 2.5 0 0 1 0 7.5 "
                 "L0 2.5 A2.5 2.5 0 0 1 2.5 0 Z" },
    { 'P', 7.0f, "M0 10 L0 0 L4.5 0 A2.5 2.5 0 0 1 7 2.5 L7 3.3 A2.5 2.5 0 0 1 4.5 5.8 L0 5.8" },
    { 'Q', 7.0f, "M2.5 0 L4.5 0 A2.5 2.5 0 0 1 7 2.5 L7 7.5 A2.5 2.5 0 0 1 4.5 10 L2.5 10 A2.5 2.5 0 0 1 0 7.5 "
                 "L0 2.5 A2.5 2.5 0 0 1 2.5 0 Z M4.4 7.4 L7.2 10.2" },
    { 'R', 7.0f, "M0 10 L0 0 L4.5 0 A2.5 2.5 0 0 1 7 2.5 L7 3.3 A2.5 2.5 0 0 1 4.5 5.8 L0 5.8 M4 5.8 L7 10" },
    { 'S', 7.0f, "M7 2.5 A2.5 2.5 0 0 0 4.5 0 L2.5 0 A2.5 2.5 0 0 0 2.5 5 L4.5 5 A2.5 2.5 0 0 1 4.5 10 L2.5 10 "
                 "A2.5 2.5 0 0 1 0 7.5" },
    { 'T', 7.0f, "M0 0 L7 0 M3.5 0 L3.5 10" },
    { 'U', 7.0f, "M0 0 L0 7.5 A2.5 2.5 0 0 0 2.5 10 L4.5 10 A2.5 2.5 0 0 0 7 7.5 L7 0" },
    { 'V', 7.0f, "M0 0 L3.5 10 L7 0" },
    { 'W', 9.0f, "M0 0 L2 10 L4.5 2.5 L7 10 L9 0" },
    { 'X', 7.0f, "M0 0 L7 10 M7 0 L0 10" },
    { 'Y', 7.0f, "M0 0 L3.5 5.2 L7 0 M3.5 5.2 L3.5 10" },
    { 'Z', 7.0f, "M0 0 L7 0 L0 10 L7 10" },
    { '-', 4.0f, "M0 5.5 L4 5.5" },
    { '.', 0.0f, "M0 9.8 L0 10" },
    { '!', 0.0f, "M0 0 L0 6.5 M0 9.8 L0 10" },
};

// Advance in glyph units for a space and for any character that findGlyph does not know. With the
// default style it moves the pen 4 × 1.36 + 2.4 + 3.52 = 11.36 pixels.
constexpr float spaceWidth = 4.0f;

// Linear search by exact character, so lower-case letters and the space find nothing and get null.
const Glyph* findGlyph(char c)
{
    for (const auto& glyph : glyphs)
        if (glyph.character == c)
            return &glyph;
    return nullptr;
}

// The centre lines span 10 units and the stroke adds half a weight above and below, so 10 units
// must cover capHeight less one weight. With the defaults: (16 − 2.4) / 10 = 1.36.
float unitsToPixels(const LetteringStyle& style) { return (style.capHeight - style.weight) / 10.0f; }

// Visible space between two letters: grows with the weight so that bold text does not clot.
float letterGap(const LetteringStyle& style) { return style.weight * 0.8f + style.capHeight * 0.1f + style.gap; }

// The centre-line width in pixels plus one weight is the ink width, and one letter gap follows it.
// For 'A' with the defaults: 7 × 1.36 + 2.4 + 3.52 = 15.44.
float advance(char c, const LetteringStyle& style)
{
    const auto* glyph = findGlyph(c);
    const float width = glyph != nullptr ? glyph->width : spaceWidth;
    return width * unitsToPixels(style) + style.weight + letterGap(style);
}

// Drops the points of straight runs that lie within the tolerance of the line through their
// neighbours (Douglas-Peucker): the stroker flattens curves far more finely than the pictures need.
void simplifyRun(const std::vector<juce::Point<float>>& run, float tolerance, juce::Path& out)
{
    // Both ends always stay. Each popped span keeps its farthest point and splits there when that
    // point lies beyond the tolerance; otherwise every point inside the span is dropped. The
    // caller passes at least two points, so front and back exist.
    std::vector<bool> keep(run.size(), false);
    keep.front() = keep.back() = true;
    std::vector<std::pair<size_t, size_t>> spans { { 0, run.size() - 1 } };
    while (! spans.empty())
    {
        const auto [first, last] = spans.back();
        spans.pop_back();
        const auto chord = run[last] - run[first];
        const float chordLength = chord.getDistanceFromOrigin();
        float farthest = 0.0f;
        size_t index = first;
        for (size_t i = first + 1; i < last; ++i)
        {
            const auto offset = run[i] - run[first];
            // Distance from the chord is the cross product's magnitude over the chord length. A
            // closed run, whose ends coincide, falls back to the distance from the first point.
            // Example: first (0,0), last (2,0), point (1,0.01) gives |2 × 0.01| / 2 = 0.01, within
            // 0.02, so that point is dropped.
            const float distance = chordLength > 0.0f ? std::abs(chord.x * offset.y - chord.y * offset.x) / chordLength
                                                      : offset.getDistanceFromOrigin();
            if (distance > farthest)
            {
                farthest = distance;
                index = i;
            }
        }
        if (farthest > tolerance)
        {
            keep[index] = true;
            spans.push_back({ first, index });
            spans.push_back({ index, last });
        }
    }
    // The run's first point is already the current point of out, so only the kept points after it
    // become lines.
    for (size_t i = 1; i < run.size(); ++i)
        if (keep[i])
            out.lineTo(run[i]);
}

juce::Path simplified(const juce::Path& path, float tolerance)
{
    juce::Path out;
    std::vector<juce::Point<float>> run; // the current point, then the line ends that follow it
    // Thins the gathered lines and keeps only the run's last point, which stays the current point
    // for whatever element follows.
    auto flush = [&] {
        if (run.size() > 1)
            simplifyRun(run, tolerance, out);
        if (! run.empty())
            run.erase(run.begin(), run.end() - 1);
    };

    juce::Path::Iterator it(path);
    while (it.next())
    {
        // Only runs of straight lines are thinned. Curves, sub-path starts and closes are copied
        // unchanged, and each of them ends the run, so no line is merged across them.
        switch (it.elementType)
        {
        case juce::Path::Iterator::startNewSubPath:
            flush();
            out.startNewSubPath(it.x1, it.y1);
            run = { { it.x1, it.y1 } };
            break;
        case juce::Path::Iterator::lineTo: run.push_back({ it.x1, it.y1 }); break;
        case juce::Path::Iterator::quadraticTo:
            flush();
            out.quadraticTo(it.x1, it.y1, it.x2, it.y2);
            run = { { it.x2, it.y2 } };
            break;
        case juce::Path::Iterator::cubicTo:
            flush();
            out.cubicTo(it.x1, it.y1, it.x2, it.y2, it.x3, it.y3);
            run = { { it.x3, it.y3 } };
            break;
        case juce::Path::Iterator::closePath:
            flush();
            out.closeSubPath();
            break;
        }
    }
    // The final run has no later element to flush it.
    flush();
    return out;
}
}

std::string svgNumber(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", (double) value);
    std::string s(text);
    while (! s.empty() && s.back() == '0')
        s.pop_back();
    if (! s.empty() && s.back() == '.')
        s.pop_back();
    if (s == "-0")
        s = "0";
    return s;
}

juce::Path letteringOutline(const std::string& text, float x, float y, const LetteringStyle& style)
{
    const float scale = unitsToPixels(style);
    const juce::PathStrokeType stroke(style.weight, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path outline;
    float penX = x + style.weight * 0.5f; // centre lines start half a stroke inside the edge
    for (char c : text)
    {
        if (const auto* glyph = findGlyph(c))
        {
            auto centreLines = juce::Drawable::parseSVGPath(glyph->centreLines);
            // Scaling comes before the move to the pen. The top is lowered by half a stroke for
            // the same reason as the pen's start, so the capitals' visible top lies at y.
            centreLines.applyTransform(
                juce::AffineTransform::scale(scale).translated(penX, y + style.weight * 0.5f));
            juce::Path strokeOutline;
            // Fine enough for smooth curves at 2x; the straight runs are thinned afterwards.
            stroke.createStrokedPath(strokeOutline, centreLines, {}, 2.0f);
            outline.addPath(simplified(strokeOutline, 0.02f));
        }
        // A character without a glyph draws nothing but still advances.
        penX += advance(c, style);
    }
    return outline;
}

float letteringWidth(const std::string& text, const LetteringStyle& style)
{
    if (text.empty())
        return 0.0f;
    float width = 0.0f;
    for (char c : text)
        width += advance(c, style);
    // The summed advances end with one letter gap after the last character, where no ink follows,
    // so it is taken off. 'A' alone gives 15.44 − 3.52 = 11.92: its centre lines plus one weight.
    return width - letterGap(style);
}

std::string svgPathData(const juce::Path& path)
{
    std::string data;
    // Writes a command letter and its first point, with a space before every element except the
    // first.
    auto point = [&data](char command, float px, float py) {
        if (! data.empty())
            data += ' ';
        data += command;
        data += svgNumber(px);
        data += ' ';
        data += svgNumber(py);
    };

    juce::Path::Iterator it(path);
    while (it.next())
    {
        switch (it.elementType)
        {
        case juce::Path::Iterator::startNewSubPath: point('M', it.x1, it.y1); break;
        case juce::Path::Iterator::lineTo: point('L', it.x1, it.y1); break;
        case juce::Path::Iterator::quadraticTo:
            point('Q', it.x1, it.y1);
            data += ' ' + svgNumber(it.x2) + ' ' + svgNumber(it.y2);
            break;
        case juce::Path::Iterator::cubicTo:
            point('C', it.x1, it.y1);
            data += ' ' + svgNumber(it.x2) + ' ' + svgNumber(it.y2);
            data += ' ' + svgNumber(it.x3) + ' ' + svgNumber(it.y3);
            break;
        case juce::Path::Iterator::closePath: data += data.empty() ? "Z" : " Z"; break;
        }
    }
    return data;
}
}
