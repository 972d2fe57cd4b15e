/*
 * Forwards every drawing, clipping and state call to a software renderer that paints the target
 * image, and appends a DrawCall for each rectangle fill, path fill, image, line, glyph and
 * clip-intersection query. A private State of transform, fill and font shadows the renderer's own:
 * saveState and beginTransparencyLayer push it, and restoreState and endTransparencyLayer pop it.
 * As a result, each recorded area is mapped into image pixels by the transform in force and
 * carries the fill colour and font of that moment. The free helpers filter calls by kind, list
 * glyph origins from a recording or from a GlyphArrangement, and compare two images pixel by
 * pixel.
 */
#include "support/RecordingGraphics.h"

namespace testsupport
{
RecordingGraphics::RecordingGraphics(const juce::Image& target) : renderer(target) {}

RecordingGraphics::~RecordingGraphics() = default;

std::vector<DrawCall> RecordingGraphics::ofKind(DrawCall::Kind kind) const { return testsupport::ofKind(calls, kind); }

juce::Rectangle<float> RecordingGraphics::textArea() const
{
    // Walks the calls in order, remembering each clip query, and returns the latest one when it
    // reaches the first glyph: queries A, then B, then a glyph give B. A glyph drawn before any
    // query gives the default empty rectangle, as does a recording with no glyph.
    juce::Rectangle<float> lastQuery;
    for (const auto& call : calls)
    {
        if (call.kind == DrawCall::glyph)
            return lastQuery;
        if (call.kind == DrawCall::clipQuery)
            lastQuery = call.area;
    }
    return {};
}

void RecordingGraphics::record(DrawCall::Kind kind, juce::Rectangle<float> userArea)
{
    // Maps the caller's area by the current transform: after setOrigin(10, 5), a fillRect of (0,
    // 0, 4, 4) is recorded as (10, 5, 4, 4). The glyph number, position and image start empty, and
    // the callers that need them fill them in afterwards.
    DrawCall call { kind, userArea.transformedBy(state.transform), {}, state.font, 0, {}, {} };
    // A colour fill keeps its opacity in the colour's alpha.
    call.colour = state.fill.colour;
    calls.push_back(call);
}

bool RecordingGraphics::isVectorDevice() const { return false; }

void RecordingGraphics::setOrigin(juce::Point<int> origin)
{
    // Prepends the translation, so the origin applies in user space before any earlier transform:
    // under an existing scale of 2, origin (3, 0) puts user x = 0 at pixel 6.
    state.transform = juce::AffineTransform::translation(origin.toFloat()).followedBy(state.transform);
    renderer.setOrigin(origin);
}

void RecordingGraphics::addTransform(const juce::AffineTransform& t)
{
    // Same order as setOrigin: the new transform acts first on user coordinates, then the
    // accumulated one.
    state.transform = t.followedBy(state.transform);
    renderer.addTransform(t);
}

float RecordingGraphics::getPhysicalPixelScaleFactor() { return renderer.getPhysicalPixelScaleFactor(); }
bool RecordingGraphics::clipToRectangle(const juce::Rectangle<int>& r) { return renderer.clipToRectangle(r); }
bool RecordingGraphics::clipToRectangleList(const juce::RectangleList<int>& r) { return renderer.clipToRectangleList(r); }
void RecordingGraphics::excludeClipRectangle(const juce::Rectangle<int>& r) { renderer.excludeClipRectangle(r); }
void RecordingGraphics::clipToPath(const juce::Path& p, const juce::AffineTransform& t) { renderer.clipToPath(p, t); }

void RecordingGraphics::clipToImageAlpha(const juce::Image& i, const juce::AffineTransform& t)
{
    renderer.clipToImageAlpha(i, t);
}

bool RecordingGraphics::clipRegionIntersects(const juce::Rectangle<int>& r)
{
    // Recorded before forwarding, whether or not the region intersects the clip, because textArea
    // relies on these queries to find the text's rectangle.
    record(DrawCall::clipQuery, r.toFloat());
    return renderer.clipRegionIntersects(r);
}

juce::Rectangle<int> RecordingGraphics::getClipBounds() const { return renderer.getClipBounds(); }
bool RecordingGraphics::isClipEmpty() const { return renderer.isClipEmpty(); }

void RecordingGraphics::saveState()
{
    saved.push_back(state);
    renderer.saveState();
}

void RecordingGraphics::popState()
{
    // An unmatched pop leaves the state as it is. This is kept apart from restoreState so that
    // ending a transparency layer pops the shadow state without also restoring the renderer's
    // state.
    if (! saved.empty())
    {
        state = saved.back();
        saved.pop_back();
    }
}

void RecordingGraphics::restoreState()
{
    popState();
    renderer.restoreState();
}

void RecordingGraphics::beginTransparencyLayer(float opacity)
{
    // Pushes the shadow state like saveState does, so that the pop in endTransparencyLayer stays
    // paired with this push.
    saved.push_back(state);
    renderer.beginTransparencyLayer(opacity);
}

void RecordingGraphics::endTransparencyLayer()
{
    popState();
    renderer.endTransparencyLayer();
}

void RecordingGraphics::setFill(const juce::FillType& fill)
{
    state.fill = fill;
    renderer.setFill(fill);
}

void RecordingGraphics::setOpacity(float opacity)
{
    // FillType::setOpacity replaces the colour's alpha, so later recorded calls carry the opacity
    // in their colour.
    state.fill.setOpacity(opacity);
    renderer.setOpacity(opacity);
}

void RecordingGraphics::setInterpolationQuality(juce::Graphics::ResamplingQuality q) { renderer.setInterpolationQuality(q); }

void RecordingGraphics::fillRect(const juce::Rectangle<int>& r, bool replace)
{
    // The replace flag is passed to the renderer but is not recorded.
    record(DrawCall::fillRect, r.toFloat());
    renderer.fillRect(r, replace);
}

void RecordingGraphics::fillRect(const juce::Rectangle<float>& r)
{
    record(DrawCall::fillRect, r);
    renderer.fillRect(r);
}

void RecordingGraphics::fillRectList(const juce::RectangleList<float>& list)
{
    // One record per rectangle, all with the same colour and in the list's order, before the
    // renderer draws the whole list.
    for (const auto& r : list)
        record(DrawCall::fillRect, r);
    renderer.fillRectList(list);
}

void RecordingGraphics::fillPath(const juce::Path& path, const juce::AffineTransform& t)
{
    // The path's bounds under its own transform; record then maps them by the context's transform.
    record(DrawCall::fillPath, path.getBoundsTransformed(t));
    renderer.fillPath(path, t);
}

void RecordingGraphics::drawImage(const juce::Image& image, const juce::AffineTransform& t)
{
    record(DrawCall::drawImage, image.getBounds().toFloat().transformedBy(t));
    // record has just appended, so back() is this call; the image is kept so a test can inspect
    // what was drawn.
    calls.back().image = image;
    renderer.drawImage(image, t);
}

void RecordingGraphics::drawLine(const juce::Line<float>& line)
{
    // The rectangle spans both endpoints in either direction; a horizontal line gives zero height.
    record(DrawCall::drawLine, juce::Rectangle<float>(line.getStart(), line.getEnd()));
    renderer.drawLine(line);
}

void RecordingGraphics::setFont(const juce::Font& font)
{
    state.font = font;
    renderer.setFont(font);
}

// Answers from the shadow state rather than from the renderer.
const juce::Font& RecordingGraphics::getFont() { return state.font; }

void RecordingGraphics::drawGlyph(int glyphNumber, const juce::AffineTransform& t)
{
    record(DrawCall::glyph, {});
    auto& call = calls.back();
    call.glyphNumber = glyphNumber;
    // The glyph's origin is the translation of its own transform, mapped by the context's
    // transform: a translation of (12, 30) under origin (10, 0) gives (22, 30). The area shrinks
    // to that point.
    call.position = juce::Point<float>(t.getTranslationX(), t.getTranslationY()).transformedBy(state.transform);
    call.area = juce::Rectangle<float>(call.position, call.position);
    renderer.drawGlyph(glyphNumber, t);
}

// Returns copies of the matching calls, in recording order.
std::vector<DrawCall> ofKind(const std::vector<DrawCall>& calls, DrawCall::Kind kind)
{
    std::vector<DrawCall> result;
    for (const auto& call : calls)
        if (call.kind == kind)
            result.push_back(call);
    return result;
}

std::vector<juce::Point<float>> glyphPositions(const std::vector<DrawCall>& glyphs)
{
    std::vector<juce::Point<float>> positions;
    for (const auto& glyph : glyphs)
        positions.push_back(glyph.position);
    return positions;
}

std::vector<juce::Point<float>> glyphPositions(const juce::GlyphArrangement& arrangement)
{
    std::vector<juce::Point<float>> positions;
    // Skips whitespace glyphs, which draw nothing, so this list can be compared entry by entry
    // with the positions of recorded glyphs.
    for (const auto& glyph : arrangement)
        if (! glyph.isWhitespace())
            positions.emplace_back(glyph.getLeft(), glyph.getBaselineY());
    return positions;
}

::testing::AssertionResult samePixels(const juce::Image& actual, const juce::Image& expected)
{
    // Checks the sizes first, so the pixel loops below never read outside either image.
    if (actual.getWidth() != expected.getWidth() || actual.getHeight() != expected.getHeight())
        return ::testing::AssertionFailure() << "size " << actual.getWidth() << " x " << actual.getHeight()
                                             << ", expected " << expected.getWidth() << " x " << expected.getHeight();
    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            // Compares packed ARGB values, so a difference in alpha alone fails. The scan runs row
            // by row, so the pixel reported is the topmost, then leftmost, difference.
            const auto a = actual.getPixelAt(x, y).getARGB(), e = expected.getPixelAt(x, y).getARGB();
            if (a != e)
                return ::testing::AssertionFailure() << "first difference at " << x << ", " << y << ": 0x" << std::hex
                                                     << a << ", expected 0x" << e;
        }
    return ::testing::AssertionSuccess();
}
}
