/*
 * Tests that ImageButtonWithText paints its ImageButton picture first and then a white caption
 * whose rectangle and font follow the button's size, connected edges and down state. Each test
 * builds a button, gives it three solid-colour pictures through Pictures::applyTo, sets its size
 * and caption, and paints it. The paint() helper records the draw calls and sorts them into
 * glyphs, images and the text area the recorder reports. The parameterised suite compares the
 * recorded glyph positions with a GlyphArrangement that expectedGlyphPositions builds for the
 * expected rectangle and font height. The other tests check which picture is drawn in each state,
 * the half-alpha caption of a disabled button, and the real rendered pixels.
 */
#include "ui/ImageButtonWithText.h"

#include "support/ByName.h"
#include "support/RecordingGraphics.h"

#include <gtest/gtest.h>

namespace
{
using testsupport::DrawCall;
using testsupport::RecordingGraphics;

// Each picture is 100 x 44 and one flat colour, so any sampled pixel shows which of the three was
// drawn.
juce::Image solid(juce::Colour colour)
{
    juce::Image image(juce::Image::ARGB, 100, 44, true);
    image.clear(image.getBounds(), colour);
    return image;
}

// Three pictures told apart by colour, set as the tool sets the real ones.
struct Pictures
{
    juce::Image normal = solid(juce::Colours::blue);
    juce::Image over = solid(juce::Colours::green);
    juce::Image down = solid(juce::Colours::red);

    void applyTo(juce::ImageButton& button) const
    {
        // The button keeps its own size but rescales the pictures to it, keeping their
        // proportions. This is why a 100 x 44 picture lands at x 20 in a 140 x 44 button. Each
        // picture is drawn at full opacity with no overlay colour.
        button.setImages(false, true, true, normal, 1.0f, juce::Colours::transparentBlack, over, 1.0f,
                         juce::Colours::transparentBlack, down, 1.0f, juce::Colours::transparentBlack, 0.0f);
    }
};

// Holds every recorded call in drawing order, the glyph and image calls filtered from it, and the
// text rectangle the recorder reports.
struct Painted
{
    std::vector<DrawCall> calls;
    std::vector<DrawCall> glyphs;
    std::vector<DrawCall> images;
    juce::Rectangle<float> textArea;
};

Painted paint(ImageButtonWithText& button, bool highlighted, bool down)
{
    // The target is kept at least 1 x 1 pixel, so a button that has not been given a size still
    // gets an image to paint into.
    juce::Image target(juce::Image::ARGB, juce::jmax(1, button.getWidth()), juce::jmax(1, button.getHeight()), true);
    RecordingGraphics recorder(target);
    {
        // The Graphics lives only inside this block, so painting has finished and the context is
        // gone before the recorder's results are read.
        juce::Graphics g(recorder);
        button.paintButton(g, highlighted, down);
    }
    return { recorder.calls, recorder.ofKind(DrawCall::glyph), recorder.ofKind(DrawCall::drawImage), recorder.textArea() };
}

// Where drawFittedText puts the glyphs of `text` in `area`: what the button must produce.
std::vector<juce::Point<float>> expectedGlyphPositions(const juce::String& text, float fontHeight,
                                                       juce::Rectangle<int> area)
{
    juce::GlyphArrangement arrangement;
    // The font is built from the height alone, so the expected glyphs are plain and use the
    // default sans-serif face, which matches the per-glyph font checks in the test.
    arrangement.addFittedText(juce::Font(fontHeight), text, (float) area.getX(), (float) area.getY(),
                              (float) area.getWidth(), (float) area.getHeight(), juce::Justification::centred, 2, 0.0f);
    return testsupport::glyphPositions(arrangement);
}

// One layout case. An empty textArea means no caption may be drawn at all, and fontHeight is the
// height every glyph must have.
struct TextCase
{
    const char* name;
    int w, h;
    int connectedEdges;
    bool down;
    const char* text;
    juce::Rectangle<int> textArea; // empty: no text drawn
    float fontHeight;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ImageButtonText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(ImageButtonText, DrawsTheCaptionInTheLookAndFeelsTextRectangleWithAHeightDependentFont)
{
    const auto& c = GetParam();
    ImageButtonWithText button("new button");
    Pictures pictures;
    pictures.applyTo(button);
    button.setSize(c.w, c.h);
    button.setConnectedEdges(c.connectedEdges);
    button.setButtonText(c.text);

    const auto painted = paint(button, false, c.down);

    // When no text is expected, both the glyph list and the reported text area must be empty.
    if (c.textArea.isEmpty())
    {
        EXPECT_TRUE(painted.glyphs.empty());
        EXPECT_TRUE(painted.textArea.isEmpty());
        return;
    }

    // Asserting first stops an empty glyph list from passing the per-glyph loop below without
    // checking anything.
    ASSERT_FALSE(painted.glyphs.empty());
    EXPECT_EQ(c.textArea.toFloat(), painted.textArea);
    for (const auto& glyph : painted.glyphs)
    {
        EXPECT_FLOAT_EQ(c.fontHeight, glyph.font.getHeight());
        EXPECT_EQ(juce::Font::plain, glyph.font.getStyleFlags());
        EXPECT_EQ(juce::Font::getDefaultSansSerifFontName(), glyph.font.getTypefaceName());
        EXPECT_EQ(juce::Colours::white, glyph.colour);
    }
    // Centred, at most two lines, squeezed as the framework squeezes: the same glyphs as a
    // fitted text in that rectangle.
    EXPECT_EQ(expectedGlyphPositions(c.text, c.fontHeight, c.textArea), testsupport::glyphPositions(painted.glyphs));
}

// These are bit flags, so connected_both combines them with |.
constexpr int left = juce::Button::ConnectedOnLeft;
constexpr int right = juce::Button::ConnectedOnRight;

// The expected rectangles follow one sum. For 140 x 44, the font is 22 (half the height), and the
// side indent is min(round(22 * 0.6) = 13, 2 + 22 / 2 = 13) = 13. The vertical indent is min(4,
// round(44 * 0.3)) = 4, which gives {13, 4, 114, 36}. A connected side uses 2 + 22 / 4 = 7
// instead. At width 10 the corner size 5 gives an indent of 4 and a width of 2. At width 8 the
// width left is 0, so nothing is drawn.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ImageButtonText,
    ::testing::Values(
        TextCase { "wide_up", 140, 44, 0, false, "Execute", { 13, 4, 114, 36 }, 22.0f },
        TextCase { "wide_down_shifts_two_right_two_down", 140, 44, 0, true, "Execute", { 15, 6, 114, 36 }, 22.0f },
        TextCase { "dialog_button", 100, 44, 0, false, "YES", { 13, 4, 74, 36 }, 22.0f },
        TextCase { "long_caption_wraps_or_squeezes", 100, 44, 0, false, "Write&Verify", { 13, 4, 74, 36 }, 22.0f },
        TextCase { "connected_left", 140, 44, left, false, "File...", { 7, 4, 120, 36 }, 22.0f },
        TextCase { "connected_right", 140, 44, right, false, "File...", { 13, 4, 120, 36 }, 22.0f },
        TextCase { "connected_both", 140, 44, left | right, false, "File...", { 7, 4, 126, 36 }, 22.0f },
        // Font from the height alone (10, not the look-and-feel's), indent from its 0.6.
        TextCase { "short_button", 60, 20, 0, false, "OK", { 6, 4, 48, 12 }, 10.0f },
        TextCase { "low_button_indent_from_height", 40, 10, 0, false, "OK", { 3, 3, 34, 4 }, 5.0f },
        TextCase { "odd_height_keeps_half_pixel_font", 140, 45, 0, false, "OK", { 13, 4, 114, 37 }, 22.5f },
        TextCase { "narrowest_with_text", 10, 44, 0, false, "OK", { 4, 4, 2, 36 }, 22.0f },
        TextCase { "too_narrow_no_text", 8, 44, 0, false, "OK", {}, 22.0f },
        TextCase { "empty_text", 140, 44, 0, false, "", {}, 22.0f }),
    testsupport::ByName());

TEST(ImageButtonWithText, DrawsTheImagesAsImageButtonDoesBeneathTheText)
{
    // juce::ImageButton picks the picture from the button's state (and its toggle), as the
    // framework passes it when it paints.
    struct Case
    {
        juce::Button::ButtonState state;
        bool toggled;
        juce::Colour picture;
    };
    // A toggled button in its normal state shows the down picture, which is why the last case
    // expects red.
    const Case cases[] = {
        { juce::Button::buttonNormal, false, juce::Colours::blue },
        { juce::Button::buttonOver, false, juce::Colours::green },
        { juce::Button::buttonDown, false, juce::Colours::red },
        { juce::Button::buttonNormal, true, juce::Colours::red },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", toggled " << c.toggled);
        ImageButtonWithText button("new button");
        Pictures pictures;
        pictures.applyTo(button);
        button.setSize(140, 44);
        button.setButtonText("Execute");
        button.setToggleState(c.toggled, juce::dontSendNotification);
        button.setState(c.state);

        // Highlighted is passed for any state but normal, and down only for buttonDown, matching
        // the state passed to paintButton.
        const auto painted = paint(button, c.state != juce::Button::buttonNormal, c.state == juce::Button::buttonDown);

        // One picture, scaled into the button at its proportions: 100 x 44 centred in 140 x 44.
        ASSERT_EQ(1u, painted.images.size());
        // Scaling 100 x 44 into 140 x 44 at the same proportions keeps the scale at 1 and centres
        // the picture: (140 - 100) / 2 = 20.
        EXPECT_EQ(juce::Rectangle<float>(20.0f, 0.0f, 100.0f, 44.0f), painted.images[0].area);
        // The recorded image's top-left pixel tells the three flat-colour pictures apart.
        EXPECT_EQ(c.picture, painted.images[0].image.getPixelAt(0, 0));
        // Full alpha matches the 1.0f opacity set in applyTo.
        EXPECT_EQ(1.0f, painted.images[0].colour.getFloatAlpha());

        // The caption comes after the picture, so it shows over it.
        const auto firstImage = std::find_if(painted.calls.begin(), painted.calls.end(),
                                             [](const DrawCall& d) { return d.kind == DrawCall::drawImage; });
        const auto firstGlyph = std::find_if(painted.calls.begin(), painted.calls.end(),
                                             [](const DrawCall& d) { return d.kind == DrawCall::glyph; });
        ASSERT_NE(painted.calls.end(), firstGlyph);
        // The ASSERT_EQ on the image count above guarantees that firstImage is a real call, so the
        // index comparison is meaningful.
        EXPECT_LT(firstImage - painted.calls.begin(), firstGlyph - painted.calls.begin());
    }
}

TEST(ImageButtonWithText, ADisabledButtonOrOneInADisabledParentDrawsItsTextAtHalfAlpha)
{
    for (const bool disableParent : { false, true })
    {
        SCOPED_TRACE(disableParent ? "parent disabled" : "button disabled");
        juce::Component parent;
        ImageButtonWithText button("new button");
        Pictures pictures;
        pictures.applyTo(button);
        parent.setSize(200, 100);
        parent.addAndMakeVisible(button);
        button.setBounds(10, 10, 140, 44);
        button.setButtonText("Execute");
        (disableParent ? static_cast<juce::Component&>(parent) : button).setEnabled(false);

        // Painting as highlighted and down shows that the caption still shifts by 2 px. The area
        // is the same {15, 6, 114, 36} as in the wide_down case.
        const auto painted = paint(button, true, true);

        ASSERT_FALSE(painted.glyphs.empty());
        for (const auto& glyph : painted.glyphs)
            EXPECT_EQ(juce::Colour(0x80FFFFFFu), glyph.colour);
        // The text still moves with the requested down state; the picture follows
        // juce::ImageButton, which shows a disabled button in its normal picture.
        EXPECT_EQ(juce::Rectangle<float>(15.0f, 6.0f, 114.0f, 36.0f), painted.textArea);
        ASSERT_EQ(1u, painted.images.size());
        // Blue is the normal picture.
        EXPECT_EQ(juce::Colours::blue, painted.images[0].image.getPixelAt(0, 0));
    }
}

TEST(ImageButtonWithText, TextShowsWhiteOverThePictureInTheRenderedPixels)
{
    ImageButtonWithText button("new button");
    Pictures pictures;
    pictures.applyTo(button);
    button.setSize(140, 44);
    button.setButtonText("UPDATE");

    // The snapshot goes through the real renderer, so this checks actual pixels rather than
    // recorded calls.
    const auto image = button.createComponentSnapshot(button.getLocalBounds());

    int white = 0;
    int blue = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = image.getPixelAt(x, y);
            // A pixel counts as caption ink only if all three channels are near white.
            // Anti-aliased edges blended with blue fall below this.
            white += p.getRed() > 200 && p.getGreen() > 200 && p.getBlue() > 200 ? 1 : 0;
            // The picture covers 100 x 44 = 4400 pixels, so more than 2000 exact blue pixels means
            // the caption covers only part of it.
            blue += p == juce::Colours::blue ? 1 : 0;
        }
    EXPECT_GT(white, 40);
    EXPECT_GT(blue, 2000);
    // Outside the scaled picture nothing is drawn.
    EXPECT_EQ(0u, image.getPixelAt(5, 22).getARGB());
}
}
