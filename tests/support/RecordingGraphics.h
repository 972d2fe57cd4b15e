#pragma once
// A graphics context that draws into an image like the software renderer and also records
// what was drawn, with the colour and font in force at that moment, so a test can check a
// paint routine's rectangles, fonts and colours exactly instead of guessing them from pixels.
//
//     juce::Image image(juce::Image::ARGB, 140, 44, true);
//     testsupport::RecordingGraphics recorder(image);
//     juce::Graphics g(recorder);
//     button.paintButton(g, false, false);
//     auto glyphs = recorder.ofKind(testsupport::DrawCall::glyph);
//
// Coordinates are recorded in the image's pixels (after any origin or transform).

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace testsupport
{
struct DrawCall
{
    enum Kind
    {
        fillRect,    // area
        fillPath,    // area: the path's bounds
        drawImage,   // area: the image's bounds; image
        drawLine,    // area: the line's bounds
        glyph,       // glyphNumber, position (the glyph's origin, on the baseline), font
        clipQuery    // area: a region the caller asked about before drawing into it
    };

    Kind kind;
    juce::Rectangle<float> area;
    juce::Colour colour;   // the fill colour, with the current opacity in its alpha
    juce::Font font;
    int glyphNumber = 0;
    juce::Point<float> position;
    juce::Image image;
};

class RecordingGraphics : public juce::LowLevelGraphicsContext
{
public:
    explicit RecordingGraphics(const juce::Image& target);
    ~RecordingGraphics() override;

    std::vector<DrawCall> calls;

    std::vector<DrawCall> ofKind(DrawCall::Kind kind) const;

    // The area of the last clip query made before the first glyph: for drawFittedText and
    // drawText, the text's rectangle. Empty when no glyph was drawn.
    juce::Rectangle<float> textArea() const;

    bool isVectorDevice() const override;
    void setOrigin(juce::Point<int>) override;
    void addTransform(const juce::AffineTransform&) override;
    float getPhysicalPixelScaleFactor() override;
    bool clipToRectangle(const juce::Rectangle<int>&) override;
    bool clipToRectangleList(const juce::RectangleList<int>&) override;
    void excludeClipRectangle(const juce::Rectangle<int>&) override;
    void clipToPath(const juce::Path&, const juce::AffineTransform&) override;
    void clipToImageAlpha(const juce::Image&, const juce::AffineTransform&) override;
    bool clipRegionIntersects(const juce::Rectangle<int>&) override;
    juce::Rectangle<int> getClipBounds() const override;
    bool isClipEmpty() const override;
    void saveState() override;
    void restoreState() override;
    void beginTransparencyLayer(float opacity) override;
    void endTransparencyLayer() override;
    void setFill(const juce::FillType&) override;
    void setOpacity(float) override;
    void setInterpolationQuality(juce::Graphics::ResamplingQuality) override;
    void fillRect(const juce::Rectangle<int>&, bool replaceExistingContents) override;
    void fillRect(const juce::Rectangle<float>&) override;
    void fillRectList(const juce::RectangleList<float>&) override;
    void fillPath(const juce::Path&, const juce::AffineTransform&) override;
    void drawImage(const juce::Image&, const juce::AffineTransform&) override;
    void drawLine(const juce::Line<float>&) override;
    void setFont(const juce::Font&) override;
    const juce::Font& getFont() override;
    void drawGlyph(int glyphNumber, const juce::AffineTransform&) override;

private:
    struct State
    {
        juce::AffineTransform transform;
        juce::FillType fill;
        juce::Font font;
    };

    void record(DrawCall::Kind kind, juce::Rectangle<float> userArea);
    void popState();

    juce::LowLevelGraphicsSoftwareRenderer renderer;
    State state;
    std::vector<State> saved;

    JUCE_DECLARE_NON_COPYABLE(RecordingGraphics)
};

// The calls of one kind, in the order they were made.
std::vector<DrawCall> ofKind(const std::vector<DrawCall>& calls, DrawCall::Kind kind);

// Where the recorded glyphs were drawn, in order.
std::vector<juce::Point<float>> glyphPositions(const std::vector<DrawCall>& glyphs);

// Where a laid-out text puts its visible glyphs (left edge, baseline): lay the text out as the
// paint routine does and hold the result against what it drew.
std::vector<juce::Point<float>> glyphPositions(const juce::GlyphArrangement& arrangement);

// The same pixels in both images (size and every ARGB value); a failure names the first pixel
// that differs.
::testing::AssertionResult samePixels(const juce::Image& actual, const juce::Image& expected);
}
