/*
 * Paints the tool's raster pictures and writes its vector ones. The main and dialog backgrounds
 * and the three button states are drawn with juce::Graphics into software ARGB images and encoded
 * as PNG. The connection pictures are assembled as SVG text, one per entry of connectionLooks,
 * from circles, stroked paths and lettering outlines converted to path data. buildPictures gathers
 * everything with file names in a fixed order, and writePictures hands that list to
 * resourcegen::writeFiles, which stops at a picture whose encoding produced no bytes.
 */
#include "PictureGenerator.h"

#include "PathLettering.h"

#include <juce_graphics/juce_graphics.h>


namespace picturegen
{
namespace
{
using juce::Colour;

// The house colours: a navy header, light blue-grey surfaces, mid-blue buttons.
const Colour navyTop(0xff1c3a6e);
const Colour navyBottom(0xff10254d);
const Colour headerAccent(0xff4a8ad8);
const Colour titleLight(0xffa9c9ef);
const Colour surfaceTop(0xfff5f8fc);
const Colour surfaceBottom(0xffe2e8f0);
const Colour cardBorder(0xffcfd8e4);
const Colour divider(0xffe4eaf2);
const Colour iconColour(0xff7590b5);

juce::Image newCanvas(int width, int height)
{
    // The software renderer on every platform, so that the pixels never depend on a GPU.
    return juce::Image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
}

// Returns empty bytes on failure; writeFiles then reports an encoding failure instead of writing
// the file.
std::vector<uint8_t> encodePng(const juce::Image& image)
{
    juce::MemoryOutputStream stream;
    juce::PNGImageFormat png;
    if (! png.writeImageToStream(image, stream))
        return {};
    auto* begin = static_cast<const uint8_t*>(stream.getData());
    return std::vector<uint8_t>(begin, begin + stream.getDataSize());
}

// Both gradient points share x 0, so the colour changes only downwards, from the area's top edge
// to its bottom edge.
void fillVertical(juce::Graphics& g, juce::Rectangle<float> area, Colour top, Colour bottom)
{
    g.setGradientFill(juce::ColourGradient(top, 0.0f, area.getY(), bottom, 0.0f, area.getBottom(), false));
    g.fillRect(area);
}

// Strokes a circle into a filled shape, so callers draw rings with fillPath in whatever colour is
// set.
juce::Path ring(float cx, float cy, float radius, float thickness)
{
    juce::Path circle;
    circle.addEllipse(cx - radius, cy - radius, radius * 2.0f, radius * 2.0f);
    juce::Path outline;
    juce::PathStrokeType(thickness).createStrokedPath(outline, circle, {}, 4.0f);
    return outline;
}

// A sheet of paper with a folded corner and two lines of text: the firmware file's line.
void drawFileIcon(juce::Graphics& g, float x, float y)
{
    juce::Path sheet;
    sheet.startNewSubPath(x, y);
    sheet.lineTo(x + 10.0f, y);
    sheet.lineTo(x + 16.0f, y + 6.0f);
    sheet.lineTo(x + 16.0f, y + 20.0f);
    sheet.lineTo(x, y + 20.0f);
    sheet.closeSubPath();
    sheet.startNewSubPath(x + 10.0f, y);
    sheet.lineTo(x + 10.0f, y + 6.0f);
    sheet.lineTo(x + 16.0f, y + 6.0f);
    sheet.startNewSubPath(x + 4.0f, y + 11.0f);
    sheet.lineTo(x + 12.0f, y + 11.0f);
    sheet.startNewSubPath(x + 4.0f, y + 15.0f);
    sheet.lineTo(x + 12.0f, y + 15.0f);
    g.strokePath(sheet, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// A ring with a dot: the same mark as the connection pictures, beside the status line.
void drawStatusIcon(juce::Graphics& g, float cx, float cy)
{
    g.fillPath(ring(cx, cy, 8.5f, 1.8f));
    g.fillEllipse(cx - 3.5f, cy - 3.5f, 7.0f, 7.0f);
}

juce::Image paintMainBackground()
{
    const float w = (float) mainBackgroundWidth, h = (float) mainBackgroundHeight;
    auto image = newCanvas(mainBackgroundWidth, mainBackgroundHeight);
    juce::Graphics g(image);

    // Header band with the title; everything the window shows lies below it.
    constexpr float headerHeight = 54.0f;
    fillVertical(g, { 0.0f, 0.0f, w, headerHeight }, navyTop, navyBottom);
    g.setColour(headerAccent);
    // A 2-pixel accent line under the band, which is why the surface starts at headerHeight + 2.
    g.fillRect(0.0f, headerHeight, w, 2.0f);

    // Quiet circles in the header's right end, like waves from the programmer.
    g.setColour(juce::Colours::white.withAlpha(0.07f));
    for (int i = 0; i < 4; ++i)
        g.fillPath(ring(w - 28.0f, headerHeight * 0.5f, 22.0f + 18.0f * (float) i, 2.0f));

    const LetteringStyle titleBold { 17.0f, 3.0f, 0.6f };
    const LetteringStyle titleLightStyle { 17.0f, 1.9f, 0.6f };
    // Centred in the header: (54 − 17) / 2 = 18.5.
    const float titleX = 28.0f, titleY = (headerHeight - titleBold.capHeight) * 0.5f;
    g.setColour(juce::Colours::white);
    g.fillPath(letteringOutline("KORVEN", titleX, titleY, titleBold));
    g.setColour(titleLight);
    // The light words start 14 pixels after the bold word's visible width, whatever that width
    // works out to.
    g.fillPath(letteringOutline("UPDATE TOOL", titleX + letteringWidth("KORVEN", titleBold) + 14.0f, titleY,
                                titleLightStyle));

    // Painted after the rings, so the surface covers the parts of the larger rings that reach
    // below the header.
    fillVertical(g, { 0.0f, headerHeight + 2.0f, w, h - headerHeight - 2.0f }, surfaceTop, surfaceBottom);

    // The card behind the status line (80, 72, 408, 32) and the file name (80, 128, 268, 24).
    const juce::Rectangle<float> card(24.5f, 64.5f, 523.0f, 95.0f);
    g.setColour(juce::Colours::white);
    // The half-pixel coordinates put the 1-pixel border's edges on pixel boundaries. The card
    // spans 24.5 to 547.5 across and 64.5 to 159.5 down.
    g.fillRoundedRectangle(card, 8.0f);
    g.setColour(cardBorder);
    g.drawRoundedRectangle(card, 8.0f, 1.0f);
    g.setColour(divider);
    // The divider sits between the status line's bottom (104) and the file name's top (128).
    g.fillRect(80.0f, 115.0f, 452.0f, 1.0f);

    g.setColour(iconColour);
    // The status line's middle is 72 + 32 / 2 = 88.
    drawStatusIcon(g, 52.0f, 88.0f);
    // The sheet spans 130 to 150 down, inside the file name's 128 to 152.
    drawFileIcon(g, 44.0f, 130.0f);

    // A footer strip under the buttons (196 to 240) closes the window's visible area.
    fillVertical(g, { 0.0f, 256.0f, w, h - 256.0f }, Colour(0xffdbe2ec), Colour(0xffd3dbe6));
    g.setColour(Colour(0xffc7d1de));
    g.fillRect(0.0f, 256.0f, w, 1.0f);
    return image;
}

juce::Image paintDialogBackground()
{
    const float w = (float) dialogBackgroundWidth, h = (float) dialogBackgroundHeight;
    auto image = newCanvas(dialogBackgroundWidth, dialogBackgroundHeight);
    juce::Graphics g(image);

    // The text area (question at 88, 24, 296, 104; notice at 64, 48, 312, 24) stays light.
    constexpr float bandTop = 132.0f;
    fillVertical(g, { 0.0f, 0.0f, w, bandTop }, Colour(0xffffffff), Colour(0xfff0f4f9));
    g.setColour(navyTop);
    g.fillRect(0.0f, 0.0f, 5.0f, bandTop);

    // Attention mark left of the text, clear of the notice line that starts at x 64.
    const float cx = 38.0f, cy = 58.0f, radius = 18.0f;
    g.setColour(Colour(0xffeea23a));
    // The disc spans x 20 to 56, ending before x 64.
    g.fillEllipse(cx - radius, cy - radius, radius * 2.0f, radius * 2.0f);
    const LetteringStyle mark { 21.0f, 3.6f, 0.0f };
    g.setColour(juce::Colours::white);
    // The '!' has zero width, so its centre line sits half a weight right of the given x. Starting
    // at cx − 1.8 puts it on cx = 38, and a cap top of cy − 10.5 centres its 21-pixel height on
    // the disc.
    g.fillPath(letteringOutline("!", cx - mark.weight * 0.5f, cy - mark.capHeight * 0.5f, mark));

    // The button band (YES, NO and OK lie at y 144 to 188).
    fillVertical(g, { 0.0f, bandTop, w, h - bandTop }, Colour(0xffe6ebf2), Colour(0xffdce3ec));
    g.setColour(Colour(0xffc9d2de));
    g.fillRect(0.0f, bandTop, w, 1.0f);
    return image;
}

enum class ButtonState
{
    normal,
    over,
    down
};

juce::Image paintButton(ButtonState state)
{
    auto image = newCanvas(buttonWidth, buttonHeight);
    juce::Graphics g(image);

    // Inset by half a pixel so the 1-pixel border drawn on this rectangle stays inside the image
    // with sharp edges.
    const juce::Rectangle<float> body(0.5f, 0.5f, (float) buttonWidth - 1.0f, (float) buttonHeight - 1.0f);
    constexpr float corner = 7.0f;

    Colour top, bottom, border;
    switch (state)
    {
    case ButtonState::normal: top = Colour(0xff3164ab); bottom = Colour(0xff1e4684); border = Colour(0xff183a6f); break;
    case ButtonState::over: top = Colour(0xff376cb8); bottom = Colour(0xff2a5aa5); border = Colour(0xff1d4583); break;
    case ButtonState::down: top = Colour(0xff183c74); bottom = Colour(0xff24508f); border = Colour(0xff112c57); break;
    }

    g.setGradientFill(juce::ColourGradient(top, 0.0f, 0.0f, bottom, 0.0f, (float) buttonHeight, false));
    g.fillRoundedRectangle(body, corner);

    if (state == ButtonState::down)
    {
        // Pressed in: a soft shadow along the top edge instead of the highlight.
        g.setGradientFill(juce::ColourGradient(Colour(0x40000000), 0.0f, 0.0f, Colour(0x00000000), 0.0f, 8.0f,
                                               false));
        g.fillRoundedRectangle(body, corner);
    }
    else
    {
        // Raised states get a faint white sheen that fades out by half height. It is inset by one
        // pixel so the border covers none of it.
        g.setGradientFill(juce::ColourGradient(Colour(0x1cffffff), 0.0f, 0.0f, Colour(0x00ffffff), 0.0f,
                                               (float) buttonHeight * 0.5f, false));
        g.fillRoundedRectangle(body.reduced(1.0f), corner - 1.0f);
        g.setColour(Colour(0x40ffffff));
        // A 1-pixel highlight near the top, kept between the corners so it does not cross their
        // curves.
        g.fillRect(corner, 1.5f, (float) buttonWidth - corner * 2.0f, 1.0f);
    }

    // The border goes last so it lies over both fills.
    g.setColour(border);
    g.drawRoundedRectangle(body, corner, 1.0f);
    return image;
}

// ---- Connection pictures ------------------------------------------------------------------------

constexpr float connectionWidth = 298.5f;
constexpr float connectionHeight = 35.0f;
// 17.5 is half the picture's height, so the mark is centred vertically. The ring, radius 10.5 with
// a 2.5 stroke, reaches from 5.75 to 29.25 each way.
constexpr float markX = 17.5f, markY = 17.5f;

enum class Mark
{
    linked,    // ring with a dot, a line running out to the right
    notFound,  // ring with a cross, a broken line
    searching, // grey ring with a green sweep, three dots
};

// lettering colours the word, the speed text and the mark's dot or cross. accent colours the
// rings, the tag border, the lines and the sweep. secondAccent is used only by the searching mark,
// for its grey ring and its last two dots.
struct ConnectionLook
{
    const char* word;
    const char* speed; // HS or FS mark after the word, or null
    Colour lettering;
    Colour accent;
    Colour secondAccent;
    Mark mark;
};

const Colour darkBlue(0xff1b3a8c), lightBlue(0xff8cc4f2), cyan(0xff00afd6);
const Colour green(0xff2e8b3e), lightGreen(0xff86d48f);
const Colour darkRed(0xff921c1c), red(0xffe53935), pink(0xfff28cb1);
const Colour grey(0xff6e6e6e), searchGreen(0xff3cb54a), lightGrey(0xffcdcdcd);

// Index i is written as connection_i.svg.
const ConnectionLook connectionLooks[connectionPictureCount] = {
    { "CONNECTED", "HS", darkBlue, lightBlue, lightBlue, Mark::linked },
    { "CONNECTED", "HS", cyan, lightBlue, lightBlue, Mark::linked },
    { "CONNECTED", "FS", darkBlue, lightBlue, lightBlue, Mark::linked },
    { "CONNECTED", "FS", cyan, lightBlue, lightBlue, Mark::linked },
    { "READY", nullptr, green, lightGreen, lightGreen, Mark::linked },
    { "READY", nullptr, lightGreen, green, green, Mark::linked },
    { "NOT FOUND", nullptr, darkRed, red, red, Mark::notFound },
    { "NOT FOUND", nullptr, pink, red, red, Mark::notFound },
    { "SEARCHING", nullptr, grey, searchGreen, lightGrey, Mark::searching },
};

// Six hex digits without alpha, lower-cased and prefixed with '#'.
std::string svgColour(Colour colour) { return "#" + colour.toDisplayString(false).toLowerCase().toStdString(); }

std::string numbers(std::initializer_list<float> values)
{
    std::string text;
    for (float value : values)
        text += (text.empty() ? "" : " ") + svgNumber(value);
    return text;
}

// Stroke attributes are written only when a stroke colour is given; rings pass fill "none" and
// show only their stroke.
std::string circleElement(float cx, float cy, float r, const std::string& fill, const std::string& stroke = "none",
                          float strokeWidth = 0.0f)
{
    std::string element = "  <circle cx=\"" + svgNumber(cx) + "\" cy=\"" + svgNumber(cy) + "\" r=\"" + svgNumber(r)
                          + "\" fill=\"" + fill + "\"";
    if (stroke != "none")
        element += " stroke=\"" + stroke + "\" stroke-width=\"" + svgNumber(strokeWidth) + "\"";
    return element + "/>\n";
}

std::string strokeElement(const std::string& data, Colour colour, float width)
{
    return "  <path d=\"" + data + "\" fill=\"none\" stroke=\"" + svgColour(colour) + "\" stroke-width=\""
           + svgNumber(width) + "\" stroke-linecap=\"round\"/>\n";
}

std::string fillElement(const juce::Path& path, Colour colour)
{
    return "  <path d=\"" + svgPathData(path) + "\" fill=\"" + svgColour(colour) + "\"/>\n";
}

std::string connectionSvg(const ConnectionLook& look)
{
    // The picture's full extent, invisible: a button fits the whole picture rather than its ink,
    // so every state sits at the same place and scale.
    std::string body = "  <rect x=\"0\" y=\"0\" width=\"" + svgNumber(connectionWidth) + "\" height=\""
                       + svgNumber(connectionHeight) + "\" fill=\"none\"/>\n";

    // The mark at the left.
    switch (look.mark)
    {
    case Mark::linked:
        body += circleElement(markX, markY, 10.5f, "none", svgColour(look.accent), 2.5f);
        body += circleElement(markX, markY, 5.0f, svgColour(look.lettering));
        break;
    case Mark::notFound:
        body += circleElement(markX, markY, 10.5f, "none", svgColour(look.accent), 2.5f);
        // Two strokes form a cross reaching 4 pixels from the mark's centre on each axis.
        body += strokeElement("M" + numbers({ markX - 4.0f, markY - 4.0f }) + " L" + numbers({ markX + 4.0f, markY + 4.0f })
                                  + " M" + numbers({ markX + 4.0f, markY - 4.0f }) + " L"
                                  + numbers({ markX - 4.0f, markY + 4.0f }),
                              look.lettering, 2.6f);
        break;
    case Mark::searching:
        body += circleElement(markX, markY, 10.5f, "none", svgColour(look.secondAccent), 2.5f);
        // A quarter arc from the ring's top to its right point. Sweep flag 1 with y pointing
        // downwards runs it clockwise over the grey ring.
        body += strokeElement("M" + numbers({ markX, markY - 10.5f }) + " A" + numbers({ 10.5f, 10.5f }) + " 0 0 1 "
                                  + numbers({ markX + 10.5f, markY }),
                              look.accent, 2.5f);
        break;
    }

    // The word.
    const LetteringStyle wordStyle { 17.0f, 3.0f, 0.0f };
    const float wordX = 38.0f;
    // (35 − 17) / 2 = 9 centres the word's capitals.
    const float wordY = (connectionHeight - wordStyle.capHeight) * 0.5f;
    body += fillElement(letteringOutline(look.word, wordX, wordY, wordStyle), look.lettering);
    // x is the pen for what follows, 10 pixels past the word's visible end.
    float x = wordX + letteringWidth(look.word, wordStyle) + 10.0f;

    // The link speed in a small outlined tag.
    if (look.speed != nullptr)
    {
        const LetteringStyle tagStyle { 9.0f, 1.8f, 0.4f };
        // 5 pixels of padding on each side of the text, which is why the text starts at x + 5.
        const float tagWidth = letteringWidth(look.speed, tagStyle) + 10.0f;
        const float tagHeight = 17.0f, tagY = (connectionHeight - tagHeight) * 0.5f;
        body += "  <rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(tagY) + "\" width=\"" + svgNumber(tagWidth)
                + "\" height=\"" + svgNumber(tagHeight) + "\" rx=\"3.5\" fill=\"none\" stroke=\""
                + svgColour(look.accent) + "\" stroke-width=\"1.8\"/>\n";
        // The tag's top at (35 − 17) / 2 = 9 and its 9-pixel text at (35 − 9) / 2 = 13 share one
        // centre.
        body += fillElement(letteringOutline(look.speed, x + 5.0f, (connectionHeight - tagStyle.capHeight) * 0.5f,
                                             tagStyle),
                            look.lettering);
        x += tagWidth + 10.0f;
    }

    // The line out to the right edge.
    const float lineEnd = connectionWidth - 10.0f;
    switch (look.mark)
    {
    case Mark::linked:
        // lineEnd is 298.5 − 10 = 288.5. The line stops 6 pixels short of it, leaving a gap before
        // the dot of radius 3.5 centred there.
        body += strokeElement("M" + numbers({ x, markY }) + " L" + numbers({ lineEnd - 6.0f, markY }), look.accent, 2.0f);
        body += circleElement(lineEnd, markY, 3.5f, svgColour(look.accent));
        break;
    case Mark::notFound:
    {
        // The line breaks 8 pixels either side of the midpoint between x and lineEnd, and two
        // parallel slashes fill the break.
        const float middle = (x + lineEnd) * 0.5f;
        body += strokeElement("M" + numbers({ x, markY }) + " L" + numbers({ middle - 8.0f, markY }) + " M"
                                  + numbers({ middle + 8.0f, markY }) + " L" + numbers({ lineEnd, markY }),
                              look.accent, 2.0f);
        body += strokeElement("M" + numbers({ middle - 3.0f, markY + 5.0f }) + " L" + numbers({ middle + 1.0f, markY - 5.0f })
                                  + " M" + numbers({ middle + 1.0f, markY + 5.0f }) + " L"
                                  + numbers({ middle + 5.0f, markY - 5.0f }),
                              look.accent, 2.0f);
        break;
    }
    case Mark::searching:
        // Dots 12 pixels apart, starting 4 pixels after x and lowered 5 pixels. The first uses the
        // accent, the rest the second accent.
        for (int i = 0; i < 3; ++i)
            body += circleElement(x + 4.0f + 12.0f * (float) i, markY + 5.0f, 3.0f,
                                  svgColour(i == 0 ? look.accent : look.secondAccent));
        break;
    }

    // Width, height and viewBox use the same numbers, so one SVG unit is one pixel.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
           + svgNumber(connectionWidth) + "\" height=\"" + svgNumber(connectionHeight) + "\" viewBox=\"0 0 "
           + svgNumber(connectionWidth) + " " + svgNumber(connectionHeight) + "\">\n" + body + "</svg>\n";
}

resourcegen::GeneratedFile png(const char* fileName, const juce::Image& image) { return { fileName, encodePng(image) }; }
}

std::vector<resourcegen::GeneratedFile> buildPictures()
{
    std::vector<resourcegen::GeneratedFile> pictures;
    // The PNG pictures come first, then the SVGs in connectionLooks order.
    pictures.push_back(png("main_background.png", paintMainBackground()));
    pictures.push_back(png("dialog_background.png", paintDialogBackground()));
    pictures.push_back(png("button_normal.png", paintButton(ButtonState::normal)));
    pictures.push_back(png("button_over.png", paintButton(ButtonState::over)));
    pictures.push_back(png("button_down.png", paintButton(ButtonState::down)));
    for (int i = 0; i < connectionPictureCount; ++i)
    {
        const auto svg = connectionSvg(connectionLooks[i]);
        pictures.push_back({ "connection_" + std::to_string(i) + ".svg", std::vector<uint8_t>(svg.begin(), svg.end()) });
    }
    return pictures;
}

bool writePictures(const std::string& directory, std::string* error)
{
    return resourcegen::writeFiles(directory, buildPictures(), error);
}
}
