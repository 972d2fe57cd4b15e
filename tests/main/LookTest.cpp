// The main component's look: the background, the layout, the two fonts, the flat progress bar with
// its percentage and the call-out box, drawn into a recording graphics context.
#include "main/ToolAlone.h"
#include "support/RecordingGraphics.h"
#include "support/Screenshots.h"

#include <map>

using namespace tooltest;
using testsupport::DrawCall;
using testsupport::RecordingGraphics;

namespace
{
struct Recording
{
    explicit Recording(int w, int h) : image(juce::Image::ARGB, w, h, true), recorder(image) {}
    juce::Image image;
    RecordingGraphics recorder;
};

// The glyphs that the text would give in the bar's own text style: white, the default typeface
// at 0.8 of the height, plain, centred in the whole bar.
std::vector<DrawCall> expectedTextGlyphs(const juce::String& text, int w, int h)
{
    Recording r(w, h);
    {
        juce::Graphics g(r.recorder);
        g.setColour(juce::Colours::white);
        g.setFont(juce::Font((float) h * 0.8f, juce::Font::plain));
        g.drawText(text, 0, 0, w, h, juce::Justification::centred, false);
    }
    return r.recorder.ofKind(DrawCall::glyph);
}

std::vector<DrawCall> fillsOfColour(const std::vector<DrawCall>& calls, juce::Colour colour)
{
    std::vector<DrawCall> fills;
    for (const auto& call : calls)
        if (call.kind == DrawCall::fillRect && call.colour == colour)
            fills.push_back(call);
    return fills;
}

struct ProgressCase
{
    double progress;
    const char* text;
    float fillWidth;        // of the foreground, in a bar of 508 x 24
    const char* drawnText;  // null: nothing written
};

const ProgressCase progressCases[] = {
    { 0.0, "Updating...", 0.0f, "Updating...0.0%" },
    { 0.4537, "Updating...", 508.0f * 0.4537f, "Updating...45.4%" },
    { 1.0, "Updating...", 508.0f, "Updating...100.0%" },
    { 0.5, "", 254.0f, nullptr },
    // The framework's mark of an endless task, and a value past the end: the whole bar.
    { -1.0, "", 508.0f, nullptr },
    { 1.5, "x", 508.0f, "x150.0%" },
    // The framework's own percentage text is the text to show like any other.
    { 0.25, "25%", 127.0f, "25%25.0%" },
};
}

class Look : public ToolAlone
{
};

TEST_F(Look, ProgressBarIsFlatWithTheTextFollowedByThePercentage)
{
    auto& main = start();
    auto& bar = *main.progressBar;
    const juce::Colour background(0xFF05063D);
    const juce::Colour foreground(0xFFC0C0C0);
    bar.setColour(juce::ProgressBar::foregroundColourId, foreground);
    const int w = bar.getWidth(), h = bar.getHeight();
    ASSERT_EQ(w, 508);
    ASSERT_EQ(h, 24);

    for (const auto& c : progressCases)
    {
        SCOPED_TRACE(juce::String(c.progress) + " \"" + c.text + "\"");
        Recording r(w, h);
        {
            juce::Graphics g(r.recorder);
            // Whatever font the context holds, the bar's text takes its own.
            g.setFont(juce::Font(juce::Font::getDefaultSerifFontName(), 30.0f, juce::Font::bold | juce::Font::italic));
            main.drawProgressBar(g, bar, w, h, c.progress, c.text);
        }
        const auto& calls = r.recorder.calls;

        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().kind, DrawCall::fillRect);
        EXPECT_EQ(calls.front().area, juce::Rectangle<float>(0, 0, (float) w, (float) h));
        EXPECT_EQ(calls.front().colour, background);

        float filled = 0.0f;
        for (const auto& fill : fillsOfColour(calls, foreground))
        {
            EXPECT_EQ(fill.area.getPosition(), juce::Point<float>(0, 0));
            EXPECT_FLOAT_EQ(fill.area.getHeight(), (float) h);
            filled = std::max(filled, fill.area.getWidth());
        }
        EXPECT_NEAR(filled, c.fillWidth, 0.01f);
        // Plain rectangles: no path, no gradient, no image.
        EXPECT_TRUE(r.recorder.ofKind(DrawCall::fillPath).empty());
        EXPECT_TRUE(r.recorder.ofKind(DrawCall::drawImage).empty());

        const auto glyphs = r.recorder.ofKind(DrawCall::glyph);
        if (c.drawnText == nullptr)
        {
            EXPECT_TRUE(glyphs.empty());
            continue;
        }
        const auto expected = expectedTextGlyphs(c.drawnText, w, h);
        ASSERT_EQ(glyphs.size(), expected.size());
        for (size_t i = 0; i < glyphs.size(); ++i)
        {
            EXPECT_EQ(glyphs[i].glyphNumber, expected[i].glyphNumber) << i;
            EXPECT_EQ(glyphs[i].position, expected[i].position) << i;
            EXPECT_EQ(glyphs[i].colour, juce::Colours::white) << i;
            EXPECT_FLOAT_EQ(glyphs[i].font.getHeight(), (float) h * 0.8f) << i;
            EXPECT_FALSE(glyphs[i].font.isBold() || glyphs[i].font.isItalic()) << i;
            EXPECT_EQ(glyphs[i].font.getTypefaceName(), juce::Font().getTypefaceName()) << i;
        }
    }

    // A picture of the bar as an update shows it.
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(image);
        main.drawProgressBar(g, bar, w, h, 0.4537, "Updating...");
    }
    testsupport::saveScreenshot(image, "main_component_progress_45.png");
}

TEST_F(Look, PopupMenusAndComboBoxesAnywhereUseMicrosoftYaHei16)
{
    auto& main = start();
    juce::ComboBox elsewhere;
    auto& look = elsewhere.getLookAndFeel();
    ASSERT_EQ(&look, static_cast<juce::LookAndFeel*>(&main));

    for (const auto& font : { look.getPopupMenuFont(), look.getComboBoxFont(elsewhere) })
    {
        EXPECT_EQ(font.getTypefaceName(), "Microsoft YaHei");
        EXPECT_FLOAT_EQ(font.getHeight(), 16.0f);
        EXPECT_EQ(font.getStyleFlags(), juce::Font::plain);
    }
}

TEST_F(Look, ResizingMovesOnlyTheChecksumLabel)
{
    auto& main = start();
    std::map<juce::Component*, juce::Rectangle<int>> before;
    for (auto* child : main.getChildren())
        before[child] = child->getBounds();

    main.setSize(800, 400);
    EXPECT_EQ(main.lblCheckSum->getBounds(), juce::Rectangle<int>(80, 352, 768, 24));
    for (auto* child : main.getChildren())
    {
        if (child != main.lblCheckSum.get())
        {
            EXPECT_EQ(child->getBounds(), before[child]) << child->getName();
        }
    }

    main.setSize(572, 284);
    EXPECT_EQ(main.lblCheckSum->getBounds(), juce::Rectangle<int>(80, 352, 540, 24));
}

TEST_F(Look, PaintDrawsTheBackgroundPictureOverTheWholeArea)
{
    auto& main = start();
    // Also at another size: the picture keeps to 572 x 284.
    for (const auto size : { juce::Point<int>(572, 284), juce::Point<int>(700, 300) })
    {
        main.setSize(size.x, size.y);
        Recording r(size.x, size.y);
        {
            juce::Graphics g(r.recorder);
            main.paint(g);
        }
        const auto& calls = r.recorder.calls;
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front().kind, DrawCall::fillRect);
        EXPECT_EQ(calls.front().area, juce::Rectangle<float>(0, 0, (float) size.x, (float) size.y));
        EXPECT_EQ(calls.front().colour, juce::Colours::white);

        const auto images = r.recorder.ofKind(DrawCall::drawImage);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].image, main.backgroundImage);
        EXPECT_EQ(images[0].area, juce::Rectangle<float>(0, 0, 572, 284));
        // An opaque picture: drawn at full strength.
        EXPECT_EQ(images[0].colour.getAlpha(), 0xFF);
    }
    main.setSize(572, 284);

    // The rendered window is the picture, pixel for pixel, where nothing else lies.
    const auto shot = main.createComponentSnapshot(main.getLocalBounds());
    for (const auto point : { juce::Point<int>(2, 2), juce::Point<int>(570, 282), juce::Point<int>(300, 20) })
        EXPECT_EQ(shot.getPixelAt(point.x, point.y), main.backgroundImage.getPixelAt(point.x, point.y)) << point.toString();
}

TEST_F(Look, CallOutBoxIsLightBlueWithAWhiteEdgeAndNoShadow)
{
    auto& main = start();
    juce::Component parent, content;
    parent.setSize(400, 400);
    content.setSize(120, 60);
    juce::CallOutBox box(content, { 150, 20, 20, 20 }, &parent);

    juce::Path outline;
    outline.addRectangle(10.0f, 10.0f, 100.0f, 50.0f);

    juce::Image cached;
    Recording r(box.getWidth(), box.getHeight());
    {
        juce::Graphics g(r.recorder);
        main.drawCallOutBoxBackground(box, g, outline, cached);
    }
    ASSERT_TRUE(cached.isValid());
    EXPECT_EQ(cached.getFormat(), juce::Image::ARGB);
    EXPECT_EQ(cached.getBounds(), box.getLocalBounds());
    bool transparent = true;
    for (int y = 0; y < cached.getHeight(); ++y)
        for (int x = 0; x < cached.getWidth(); ++x)
            transparent = transparent && cached.getPixelAt(x, y).getAlpha() == 0;
    EXPECT_TRUE(transparent);

    const auto images = r.recorder.ofKind(DrawCall::drawImage);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].image, cached);
    EXPECT_EQ(images[0].area.getPosition(), juce::Point<float>(0, 0));

    const auto paths = r.recorder.ofKind(DrawCall::fillPath);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].colour, juce::Colour(0xB2C1D9FD));
    EXPECT_EQ(paths[0].area, outline.getBounds());
    // The stroke, 2 pixels wide around the edge, with square (mitered) corners.
    EXPECT_EQ(paths[1].colour, juce::Colour(0xCCFFFFFF));
    EXPECT_EQ(paths[1].area, outline.getBounds().expanded(1.0f));

    // A cached image is kept as it is.
    juce::Image earlier(juce::Image::ARGB, 7, 7, true);
    const auto kept = earlier;
    Recording again(box.getWidth(), box.getHeight());
    {
        juce::Graphics g(again.recorder);
        main.drawCallOutBoxBackground(box, g, outline, earlier);
    }
    EXPECT_EQ(earlier, kept);
}
