/*
 * Tests a file-path field: its construction defaults, which dragged files it accepts by extension,
 * how it lays out a path label beside a browse button, its drag highlight and hint painting, and
 * the messages it posts to a listener when a file is chosen. Painting is checked by running the
 * field's own paint() into a RecordingGraphics and filtering the recorded draw calls by kind.
 * Posted messages reach the listener only when testsupport::deliverPosted() runs the queue, so
 * each assertion on listener.messages follows that call. The browse button's chooser is answered
 * by a ScopedFileChooserAnswer that records each request and returns either a fixed file or a
 * cancel.
 */
#include "ui/FileBrowser.h"

#include "devicelink/CustomMessage.h"
#include "support/FileChooserAnswer.h"
#include "support/MessagePump.h"
#include "support/RecordingGraphics.h"
#include "support/RecordingListener.h"

#include <gtest/gtest.h>

namespace
{
using testsupport::DrawCall;
using testsupport::ofKind;
using testsupport::recorded;
using testsupport::RecordedMessage;
using testsupport::RecordingGraphics;

// Most fields here are built with this code, and the tests that check a posted message compare
// against it. One test uses MSG_FILE2_CHOSEN to show that the field posts whichever code it was
// built with.
constexpr int code = MSG_FILE1_CHOSEN;

// Builds the expected text from UTF-32 code points, so the comparison does not depend on how
// narrow literals in this source are encoded. The cast relies on char32_t and juce_wchar having
// the same size.
juce::String utf32(const char32_t* text) { return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const juce::juce_wchar*>(text))); }

// Returns every draw call made by one paint of the field itself, into an image the size of the
// field. Child components such as the label are not painted here, so their text never appears in
// the result.
std::vector<DrawCall> paintField(fileBrowser& field)
{
    juce::Image target(juce::Image::ARGB, field.getWidth(), field.getHeight(), true);
    RecordingGraphics recorder(target);
    {
        // The Graphics lives in an inner scope so that it is destroyed before the recorded calls
        // are copied out.
        juce::Graphics g(recorder);
        field.paint(g);
    }
    return recorder.calls;
}

// Pins each default the constructor sets, including the child widgets and their fonts and colours.
// A change to any default must be matched here.
TEST(FileBrowser, StartsWithItsDocumentedFieldsWidgetsAndTexts)
{
    testsupport::RecordingListener listener;
    fileBrowser field(true, &listener, code);

    EXPECT_TRUE(field.openMode);
    EXPECT_FALSE(field.dragging);
    EXPECT_EQ(&listener, field.listener);
    EXPECT_EQ(code, field.messageCode);
    // A zero ARGB value is fully transparent, so no highlight shows until setHighlightColour is
    // called.
    EXPECT_EQ(0u, field.highlightColour.getARGB());
    EXPECT_TRUE(field.extensions.isEmpty());
    EXPECT_EQ(64, field.buttonWidth);
    EXPECT_TRUE(field.initialLocation.isEmpty());
    EXPECT_TRUE(field.chooserTitle.isEmpty());
    // Built from UTF-8: these are the characters, not their bytes read as Latin-1.
    EXPECT_EQ(utf32(U"拖曳文件到此处，或点击\"浏览\"按钮选择"), field.hintText);
    EXPECT_EQ(19, field.hintText.length());
    EXPECT_EQ(12, field.hintFontHeight);
    EXPECT_EQ(0xFF808080u, field.hintColour.getARGB());
    EXPECT_TRUE(field.currentFile.isEmpty());
    // The default size is 320 by 24. The highlight test below relies on it because it never calls
    // setSize.
    EXPECT_EQ(juce::Rectangle<int>(0, 0, 320, 24), field.getBounds());

    ASSERT_NE(nullptr, field.pathLabel);
    const auto& label = *field.pathLabel;
    EXPECT_EQ(&field, label.getParentComponent());
    EXPECT_TRUE(label.isVisible());
    EXPECT_EQ(juce::String("new label"), label.getName());
    EXPECT_TRUE(label.getText().isEmpty());
    EXPECT_EQ(15.0f, label.getFont().getHeight());
    EXPECT_EQ(juce::String("Regular"), label.getFont().getTypefaceStyle());
    EXPECT_FALSE(label.getFont().isBold());
    EXPECT_FALSE(label.getFont().isItalic());
    EXPECT_EQ(juce::Justification::centredLeft, label.getJustificationType().getFlags());
    EXPECT_FALSE(label.isEditableOnSingleClick());
    EXPECT_FALSE(label.isEditableOnDoubleClick());
    EXPECT_FALSE(label.doesLossOfFocusDiscardChanges());
    EXPECT_EQ(0xFF000000u, label.findColour(juce::TextEditor::textColourId).getARGB());
    EXPECT_EQ(0x00000000u, label.findColour(juce::TextEditor::backgroundColourId).getARGB());

    ASSERT_NE(nullptr, field.browseButton);
    EXPECT_EQ(&field, field.browseButton->getParentComponent());
    EXPECT_TRUE(field.browseButton->isVisible());
    EXPECT_EQ(juce::String("new button"), field.browseButton->getName());
    EXPECT_EQ(utf32(U"浏览..."), field.browseButton->getButtonText());
}

// The cases fix the rule. There must be exactly one path. Its suffix from the last dot must equal
// an allowed extension, ignoring case, unless a backslash comes after that dot. An empty extension
// list accepts any single path.
TEST(FileBrowser, AcceptsADragOfExactlyOneFileWithAnAllowedExtension)
{
    struct Case
    {
        juce::StringArray extensions;
        juce::StringArray dragged;
        bool accepted;
    };
    const juce::StringArray binRom { ".bin", ".rom" };
    const Case cases[] = {
        { binRom, juce::StringArray { "C:\\fw\\UPDATE.BIN" }, true },
        { binRom, juce::StringArray { "C:\\fw\\update.rom" }, true },
        { binRom, juce::StringArray { "update.bin" }, true },           // a dot and no separator
        { binRom, juce::StringArray { "C:\\fw\\.bin" }, true },
        { binRom, juce::StringArray { "C:\\fw.bin\\update" }, false },  // the dot belongs to a folder
        { binRom, juce::StringArray { "C:\\fw\\update" }, false },
        { binRom, juce::StringArray { "C:\\fw\\update.binx" }, false },
        { binRom, juce::StringArray { "C:\\fw\\update.bi" }, false },
        { binRom, juce::StringArray { "C:\\fw\\update.bin", "C:\\fw\\other.bin" }, false },
        { binRom, juce::StringArray {}, false },
        // Only '\' separates: a forward slash is part of the extension.
        { binRom, juce::StringArray { "C:/fw/update.bin" }, true },
        { binRom, juce::StringArray { "C:/fw.x/update" }, false },
        { juce::StringArray { ".x/update" }, juce::StringArray { "C:/fw.x/update" }, true },
        // Letter case is ignored on both sides.
        { juce::StringArray { ".Bin" }, juce::StringArray { "C:\\fw\\update.bIN" }, true },
        // No extensions set: any single file.
        { {}, juce::StringArray { "C:\\fw\\update" }, true },
        { {}, juce::StringArray { "/home/me/notes.txt" }, true },
        { {}, juce::StringArray { "a.bin", "b.bin" }, false },
    };

    for (const auto& c : cases)
    {
        // The trace prints the case's extensions and dragged paths, so a failing row can be
        // identified without an index.
        SCOPED_TRACE(("extensions {" + c.extensions.joinIntoString(",") + "}, dragged {" + c.dragged.joinIntoString(" | ") + "}")
                         .toStdString());
        // A fresh field for each case keeps one case's extension list from carrying over to the
        // next. Acceptance needs no listener.
        fileBrowser field(true, nullptr, code);
        field.setExtensions(c.extensions);
        EXPECT_EQ(c.accepted, field.isInterestedInFileDrag(c.dragged));
    }
}

TEST(FileBrowser, PlacesTheLabelAndTheButtonByTheButtonWidth)
{
    struct Case
    {
        int width, height, buttonWidth;
        juce::Rectangle<int> label, button;
    };
    // The label takes the width less the button width and a 4-pixel gap, and the button sits flush
    // right at full height. For a 320-wide field with a 64-pixel button, the label is 320 - 64 - 4
    // = 252 wide and the button starts at x = 320 - 64 = 256.
    const Case cases[] = {
        { 320, 24, 64, { 0, 0, 252, 24 }, { 256, 0, 64, 24 } },
        { 320, 24, 80, { 0, 0, 236, 24 }, { 240, 0, 80, 24 } },
        { 707, 28, 64, { 0, 0, 639, 28 }, { 643, 0, 64, 28 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", button " << c.buttonWidth);
        fileBrowser field(false, nullptr, code);
        // Sizing first means the bounds checked below come from setButtonWidth's own layout pass
        // and not from a resize.
        field.setSize(c.width, c.height);
        // The setter lays the field out again at once.
        field.setButtonWidth(c.buttonWidth);
        EXPECT_EQ(c.label, field.pathLabel->getBounds());
        EXPECT_EQ(c.button, field.browseButton->getBounds());
    }
}

TEST(FileBrowser, HighlightsTheLabelAndTheGapWhileAnAcceptableFileIsDragged)
{
    for (const int buttonWidth : { 64, 80 })
    {
        SCOPED_TRACE(buttonWidth);
        fileBrowser field(true, nullptr, code);
        field.setButtonWidth(buttonWidth);
        // A file is shown before dragging, which shows that the highlight depends only on the drag
        // state and not on whether a path is set.
        field.setFile("C:\\fw\\update.bin", false);
        field.setHighlightColour(juce::Colour(0x80FF0000));
        // Outside a drag nothing is filled, even with a highlight colour set.
        EXPECT_TRUE(ofKind(paintField(field), DrawCall::fillRect).empty());

        // Entering an acceptable drag sets dragging. Paint then fills the label's area together
        // with the 4-pixel gap, so the fill is 320 - buttonWidth wide, for example 256 with a
        // 64-pixel button.
        field.fileDragEnter(juce::StringArray { "C:\\fw\\other.bin" }, 10, 10);
        EXPECT_TRUE(field.dragging);
        const auto fills = ofKind(paintField(field), DrawCall::fillRect);
        ASSERT_EQ(1u, fills.size());
        EXPECT_EQ(juce::Rectangle<float>(0.0f, 0.0f, (float) (320 - buttonWidth), 24.0f), fills[0].area);
        EXPECT_EQ(juce::Colour(0x80FF0000), fills[0].colour);

        // Leaving the drag clears the flag, and the fill is gone from the next paint.
        field.fileDragExit(juce::StringArray { "C:\\fw\\other.bin" });
        EXPECT_FALSE(field.dragging);
        EXPECT_TRUE(ofKind(paintField(field), DrawCall::fillRect).empty());
    }
}

// The glyphs of a single fitted line: where drawFittedText puts the hint in the label's place.
std::vector<juce::Point<float>> fittedLine(const juce::Font& font, const juce::String& text, juce::Rectangle<int> area)
{
    // The text is arranged with the same parameters the hint check expects: justification with no
    // flags, at most one line, and a minimum horizontal scale of 0. The returned glyph positions
    // can then be compared directly with what the field painted.
    juce::GlyphArrangement arrangement;
    arrangement.addFittedText(font, text, (float) area.getX(), (float) area.getY(), (float) area.getWidth(),
                              (float) area.getHeight(), juce::Justification(0), 1, 0.0f);
    return testsupport::glyphPositions(arrangement);
}

TEST(FileBrowser, DrawsTheHintInTheLabelsPlaceOnlyWhileNoFileIsShown)
{
    struct Case
    {
        int width;
        juce::Font labelFont;
        juce::String hint;
        int hintHeight;
        juce::Colour colour;
    };
    // The cases cover a wide field, a bold serif label font, and a hint too long for its space.
    // Together they test font derivation, colour, and fitting.
    const Case cases[] = {
        // A wide field: the hint fits in one line at the left.
        { 707, juce::Font(15.0f, juce::Font::plain).withTypefaceStyle("Regular"), "Drop a firmware file here", 12,
          juce::Colour(0xFF808080) },
        // The label's bold font turns italic alone, at the hint's height.
        { 320, juce::Font(juce::Font::getDefaultSerifFontName(), 20.0f, juce::Font::bold), "Drop here", 14,
          juce::Colour(0xFF2040C0) },
        // A narrow field squeezes the hint and cuts it.
        { 140, juce::Font(15.0f), "Drag the file here, or click the Browse button to choose", 12,
          juce::Colour(0xFF808080) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hint.toStdString());
        fileBrowser field(true, nullptr, code);
        field.setSize(c.width, 24);
        field.setFont(c.labelFont);
        field.setHintText(c.hint, c.hintHeight, c.colour);

        const auto glyphs = ofKind(paintField(field), DrawCall::glyph);
        ASSERT_FALSE(glyphs.empty());
        // The hint font is the label's font at the hint height, with italic as its only style
        // flag. This is why the bold in the second case is dropped while the typeface name is
        // kept.
        const auto expectedFont = c.labelFont.withHeight((float) c.hintHeight).withStyle(juce::Font::italic);
        for (const auto& glyph : glyphs)
        {
            EXPECT_EQ(c.colour, glyph.colour);
            EXPECT_FLOAT_EQ((float) c.hintHeight, glyph.font.getHeight());
            EXPECT_EQ(juce::Font::italic, glyph.font.getStyleFlags());
            EXPECT_EQ(c.labelFont.getTypefaceName(), glyph.font.getTypefaceName());
        }
        // The hint is fitted into the label's rectangle: the width less the default 64-pixel
        // button and the 4-pixel gap. For example, 707 gives 639.
        EXPECT_EQ(fittedLine(expectedFont, c.hint, { 0, 0, c.width - 64 - 4, 24 }),
                  testsupport::glyphPositions(glyphs));

        // Any non-empty path stops the field from drawing the hint. Since only the field's own
        // paint is recorded, no glyph appears at all.
        field.setFile("C:\\fw\\update.bin", false);
        EXPECT_TRUE(ofKind(paintField(field), DrawCall::glyph).empty());
        // Emptying the path brings the hint back.
        field.setFile({}, false);
        EXPECT_FALSE(ofKind(paintField(field), DrawCall::glyph).empty());
    }
}

TEST(FileBrowser, ADropShowsTheFileAndPostsOneMessageWithoutAFileName)
{
    testsupport::RecordingListener listener;
    fileBrowser field(true, &listener, MSG_FILE2_CHOSEN);
    field.setExtensions({ ".bin" });
    const juce::StringArray dropped { "C:\\fw\\update.bin" };

    ASSERT_TRUE(field.isInterestedInFileDrag(dropped));
    // The drop follows an enter, as in a real drag, so the test also checks that the drop clears
    // dragging.
    field.fileDragEnter(dropped, 5, 5);
    field.filesDropped(dropped, 5, 5);

    EXPECT_FALSE(field.dragging);
    EXPECT_EQ(juce::String("C:\\fw\\update.bin"), field.currentFile);
    EXPECT_EQ(juce::String("C:\\fw\\update.bin"), field.pathLabel->getText());
    // The message is posted, not sent, and carries only the code. A listener must read currentFile
    // to learn the path.
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(std::vector<RecordedMessage> { recorded(MSG_FILE2_CHOSEN) }, listener.messages);

    // A drop without a preceding enter still replaces the file and posts a second message.
    field.filesDropped(juce::StringArray { "C:\\fw\\second.bin" }, 5, 5);
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(2u, listener.messages.size());
    EXPECT_EQ(juce::String("C:\\fw\\second.bin"), field.currentFile);
}

// The second argument to setFile decides whether a message is posted. The label and currentFile
// update either way.
TEST(FileBrowser, SetFilePostsOnlyWhenAskedTo)
{
    testsupport::RecordingListener listener;
    fileBrowser field(false, &listener, code);

    field.setFile("C:\\fw\\quiet.bin", false);
    // Delivering the queue before checking makes sure an empty list does not just mean a message
    // is still pending.
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(listener.messages.empty());
    EXPECT_EQ(juce::String("C:\\fw\\quiet.bin"), field.pathLabel->getText());

    field.setFile("C:\\fw\\loud.bin", true);
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(std::vector<RecordedMessage> { recorded(code) }, listener.messages);
    EXPECT_EQ(juce::String("C:\\fw\\loud.bin"), field.currentFile);
}

// With a null listener, every route that sets a file still updates currentFile and the label: a
// drop, setFile with posting requested, and the browse button.
TEST(FileBrowser, WithoutAListenerAFileIsStillShownAndNothingIsPosted)
{
    fileBrowser field(true, nullptr, code);
    field.filesDropped(juce::StringArray { "C:\\fw\\dropped.bin" }, 1, 1);
    EXPECT_EQ(juce::String("C:\\fw\\dropped.bin"), field.pathLabel->getText());

    field.setFile("C:\\fw\\set.bin", true);
    EXPECT_EQ(juce::String("C:\\fw\\set.bin"), field.currentFile);

    testsupport::ScopedFileChooserAnswer chooser(juce::File("/tmp/fw/chosen.bin"));
    // buttonClicked is called directly, and the file is checked as soon as it returns. This shows
    // the chooser's answer is applied within the call.
    field.buttonClicked(field.browseButton.get());
    EXPECT_EQ(juce::File("/tmp/fw/chosen.bin").getFullPathName(), field.currentFile);
    EXPECT_EQ(juce::File("/tmp/fw/chosen.bin").getFullPathName(), field.pathLabel->getText());
}

TEST(FileBrowser, TheBrowseButtonAsksTheChooserWithTheFieldsPatternsModeAndStartingPoint)
{
    struct Case
    {
        bool openMode;
        juce::StringArray extensions;
        juce::String patterns;
        int flags;
    };
    // The patterns are each extension prefixed with "*", joined by ";" in the given order, or
    // "*.*" when no extensions are set. The flags depend only on the open mode: 5 when opening and
    // 134 when saving.
    const Case cases[] = {
        { true, { ".bin", ".rom" }, "*.bin;*.rom", 5 },
        { false, { ".bin", ".rom" }, "*.bin;*.rom", 134 },
        { true, { ".rom", ".bin" }, "*.rom;*.bin", 5 },
        { false, {}, "*.*", 134 },
        { true, {}, "*.*", 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.patterns.toStdString() + (c.openMode ? " open" : " save"));
        testsupport::RecordingListener listener;
        fileBrowser field(c.openMode, &listener, code);
        field.setExtensions(c.extensions);
        field.setInitialLocation("/tmp/firmware");
        testsupport::ScopedFileChooserAnswer chooser(juce::File("/tmp/firmware/new.bin"));

        // As a click does it: through the button, delivered by the message loop.
        field.browseButton->triggerClick();
        // The click reaches the field through the message loop, so the loop is pumped until the
        // chooser has received a request.
        ASSERT_TRUE(testsupport::pumpUntil([&] { return ! chooser.requests.empty(); }));

        ASSERT_EQ(1u, chooser.requests.size());
        const auto& request = chooser.requests[0];
        EXPECT_EQ(c.patterns, request.patterns);
        EXPECT_EQ(c.flags, request.flags);
        // No chooser title was set, so the request's title is empty. The starting point arrives as
        // a File built from the string passed to setInitialLocation.
        EXPECT_TRUE(request.title.isEmpty());
        EXPECT_EQ(juce::File("/tmp/firmware"), request.initialLocation);

        EXPECT_EQ(juce::File("/tmp/firmware/new.bin").getFullPathName(), field.currentFile);
        EXPECT_EQ(juce::File("/tmp/firmware/new.bin").getFullPathName(), field.pathLabel->getText());
        ASSERT_TRUE(testsupport::deliverPosted());
        EXPECT_EQ(std::vector<RecordedMessage> { recorded(code) }, listener.messages);
    }
}

TEST(FileBrowser, CancellingTheChooserChangesNothingAndPostsNothing)
{
    for (const bool openMode : { true, false })
    {
        SCOPED_TRACE(openMode ? "open" : "save");
        testsupport::RecordingListener listener;
        fileBrowser field(openMode, &listener, code);
        field.setFile("C:\\fw\\kept.bin", false);
        // cancelling() makes the chooser return no file. The field must then keep the earlier path
        // and post nothing.
        auto chooser = testsupport::ScopedFileChooserAnswer::cancelling();

        field.buttonClicked(field.browseButton.get());

        EXPECT_EQ(1u, chooser.requests.size());
        EXPECT_EQ(juce::String("C:\\fw\\kept.bin"), field.currentFile);
        EXPECT_EQ(juce::String("C:\\fw\\kept.bin"), field.pathLabel->getText());
        ASSERT_TRUE(testsupport::deliverPosted());
        EXPECT_TRUE(listener.messages.empty());
    }
}

// buttonClicked compares the sender with its own browse button, so a click reported from any other
// button is ignored.
TEST(FileBrowser, OtherButtonsDoNotOpenTheChooser)
{
    testsupport::RecordingListener listener;
    fileBrowser field(true, &listener, code);
    juce::TextButton other("other");
    testsupport::ScopedFileChooserAnswer chooser(juce::File("/tmp/x.bin"));

    field.buttonClicked(&other);

    EXPECT_TRUE(chooser.requests.empty());
    EXPECT_TRUE(field.currentFile.isEmpty());
}

// With no initial location set, the empty string reaches the chooser as a default-constructed
// File.
TEST(FileBrowser, AnEmptyStartingPointReachesTheChooserAsNoFile)
{
    fileBrowser field(true, nullptr, code);
    auto chooser = testsupport::ScopedFileChooserAnswer::cancelling();
    field.buttonClicked(field.browseButton.get());
    ASSERT_EQ(1u, chooser.requests.size());
    EXPECT_EQ(juce::File(), chooser.requests[0].initialLocation);
}
}
