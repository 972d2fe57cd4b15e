/*
 * Checks the pictures accessors against the picture generator. Each PNG accessor must decode to
 * the generator's bytes, each connection drawable must render like the generator's SVG, and the
 * committed resource files must equal a fresh generator run. Further tests check that text areas
 * keep enough contrast and that a contact sheet is written for viewing. generatedBytes runs the
 * generator once and looks its outputs up by file name. decodePng, parseSvg and render turn bytes
 * or drawables into images that testsupport::samePixels compares.
 */
#include <gtest/gtest.h>

#include "PictureGenerator.h"
#include "support/RecordingGraphics.h"
#include "support/SameBytes.h"
#include "support/Screenshots.h"
#include "support/TempDirectory.h"
#include "ui/Pictures.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace
{
const std::vector<uint8_t>& generatedBytes(const std::string& fileName)
{
    // The static lambda runs the generator only on the first call and maps each file name to its
    // bytes. Both containers are static, so the returned references stay valid for the whole run.
    static const auto byName = [] {
        std::map<std::string, std::vector<uint8_t>> pictures;
        for (auto& picture : picturegen::buildPictures())
            pictures[picture.fileName] = std::move(picture.bytes);
        return pictures;
    }();
    static const std::vector<uint8_t> none;
    const auto found = byName.find(fileName);
    // An unknown name gives the shared empty vector rather than inserting an entry.
    return found != byName.end() ? found->second : none;
}

juce::Image decodePng(const std::vector<uint8_t>& bytes)
{
    return juce::PNGImageFormat::loadFrom(bytes.data(), bytes.size());
}

std::unique_ptr<juce::Drawable> parseSvg(const std::vector<uint8_t>& bytes)
{
    return juce::Drawable::createFromImageData(bytes.data(), bytes.size());
}

juce::Image render(const juce::Drawable& drawable, float scale)
{
    // The size comes from the 298.5 x 35 view box, so scale 2 gives a 597 x 70 image. stretchToFit
    // fills the whole image, so any two drawables with that view box render to the same pixel
    // grid.
    juce::Image image(juce::Image::ARGB, juce::roundToInt(298.5f * scale), juce::roundToInt(35.0f * scale), true);
    juce::Graphics g(image);
    drawable.drawWithin(g, image.getBounds().toFloat(), juce::RectanglePlacement::stretchToFit, 1.0f);
    return image;
}

// WCAG relative luminance and contrast ratio, for the legibility checks.
double luminance(juce::Colour colour)
{
    // Converts an 8-bit sRGB channel to linear light. Below 0.03928 the curve is a straight line,
    // and above it a 2.4 power.
    auto channel = [](uint8_t value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.getRed()) + 0.7152 * channel(colour.getGreen()) + 0.0722 * channel(colour.getBlue());
}

double contrast(juce::Colour a, juce::Colour b)
{
    const double la = luminance(a), lb = luminance(b);
    // Adding 0.05 to both sides keeps the ratio between 1 and 21. For example, white against black
    // is (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The lowest contrast of the text colour against any opaque pixel of the area.
double worstContrast(const juce::Image& image, juce::Rectangle<int> area, juce::Colour text)
{
    // The search starts at 21, the highest possible ratio, so an area with no opaque pixel reports
    // 21 and passes.
    double worst = 21.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto pixel = image.getPixelAt(x, y);
            // Only fully opaque pixels count, because the colour of a translucent pixel depends on
            // what it is later drawn over.
            if (pixel.getAlpha() == 255)
                worst = std::min(worst, contrast(pixel, text));
        }
    return worst;
}

// Pairs a generator file name with the accessor that should decode it and the size it must have.
struct PngCase
{
    const char* fileName;
    juce::Image (*picture)();
    int width;
    int height;
};

const PngCase pngCases[] = {
    { "main_background.png", pictures::mainBackground, 572, 284 },
    { "dialog_background.png", pictures::dialogBackground, 400, 200 },
    { "button_normal.png", pictures::buttonNormal, 100, 44 },
    { "button_over.png", pictures::buttonOver, 100, 44 },
    { "button_down.png", pictures::buttonDown, 100, 44 },
};

std::string connectionFileName(int index) { return "connection_" + std::to_string(index) + ".svg"; }
}

// Each accessor decodes its own embedded picture (not a neighbour's, not a stale copy) at its
// size, with an alpha channel, and shares the decoded copy through the image cache.
TEST(Pictures, EachPngDecodesToTheGeneratorsPictureAtItsSize)
{
    for (const auto& c : pngCases)
    {
        SCOPED_TRACE(c.fileName);
        const auto image = c.picture();
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), c.width);
        EXPECT_EQ(image.getHeight(), c.height);
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_TRUE(testsupport::samePixels(image, decodePng(generatedBytes(c.fileName))));
        // Calling the accessor a second time must return the same pixel data, which shows that the
        // decoded copy is shared and not decoded again.
        EXPECT_EQ(c.picture().getPixelData(), image.getPixelData());
    }
}

TEST(Pictures, EachConnectionPictureIsItsOwnSvgOf298By35)
{
    std::vector<juce::Image> renderings;
    for (int index = 0; index < pictures::connectionCount; ++index)
    {
        SCOPED_TRACE(index);
        const auto drawable = pictures::connection(index);
        ASSERT_NE(drawable, nullptr);
        // A DrawableButton fits the drawable bounds into itself, so they must be the view box.
        const juce::Rectangle<float> viewBox(0.0f, 0.0f, 298.5f, 35.0f);
        // Both the drawable's bounds and the composite's content area must equal the view box.
        // Otherwise the button would fit a different rectangle and the picture would shift or
        // scale.
        EXPECT_EQ(drawable->getDrawableBounds(), viewBox);
        const auto* composite = dynamic_cast<const juce::DrawableComposite*>(drawable.get());
        ASSERT_NE(composite, nullptr);
        EXPECT_EQ(composite->getContentArea(), viewBox);

        const auto expected = parseSvg(generatedBytes(connectionFileName(index)));
        ASSERT_NE(expected, nullptr);
        renderings.push_back(render(*drawable, 1.0f));
        // Renderings are kept so that the pairwise check after this loop can tell every state
        // apart.
        EXPECT_TRUE(testsupport::samePixels(renderings.back(), render(*expected, 1.0f)));
    }

    // Every state looks different from every other one.
    for (size_t a = 0; a < renderings.size(); ++a)
        for (size_t b = a + 1; b < renderings.size(); ++b)
            EXPECT_FALSE(testsupport::samePixels(renderings[a], renderings[b])) << "connection " << a << " and " << b;

    // Indices just below and just past the valid range must both give no drawable.
    EXPECT_EQ(pictures::connection(-1), nullptr);
    EXPECT_EQ(pictures::connection(pictures::connectionCount), nullptr);
}

// The committed files in resources/ are exactly what the generator writes: a generator change
// without regenerating, or a hand-edited picture, fails here. The files are also in the formats
// the tool promises: 8-bit RGBA PNGs, SVGs whose lettering is paths rather than text.
TEST(Pictures, CommittedFilesAreWhatTheGeneratorWrites)
{
    testsupport::ScopedTempDirectory temp;
    std::string error;
    // Writes a full set into a temporary directory, so the bytes on disk can be compared with both
    // the in-memory build and the committed files.
    ASSERT_TRUE(picturegen::writePictures(temp.getDirectory().getFullPathName().toStdString(), &error)) << error;

    const auto generated = picturegen::buildPictures();
    // Five PNGs, one for each pngCases entry, plus one SVG for each connection state.
    ASSERT_EQ(generated.size(), (size_t) (5 + pictures::connectionCount));
    // The committed resource directory is supplied by the build as QVD_RESOURCES_DIR.
    const juce::File committedDir(QVD_RESOURCES_DIR);
    for (const auto& picture : generated)
    {
        SCOPED_TRACE(picture.fileName);
        const auto written = testsupport::readFileBytes(temp.getFile(picture.fileName));
        const auto committed = testsupport::readFileBytes(committedDir.getChildFile(picture.fileName));
        EXPECT_TRUE(testsupport::sameBytes(written, picture.bytes));
        EXPECT_TRUE(testsupport::sameBytes(committed, written)) << "regenerate with: cmake --build build --target generate_pictures";

        const std::string text(picture.bytes.begin(), picture.bytes.end());
        if (juce::String(picture.fileName).endsWith(".png"))
        {
            // A PNG starts with an 8-byte signature, then the IHDR chunk's length, type, width and
            // height of 4 bytes each. That puts bit depth at byte 24 and colour type at byte 25,
            // and the size check keeps both in range.
            ASSERT_GT(picture.bytes.size(), 26u);
            EXPECT_EQ(picture.bytes[24], 8) << "bit depth";
            // In the PNG standard, colour type 6 is truecolour with alpha.
            EXPECT_EQ(picture.bytes[25], 6) << "colour type RGBA";
        }
        else
        {
            // The exact view box string must appear, and neither text elements nor font references
            // may, so the lettering can only be paths.
            EXPECT_NE(text.find("viewBox=\"0 0 298.5 35\""), std::string::npos);
            EXPECT_EQ(text.find("<text"), std::string::npos);
            EXPECT_EQ(text.find("font"), std::string::npos);
        }
    }
}

// Black 20 px labels and black dialog texts sit on light ground; white 22 px captions on the
// button pictures stay readable (contrast ratios of at least 7 and 4.5).
TEST(Pictures, TextAreasStayLegible)
{
    struct Area
    {
        const char* name;
        juce::Image image;
        juce::Rectangle<int> bounds;
        juce::Colour text;
        double minimum;
    };
    // The rectangles are where the application's texts sit on each picture, and each has its
    // required contrast ratio.
    const Area areas[] = {
        { "status line", pictures::mainBackground(), { 80, 72, 408, 32 }, juce::Colours::black, 7.0 },
        { "file name", pictures::mainBackground(), { 80, 128, 268, 24 }, juce::Colours::black, 7.0 },
        { "question", pictures::dialogBackground(), { 88, 24, 296, 104 }, juce::Colours::black, 7.0 },
        { "notice", pictures::dialogBackground(), { 64, 48, 312, 24 }, juce::Colours::black, 7.0 },
        // The caption's box inside the picture: 22 px high, centred.
        { "button normal", pictures::buttonNormal(), { 8, 9, 84, 26 }, juce::Colours::white, 4.5 },
        { "button over", pictures::buttonOver(), { 8, 9, 84, 26 }, juce::Colours::white, 4.5 },
        { "button down", pictures::buttonDown(), { 8, 9, 84, 26 }, juce::Colours::white, 4.5 },
    };
    for (const auto& area : areas)
        EXPECT_GE(worstContrast(area.image, area.bounds, area.text), area.minimum) << area.name;
}

// A contact sheet for a person to look at: the window's background with stand-ins for its
// visible widgets, the dialog with a question, the button states and the connection pictures
// at twice their size.
TEST(Pictures, ContactSheetIsWritten)
{
    // The dialog row starts below the 284 px main background with two margins: 20 * 2 + 284 = 324.
    // The connections start at 324 + 200 + 20 = 544.
    constexpr int margin = 20, sheetWidth = 640;
    constexpr int dialogTop = margin * 2 + 284, connectionsTop = dialogTop + 200 + margin;
    // Each connection row is 78 px high, which leaves 8 px under a 70 px rendering at scale 2.
    constexpr int rowHeight = 78;
    juce::Image sheet(juce::Image::RGB, sheetWidth, connectionsTop + rowHeight * pictures::connectionCount + margin,
                      true);
    juce::Graphics g(sheet);
    g.fillAll(juce::Colour(0xff9aa3ad));

    // Draws a picture centred in the given bounds, then a white caption at half the bounds' height
    // on top of it.
    auto drawButton = [&g](juce::Rectangle<int> bounds, const juce::Image& picture, const juce::String& caption) {
        g.drawImageWithin(picture, bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight(),
                          juce::RectanglePlacement::centred);
        g.setColour(juce::Colours::white);
        g.setFont(bounds.getHeight() * 0.5f);
        g.drawText(caption, bounds, juce::Justification::centred, false);
    };

    {
        // The saved state restores the origin and clip when the block ends, so the next section
        // starts from the sheet's own coordinates.
        juce::Graphics::ScopedSaveState state(g);
        g.setOrigin(margin, margin);
        g.reduceClipRegion(0, 0, 572, 284);
        g.drawImage(pictures::mainBackground(), juce::Rectangle<float>(0.0f, 0.0f, 572.0f, 284.0f));
        g.setColour(juce::Colours::black);
        g.setFont(20.0f);
        g.drawText("Connected. Firmware version 2.03", juce::Rectangle<int>(80, 72, 408, 32),
                   juce::Justification::centredLeft);
        g.drawText("FIRMWARE_V2.03.BIN", juce::Rectangle<int>(80, 128, 268, 24), juce::Justification::centredLeft);
        const juce::Rectangle<int> bar(32, 168, 508, 24);
        g.setColour(juce::Colour(0xff05063d));
        g.fillRect(bar);
        g.setColour(juce::Colour(0xffd3d3d3));
        // The filled part is 45% of the bar: 508 * 0.45 = 228.6, which rounds to 229 px.
        g.fillRect(bar.withWidth(juce::roundToInt(bar.getWidth() * 0.45)));
        g.setColour(juce::Colours::white);
        g.setFont(bar.getHeight() * 0.8f);
        g.drawText("Updating...45.0%", bar, juce::Justification::centred, false);
        drawButton({ 304, 196, 156, 44 }, pictures::buttonNormal(), "File...");
        drawButton({ 424, 196, 140, 44 }, pictures::buttonOver(), "Execute");
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.setOrigin(margin, dialogTop);
        g.reduceClipRegion(0, 0, 400, 200);
        g.drawImage(pictures::dialogBackground(), juce::Rectangle<float>(0.0f, 0.0f, 400.0f, 200.0f));
        g.setColour(juce::Colours::black);
        g.setFont(18.0f);
        // The first baseline sits one font height below the top of the question area and is inset
        // 4 px. Lines wrap at the area's 296 px width.
        g.drawMultiLineText("Are you sure to update? \nDo not shut power off \nwhile updating.", 88 + 4, 24 + 18, 296);
        drawButton({ 80, 144, 100, 44 }, pictures::buttonNormal(), "YES");
        drawButton({ 224, 144, 100, 44 }, pictures::buttonNormal(), "NO");
    }
    // The three button pictures are drawn side by side, each on a light tile, and labelled with
    // its state.
    const juce::Image states[] = { pictures::buttonNormal(), pictures::buttonOver(), pictures::buttonDown() };
    for (int i = 0; i < 3; ++i)
    {
        g.setColour(juce::Colour(0xfff5f8fc));
        g.fillRect(440 + margin, dialogTop + i * 64, 140, 56);
        drawButton({ 440 + margin + 20, dialogTop + 6 + i * 64, 100, 44 }, states[i], i == 1 ? "Over" : i == 2 ? "Down" : "Normal");
    }
    for (int index = 0; index < pictures::connectionCount; ++index)
    {
        // Each connection picture is rendered at twice its size and drawn on a light tile of
        // exactly that size.
        const auto picture = render(*pictures::connection(index), 2.0f);
        const int y = connectionsTop + index * rowHeight;
        g.setColour(juce::Colour(0xfff5f8fc));
        g.fillRect(margin, y, picture.getWidth(), picture.getHeight());
        g.drawImageAt(picture, margin, y);
    }

    // The test passes only if the screenshot file exists after saving.
    ASSERT_TRUE(testsupport::saveScreenshot(sheet, "pictures/contact_sheet.png").existsAsFile());
}
