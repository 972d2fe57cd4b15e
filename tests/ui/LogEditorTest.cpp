#include "ui/LogEditor.h"

#include "devicelink/CustomMessage.h"
#include "devicelink/LogWriter.h"
#include "support/RecordingListener.h"
#include "support/Screenshots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace
{
constexpr uint32_t black = 0xFF000000u;
constexpr uint32_t red = 0xFFFF0000u;
constexpr uint32_t green = 0xFF008000u;

wchar_t* newWideText(const wchar_t* text)
{
    auto* copy = new wchar_t[std::wcslen(text) + 1];
    std::wcscpy(copy, text);
    return copy;
}

// How a stretch of text shows: its laid-out size, which colours its glyphs are drawn in, and how
// much ink they leave. Ink, not width, tells bold from regular: some faces (Arial's metrics, as
// in Liberation Sans) give a bold letter the same advance as the regular one.
struct Look
{
    int width = 0;
    int height = 0;
    bool hasRed = false;
    bool hasGreen = false;
    bool hasDark = false;
    double ink = 0.0; // the glyphs' coverage summed over the text's bounds, in pixels
};

void PrintTo(const Look& l, std::ostream* os)
{
    *os << "{" << l.width << "x" << l.height << (l.hasRed ? " red" : "") << (l.hasGreen ? " green" : "")
        << (l.hasDark ? " dark" : "") << " ink " << l.ink << "}";
}

// The same text drawn the same way: the same shape and colours, and the same ink give or take
// the rounding of the edges' anti-aliasing.
bool sameWeight(const Look& a, const Look& b) { return std::abs(a.ink - b.ink) <= 0.05 * b.ink; }

// Bold strokes are thicker: every face the framework may pick for the default leaves at least a
// fifth more ink for bold capitals than for regular ones.
bool heavier(const Look& styled, const Look& plain) { return styled.ink >= 1.2 * plain.ink; }

bool sameLook(const Look& a, const Look& b)
{
    return a.width == b.width && a.height == b.height && a.hasRed == b.hasRed && a.hasGreen == b.hasGreen
        && a.hasDark == b.hasDark && sameWeight(a, b);
}

class LogEditorTest : public ::testing::Test
{
public:
    LogEditorTest()
    {
        // As the main component uses it: several lines, dark text on a light ground.
        editor.setMultiLine(true);
        editor.setBounds(0, 0, 600, 400);
        editor.setColour(juce::TextEditor::backgroundColourId, juce::Colours::white);
        editor.setColour(juce::TextEditor::outlineColourId, juce::Colours::white);
        editor.setColour(juce::TextEditor::textColourId, juce::Colour(black));
        log.setEditor(&editor);
    }

    void deliver() { ASSERT_TRUE(testsupport::deliverPosted()); }

    juce::String text() const { return editor.getText(); }

    juce::Image snapshot() { return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f); }

    // The look of a range of the text in a snapshot of the editor.
    Look lookOf(const juce::Image& image, juce::Range<int> range)
    {
        Look look;
        const auto bounds = editor.getTextBounds(range).getBounds();
        look.width = bounds.getWidth();
        look.height = bounds.getHeight();

        const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
        for (int y = bounds.getY(); y < bounds.getBottom(); ++y)
            for (int x = bounds.getX(); x < bounds.getRight(); ++x)
            {
                const auto c = pixels.getPixelColour(x, y);
                const int r = c.getRed(), g = c.getGreen(), b = c.getBlue();
                look.hasRed |= r > g + 100 && r > b + 100;
                look.hasGreen |= g > r + 60 && g > b + 60;
                look.hasDark |= r < 100 && g < 100 && b < 100;
                // On white, a glyph of coverage a leaves 255 * (1 - a) in each channel its
                // colour lacks; black, red and green all lack at least one.
                look.ink += (255 - std::min({r, g, b})) / 255.0;
            }
        return look;
    }

    struct FontState
    {
        float height;
        bool isBold;
        juce::String typeface;
        juce::Colour colour;
        bool operator==(const FontState& o) const
        {
            return height == o.height && isBold == o.isBold && typeface == o.typeface && colour == o.colour;
        }
    };

    FontState fontState() const
    {
        const auto& f = editor.getFont();
        return {f.getHeight(), f.isBold(), f.getTypefaceName(), editor.findColour(juce::TextEditor::textColourId)};
    }

    void postFontName(const wchar_t* name)
    {
        editor.postMessage(new CCustomMessage(MSG_LOG_SET_FONT_NAME, 0, 0, 0, newWideText(name)));
    }

    CLogEditor editor{"new text editor"};
    LogWriter log;
};

// A poster that wants one styled line sends the change, the text and the change back; only the
// text between the changes takes the style, text before and after looks the same.
TEST_F(LogEditorTest, StyleAppliesOnlyToTheTextBetweenTheChanges)
{
    struct Case
    {
        const char* name;
        std::function<void(LogEditorTest&)> on;
        std::function<void(LogEditorTest&)> off;
        std::function<bool(const Look& plain, const Look& styled)> styled;
    };
    // Which face the framework picked for the default depends on the fonts installed.
    SCOPED_TRACE("default face " + editor.getFont().getTypefacePtr()->getName().toStdString());
    // The face the typeface case names comes with the fonts the test command installs; its
    // capitals are as wide as they would be in that face, not in the default one.
    const juce::Font mono("DejaVu Sans Mono", editor.getFont().getHeight(), juce::Font::plain);
    ASSERT_EQ(mono.getTypefacePtr()->getName(), "DejaVu Sans Mono");
    const float monoWidth = mono.getStringWidthFloat("MMMM");

    const Case cases[] = {
        {"bold", [](LogEditorTest& t) { t.log.setBold(true); }, [](LogEditorTest& t) { t.log.setBold(false); },
         [](const Look& p, const Look& s) { return heavier(s, p) && ! s.hasRed; }},
        {"red", [](LogEditorTest& t) { t.log.setColour(red); }, [](LogEditorTest& t) { t.log.setColour(black); },
         [](const Look& p, const Look& s) { return s.hasRed && ! p.hasRed && s.width == p.width && ! heavier(s, p); }},
        {"bold green",
         [](LogEditorTest& t) {
             t.log.setBold(true);
             t.log.setColour(green);
         },
         [](LogEditorTest& t) {
             t.log.setBold(false);
             t.log.setColour(black);
         },
         [](const Look& p, const Look& s) { return s.hasGreen && ! p.hasGreen && heavier(s, p); }},
        {"font size", [](LogEditorTest& t) { t.log.setFontSize(28); }, [](LogEditorTest& t) { t.log.setFontSize(14); },
         [](const Look& p, const Look& s) { return s.height > p.height && s.width > p.width; }},
        {"typeface, then the default again", [](LogEditorTest& t) { t.postFontName(L"DejaVu Sans Mono"); },
         [](LogEditorTest& t) { t.postFontName(L""); },
         [monoWidth](const Look& p, const Look& s) {
             return std::abs((float) s.width - monoWidth) <= 1.0f && std::abs((float) p.width - monoWidth) > 1.0f;
         }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        log.print("MMMM\n");
        c.on(*this);
        log.print("MMMM\n");
        c.off(*this);
        log.print("MMMM\n");
        deliver();
        ASSERT_EQ(text(), "MMMM\nMMMM\nMMMM\n");

        const auto image = snapshot();
        const Look before = lookOf(image, {0, 4});
        const Look styled = lookOf(image, {5, 9});
        const Look after = lookOf(image, {10, 14});
        EXPECT_TRUE(before.hasDark) << "plain text is drawn";
        EXPECT_TRUE(sameLook(after, before)) << ::testing::PrintToString(before) << " against "
                                             << ::testing::PrintToString(after);
        EXPECT_TRUE(c.styled(before, styled)) << ::testing::PrintToString(before) << " against "
                                              << ::testing::PrintToString(styled);

        // The three lines as measured, for a person to look at.
        testsupport::saveScreenshot(editor.createComponentSnapshot({0, 0, 100, 70}, true, 1.0f),
                                    "log_style_" + juce::String(c.name).upToFirstOccurrenceOf(",", false, false)
                                                       .replaceCharacter(' ', '_') + ".png");
    }
}

TEST_F(LogEditorTest, ClearKeepsTheStyleAndEmptiesTheUndoHistory)
{
    log.setFontSize(20);
    log.setBold(true);
    log.setColour(red);
    log.print("first line\n");
    deliver();
    ASSERT_EQ(text(), "first line\n");
    const auto styleBefore = fontState();

    log.clear();
    deliver();
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(fontState() == styleBefore);
    EXPECT_FALSE(editor.undo()) << "nothing is left to undo";
    EXPECT_EQ(text(), "");

    log.print("MMMM");
    deliver();
    EXPECT_EQ(text(), "MMMM");
    EXPECT_TRUE(lookOf(snapshot(), {0, 4}).hasRed);
}

// The log only grows at its end, whatever the user selected or where the caret stood.
TEST_F(LogEditorTest, AppendGoesToTheEndAndLeavesTheSelectedText)
{
    const juce::Range<int> selections[] = {{3, 3}, {0, 5}, {6, 11}, {0, 11}};
    for (const auto& selection : selections)
    {
        SCOPED_TRACE(::testing::Message() << "selection " << selection.getStart() << "-" << selection.getEnd());
        log.clear();
        log.print("hello world");
        deliver();
        editor.setHighlightedRegion(selection);

        log.print(" more\n");
        deliver();

        EXPECT_EQ(text(), "hello world more\n");
        EXPECT_TRUE(editor.getHighlightedRegion().isEmpty());
        EXPECT_EQ(editor.getCaretPosition(), editor.getTotalNumChars());
    }
}

TEST_F(LogEditorTest, UnknownCodesChangeNothingAndLeaveThePayload)
{
    log.print("kept\n");
    deliver();
    const auto styleBefore = fontState();

    for (const int code : {0x3FFF, 0x4006, 0x500C, static_cast<int>(MSG_SCAN_STARTED),
                           static_cast<int>(MSG_JOB_FINISHED), -1})
    {
        SCOPED_TRACE(code);
        wchar_t* payload = newWideText(L"not for the log");
        editor.postMessage(new CCustomMessage(code, 1, 1, 1, payload));
        deliver();

        EXPECT_EQ(text(), "kept\n");
        EXPECT_TRUE(fontState() == styleBefore);
        EXPECT_EQ(std::wstring(payload), L"not for the log");
        delete[] payload;
    }
}

TEST_F(LogEditorTest, SelfPostingSettersTakeEffectWhenDelivered)
{
    editor.setBold(true);
    editor.setFontSize(22);
    editor.setTextColour(red);
    EXPECT_EQ(editor.appendText(newWideText(L"line\n")), 0);
    EXPECT_EQ(text(), "") << "the setters only post";
    EXPECT_FALSE(editor.getFont().isBold());

    deliver();
    EXPECT_EQ(text(), "line\n");
    EXPECT_TRUE(editor.getFont().isBold());
    EXPECT_EQ(editor.getFont().getHeight(), 22.0f);
    EXPECT_EQ(editor.findColour(juce::TextEditor::textColourId), juce::Colour(red));

    editor.clearLog();
    EXPECT_EQ(text(), "line\n");
    deliver();
    EXPECT_EQ(text(), "");
}

// A line posted just before the view goes away (the device reply path runs on its own thread)
// must not reach the destroyed editor; its payload is then simply never handled.
TEST(LogEditorLifetime, MessagesDeliveredAfterDestructionAreNotApplied)
{
    auto editor = std::make_unique<CLogEditor>("new text editor");
    LogWriter writer;
    writer.setEditor(editor.get());

    wchar_t* late = newWideText(L"late line\n");
    editor->postMessage(new CCustomMessage(MSG_LOG_APPEND_TEXT, 0, 0, 0, late));
    writer.setBold(true);
    writer.setColour(red);
    writer.setFontSize(30);
    writer.clear();
    writer.setEditor(nullptr);

    editor.reset();
    ASSERT_TRUE(testsupport::deliverPosted());

    EXPECT_EQ(std::wstring(late), L"late line\n");
    delete[] late;
}
}
