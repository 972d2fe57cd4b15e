/*
 * Checks the dialog shown when an update is done, in two parts. First it paints the dialog at its
 * fixed 572 by 284 size into a recording graphics context and checks the calls in order: a
 * full-size ground fill first, then exactly one image over the whole area, then the heading's
 * glyphs. Then, when a display exists, it runs the dialog modally twice and checks that both the
 * OK button and closeDialog end the run with result 1.
 */
#include "ui/UpdateDoneDialog.h"

#include "support/ModalAnswer.h"
#include "support/RecordingGraphics.h"

#include <gtest/gtest.h>

namespace
{
using testsupport::DrawCall;

TEST(UpdateDoneDialog, PaintsThePictureAndTheBoldCentredHeading)
{
    updateDoneDlg dialog;
    EXPECT_EQ(572, dialog.getWidth());
    EXPECT_EQ(284, dialog.getHeight());

    juce::Image target(juce::Image::ARGB, 572, 284, true);
    testsupport::RecordingGraphics recorder(target);
    {
        // The inner scope ends the Graphics before the recorded calls are read below.
        juce::Graphics g(recorder);
        dialog.paint(g);
    }

    // The slate ground first, then the picture over all of it, then the heading.
    ASSERT_FALSE(recorder.calls.empty());
    const auto& ground = recorder.calls[0];
    EXPECT_EQ(DrawCall::fillRect, ground.kind);
    EXPECT_EQ(juce::Rectangle<float>(0, 0, 572, 284), ground.area);
    EXPECT_EQ(0xFF323E44u, ground.colour.getARGB());
    const auto images = recorder.ofKind(DrawCall::drawImage);
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(juce::Rectangle<float>(0, 0, 572, 284), images[0].area);
    EXPECT_TRUE(testsupport::samePixels(dialog.picture, images[0].image));

    const auto glyphs = recorder.ofKind(DrawCall::glyph);
    ASSERT_FALSE(glyphs.empty());
    // Lays out the expected heading: one line cut to the 572-pixel width, then centred in the band
    // from y 62 to y 92 (height 30).
    const juce::Font heading = juce::Font(24.4f, juce::Font::plain).withTypefaceStyle("Bold");
    juce::GlyphArrangement expected;
    expected.addCurtailedLineOfText(heading, "Firmware Updater", 0.0f, 0.0f, 572.0f, true);
    expected.justifyGlyphs(0, expected.getNumGlyphs(), 0.0f, 62.0f, 572.0f, 30.0f, juce::Justification::centred);
    for (const auto& glyph : glyphs)
    {
        EXPECT_EQ(juce::Colours::black, glyph.colour);
        EXPECT_FLOAT_EQ(24.4f, glyph.font.getHeight());
        EXPECT_EQ(juce::String("Bold"), glyph.font.getTypefaceStyle());
    }
    // Only positions are compared here; colour, height and style were checked glyph by glyph
    // above.
    EXPECT_EQ(testsupport::glyphPositions(expected), testsupport::glyphPositions(glyphs));
}

TEST(UpdateDoneDialog, ItsButtonAndCloseDialogEndTheWindowWith1)
{
    // showModalDialog needs a real window, so the test is skipped on machines without a primary
    // display.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";

    {
        updateDoneDlg dialog;
        testsupport::ModalAnswer answer(testsupport::clickButton("OK", testsupport::Input::mouse));
        // The return value is the modal result; the answer object is meant to click the button
        // labelled OK once the dialog is up.
        EXPECT_EQ(1, juce::DialogWindow::showModalDialog("Done", &dialog, nullptr, juce::Colour(0xFFF0FFFF), true));
        EXPECT_TRUE(answer.wasGiven());
    }
    {
        updateDoneDlg dialog;
        // The second run ends from inside the modal loop by calling closeDialog rather than by a
        // click, and must give the same result 1.
        testsupport::ModalAnswer answer([&dialog](juce::Component&) {
            dialog.closeDialog();
            return juce::String();
        });
        EXPECT_EQ(1, juce::DialogWindow::showModalDialog("Done", &dialog, nullptr, juce::Colour(0xFFF0FFFF), true));
    }
}
}
