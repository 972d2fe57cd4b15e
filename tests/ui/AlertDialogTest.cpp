/*
 * Tests alertDialog_Update first as a plain component: its construction, its mode switches, its
 * message setting, its painting and how its labels lay text out. It is checked through its public
 * members, through RecordingGraphics, which records draw calls and glyph positions, and through
 * pixel comparisons. A fixture then shows it in a real modal DialogWindow around a host component,
 * and ModalAnswer acts on that window (a click, a key or a custom step) to end the modal loop. The
 * last tests check that long notices naming files fit above the OK button and break paths only at
 * their separators.
 */
#include "ui/AlertDialog.h"

#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/ModalAnswer.h"
#include "support/RecordingGraphics.h"
#include "support/Screenshots.h"
#include "ui/Pictures.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using testsupport::DrawCall;

// Three lines separated by "\n"; the layout test expects exactly three baselines from it.
const char* const confirmation = "Are you sure to update? \nDo not shut power off \nwhile updating.";

// The five visibility flags in one value, so that one EXPECT_EQ compares a whole layout.
struct Visibility
{
    bool ok, yes, no, question, info;
    bool operator==(const Visibility& o) const
    {
        return ok == o.ok && yes == o.yes && no == o.no && question == o.question && info == o.info;
    }
};

// Found by gtest through argument-dependent lookup, so a failed comparison prints the flags
// instead of raw bytes.
void PrintTo(const Visibility& v, std::ostream* os)
{
    *os << "{ok " << v.ok << ", yes " << v.yes << ", no " << v.no << ", question " << v.question << ", info " << v.info << "}";
}

Visibility visibilityOf(const alertDialog_Update& d)
{
    return { d.okButton->isVisible(), d.yesButton->isVisible(), d.noButton->isVisible(), d.questionLabel->isVisible(),
             d.infoLabel->isVisible() };
}

// A question shows YES, NO and the question label; a notice shows OK and the information label.
constexpr Visibility questionLayout { false, true, true, true, false };
constexpr Visibility informationLayout { true, false, false, false, true };

TEST(AlertDialog, BuildsTheQuestionLayoutOverA400By200Picture)
{
    alertDialog_Update dialog;

    EXPECT_EQ(400, dialog.getWidth());
    EXPECT_EQ(200, dialog.getHeight());
    EXPECT_TRUE(testsupport::samePixels(pictures::dialogBackground(), dialog.backgroundImage));
    // The constructor hides only the OK button: the information label is there, empty.
    EXPECT_EQ((Visibility { false, true, true, true, true }), visibilityOf(dialog));

    struct LabelCase
    {
        juce::Label* label;
        const char* text;
        juce::Justification justification;
        juce::Rectangle<int> bounds;
    };
    // Both labels share name, font (18, Regular), black text, a transparent editor background and
    // read-only editing; they differ in text, justification and bounds.
    for (const auto& c : { LabelCase { dialog.questionLabel.get(), "Update your device?", juce::Justification::topLeft,
                                       { 88, 24, 296, 104 } },
                           LabelCase { dialog.infoLabel.get(), "", juce::Justification::centredLeft, { 64, 48, 312, 24 } } })
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(&dialog, c.label->getParentComponent());
        EXPECT_EQ(juce::String("new label"), c.label->getName());
        EXPECT_EQ(juce::String(c.text), c.label->getText());
        EXPECT_EQ(18.0f, c.label->getFont().getHeight());
        EXPECT_EQ(juce::String("Regular"), c.label->getFont().getTypefaceStyle());
        EXPECT_EQ(c.justification, c.label->getJustificationType());
        EXPECT_FALSE(c.label->isEditableOnSingleClick());
        EXPECT_FALSE(c.label->isEditableOnDoubleClick());
        EXPECT_FALSE(c.label->doesLossOfFocusDiscardChanges());
        EXPECT_EQ(juce::Colours::black, c.label->findColour(juce::Label::textColourId));
        EXPECT_EQ(juce::Colours::black, c.label->findColour(juce::TextEditor::textColourId));
        // A fully transparent background reads as ARGB 0.
        EXPECT_EQ(0u, c.label->findColour(juce::TextEditor::backgroundColourId).getARGB());
        EXPECT_EQ(c.bounds, c.label->getBounds());
    }

    struct ButtonCase
    {
        ImageButtonWithText* button;
        const char* text;
        juce::Rectangle<int> bounds;
    };
    // All three buttons are 100 by 44 at y 144: YES at x 80, NO at x 224, OK between them at x
    // 152. Each uses the same three pictures.
    for (const auto& c : { ButtonCase { dialog.yesButton.get(), "YES", { 80, 144, 100, 44 } },
                           ButtonCase { dialog.noButton.get(), "NO", { 224, 144, 100, 44 } },
                           ButtonCase { dialog.okButton.get(), "OK", { 152, 144, 100, 44 } } })
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(&dialog, c.button->getParentComponent());
        EXPECT_EQ(juce::String("new button"), c.button->getName());
        EXPECT_EQ(juce::String(c.text), c.button->getButtonText());
        EXPECT_EQ(c.bounds, c.button->getBounds());
        EXPECT_TRUE(testsupport::samePixels(pictures::buttonNormal(), c.button->getNormalImage()));
        EXPECT_TRUE(testsupport::samePixels(pictures::buttonOver(), c.button->getOverImage()));
        EXPECT_TRUE(testsupport::samePixels(pictures::buttonDown(), c.button->getDownImage()));
    }
}

// The last mode set always lands in dialog.mode, but only MODE_QUESTION and MODE_INFORMATION
// change the layout. For example, {MODE_INFORMATION, 255} leaves mode at 255 with the information
// layout still showing.
TEST(AlertDialog, SetModeSwitchesTheLayoutAndAnyOtherModeLeavesItAsItIs)
{
    struct Case
    {
        std::vector<uint8_t> modes;
        Visibility expected;
    };
    const Case cases[] = {
        { { MODE_QUESTION }, questionLayout },
        { { MODE_INFORMATION }, informationLayout },
        { { MODE_INFORMATION, MODE_QUESTION }, questionLayout },
        { { MODE_QUESTION, 2 }, questionLayout },
        { { MODE_INFORMATION, 2 }, informationLayout },
        { { MODE_INFORMATION, 255 }, informationLayout },
    };
    for (const auto& c : cases)
    {
        alertDialog_Update dialog;
        std::string trace;
        for (auto m : c.modes)
        {
            dialog.setMode(m);
            trace += std::to_string(m) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(c.modes.back(), dialog.mode);
        EXPECT_EQ(c.expected, visibilityOf(dialog));
    }
}

// Counts the change notifications a label sends.
struct LabelChanges : juce::Label::Listener
{
    // Counts every text-change call from either label it listens to.
    void labelTextChanged(juce::Label*) override { ++count; }
    int count = 0;
};

TEST(AlertDialog, SetMessageWritesOnlyTheLabelOfTheCurrentModeWithoutNotifying)
{
    struct Case
    {
        std::vector<uint8_t> modes;
        const char* question;
        const char* info;
    };
    // The label of the current mode takes the text; with an unknown mode, neither label takes it.
    // For example, {MODE_QUESTION, 2} leaves the question at its constructor text and the
    // information label empty.
    const Case cases[] = {
        { { MODE_QUESTION }, "new text", "" },
        { { MODE_INFORMATION }, "Update your device?", "new text" },
        { { MODE_QUESTION, 2 }, "Update your device?", "" },
        { { MODE_INFORMATION, 2 }, "Update your device?", "" },
    };
    for (const auto& c : cases)
    {
        alertDialog_Update dialog;
        LabelChanges changes;
        dialog.questionLabel->addListener(&changes);
        dialog.infoLabel->addListener(&changes);
        for (auto m : c.modes)
            dialog.setMode(m);
        SCOPED_TRACE(static_cast<int>(dialog.mode));
        const auto before = visibilityOf(dialog);

        dialog.setMessage("new text");

        EXPECT_EQ(juce::String(c.question), dialog.questionLabel->getText());
        EXPECT_EQ(juce::String(c.info), dialog.infoLabel->getText());
        // setMessage does not change which controls are visible.
        EXPECT_EQ(before, visibilityOf(dialog));
        // Pumping messages first lets any asynchronous notification arrive before the count is
        // checked.
        testsupport::pumpFor(20);
        EXPECT_EQ(0, changes.count);
    }

    // An earlier question survives a later switch to a notice.
    alertDialog_Update dialog;
    // Each label keeps its own text across a mode switch, so setting a notice does not erase the
    // question.
    dialog.setMode(MODE_QUESTION);
    dialog.setMessage(confirmation);
    dialog.setMode(MODE_INFORMATION);
    dialog.setMessage("The selected file is not supported.");
    EXPECT_EQ(juce::String(confirmation), dialog.questionLabel->getText());
    EXPECT_EQ(juce::String("The selected file is not supported."), dialog.infoLabel->getText());
}

TEST(AlertDialog, PaintsTheSlateGroundThenThePictureStretchedOverTheWholeDialog)
{
    alertDialog_Update dialog;
    // A 200 x 100 picture, red on its left half and half-transparent blue on its right.
    juce::Image picture(juce::Image::ARGB, 200, 100, true);
    picture.clear({ 0, 0, 100, 100 }, juce::Colours::red);
    picture.clear({ 100, 0, 100, 100 }, juce::Colour(0x800000FF));
    dialog.backgroundImage = picture;

    // The target is the dialog's own size, so a picture drawn at full size covers it exactly.
    juce::Image target(juce::Image::ARGB, 400, 200, true);
    testsupport::RecordingGraphics recorder(target);
    {
        juce::Graphics g(recorder);
        dialog.paint(g);
    }

    const auto images = recorder.ofKind(DrawCall::drawImage);
    // Exactly one image is drawn, over the whole 400 by 200 area, so the 200 by 100 picture is
    // stretched by two in each direction. Pixel (190, 190) maps to picture (95, 95), which is red;
    // pixel (380, 180) maps to (190, 90), which is in the blue half.
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(juce::Rectangle<float>(0, 0, 400, 200), images[0].area);
    EXPECT_EQ(juce::Colours::red, target.getPixelAt(20, 20));
    EXPECT_EQ(juce::Colours::red, target.getPixelAt(190, 190));
    // The blue half lets the ground show through.
    const auto mixed = target.getPixelAt(380, 180);
    EXPECT_EQ(0xFFu, mixed.getAlpha());
    // The ground 0x323E44 lies half under blue at alpha 0x80: red 0x32/2 = 0x19, green 0x3E/2 =
    // 0x1F, blue (0x44 + 0xFF)/2 ≈ 0xA1. The tolerance of 2 absorbs rounding, since 0x80 is not
    // exactly half.
    EXPECT_NEAR(0x32 / 2, mixed.getRed(), 2);
    EXPECT_NEAR(0x3E / 2, mixed.getGreen(), 2);
    EXPECT_NEAR((0x44 + 0xFF) / 2, mixed.getBlue(), 2);

    // With a clear picture only the ground shows.
    dialog.backgroundImage = juce::Image(juce::Image::ARGB, 400, 200, true);
    // The target is emptied so that only this second paint decides its pixels.
    target.clear(target.getBounds());
    {
        juce::Graphics g(target);
        dialog.paint(g);
    }
    // Both corners show the exact ground colour, so the ground covers the whole dialog.
    EXPECT_EQ(0xFF323E44u, target.getPixelAt(0, 0).getARGB());
    EXPECT_EQ(0xFF323E44u, target.getPixelAt(399, 199).getARGB());
}

TEST(AlertDialog, TheConfirmationTextIsLaidOutTopLeftOnThreeLines)
{
    alertDialog_Update dialog;
    dialog.setMode(MODE_QUESTION);
    dialog.setMessage(confirmation);
    auto& label = *dialog.questionLabel;

    juce::Image target(juce::Image::ARGB, label.getWidth(), label.getHeight(), true);
    testsupport::RecordingGraphics recorder(target);
    {
        juce::Graphics g(recorder);
        label.paintEntireComponent(g, false);
    }

    std::set<float> baselines;
    // Starts far to the right, so any recorded glyph lowers it.
    float leftmost = 1.0e9f;
    for (const auto& glyph : recorder.ofKind(DrawCall::glyph))
    {
        baselines.insert(glyph.position.y);
        leftmost = juce::jmin(leftmost, glyph.position.x);
    }
    // One distinct y per line: the three lines of the confirmation give three baselines.
    ASSERT_EQ(3u, baselines.size());
    // The first line starts at the label's top, not centred in its 104 pixels.
    EXPECT_LT(*baselines.begin(), 30.0f);
    EXPECT_LT(*baselines.rbegin(), 104.0f);
    // Top-left justification puts the first glyph near the left edge.
    EXPECT_LT(leftmost, 10.0f);
}

// The dialog sits in a plain component, not a DialogWindow. Clicks on its buttons, a closeDialog
// and a click from a button it does not own must leave it where it is, still in its parent.
TEST(AlertDialog, AButtonClickOutsideADialogWindowDoesNothing)
{
    juce::Component parent;
    alertDialog_Update dialog;
    parent.addAndMakeVisible(dialog);
    dialog.buttonClicked(dialog.yesButton.get());
    dialog.buttonClicked(dialog.noButton.get());
    dialog.closeDialog(1);
    juce::TextButton stranger;
    dialog.buttonClicked(&stranger);
    EXPECT_EQ(&parent, dialog.getParentComponent());
}

// ---- In a real modal window (under Xvfb) -------------------------------------------------

class AlertDialogWindow : public ::testing::Test
{
protected:
    // Skipped without a display, so the plain tests above still run on a machine without a screen.
    void SetUp() override
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            GTEST_SKIP() << "needs a display (run under xvfb-run)";
        // Stands in for the main window that the owners centre the dialog around.
        host.setBounds(150, 120, 572, 284);
        // Put on the desktop as a window of its own, so the dialog has something on screen to
        // centre around and to block.
        host.addToDesktop(0);
        host.setVisible(true);
    }

    // As both owners show it.
    int show(alertDialog_Update& dialog, const juce::String& title)
    {
        // The arguments are title, content, the component to centre around, background colour,
        // escape closes the window, not resizable, no corner resizer. The call runs a modal loop
        // and returns the value the window ended with; the dialog is passed by pointer and stays
        // owned by the test.
        return juce::DialogWindow::showModalDialog(title, &dialog, &host, juce::Colour(0xFFF0FFFF), true, false, false);
    }

    juce::Component host;
};

// One way of answering a shown dialog and the result the modal loop must return; name gives the
// test instance its name.
struct AnswerCase
{
    const char* name;
    uint8_t mode;
    testsupport::ModalAction action;
    int expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AlertDialogAnswers : public AlertDialogWindow, public ::testing::WithParamInterface<AnswerCase>
{
};

// The ModalAnswer is made before show, so it is ready to act on the window titled title once the
// modal loop runs.
TEST_P(AlertDialogAnswers, TheModalLoopReturnsTheAnswer)
{
    const auto& c = GetParam();
    alertDialog_Update dialog;
    dialog.setMode(c.mode);
    const juce::String title = c.mode == MODE_QUESTION ? "Confirmation" : "Message";
    dialog.setMessage(c.mode == MODE_QUESTION ? confirmation : "The selected file is not supported.");

    testsupport::ModalAnswer answer(c.action, title);
    const int result = show(dialog, title);

    EXPECT_TRUE(answer.wasGiven());
    EXPECT_EQ(c.expected, result);
    // The window never owned the dialog: it is gone, the dialog is not.
    EXPECT_EQ(nullptr, dialog.getParentComponent());
    // No modal component is left behind for the next test.
    EXPECT_EQ(nullptr, juce::Component::getCurrentlyModalComponent());
}

using testsupport::clickButton;
using testsupport::clickCloseButton;
using testsupport::escapeKey;
using testsupport::Input;
using testsupport::pressKey;

// YES and OK end with 1; NO, Escape and the close button end with 0 in both modes. Each button is
// tried both with and without Input::mouse.
INSTANTIATE_TEST_SUITE_P(
    Answers, AlertDialogAnswers,
    ::testing::Values(AnswerCase { "question_yes", MODE_QUESTION, clickButton("YES"), 1 },
                      AnswerCase { "question_no", MODE_QUESTION, clickButton("NO"), 0 },
                      AnswerCase { "question_escape", MODE_QUESTION, pressKey(escapeKey()), 0 },
                      AnswerCase { "question_close_button", MODE_QUESTION, clickCloseButton(), 0 },
                      AnswerCase { "question_yes_by_mouse", MODE_QUESTION, clickButton("YES", Input::mouse), 1 },
                      AnswerCase { "question_no_by_mouse", MODE_QUESTION, clickButton("NO", Input::mouse), 0 },
                      AnswerCase { "question_close_button_by_mouse", MODE_QUESTION, clickCloseButton(Input::mouse), 0 },
                      AnswerCase { "information_ok", MODE_INFORMATION, clickButton("OK"), 1 },
                      AnswerCase { "information_ok_by_mouse", MODE_INFORMATION, clickButton("OK", Input::mouse), 1 },
                      AnswerCase { "information_escape", MODE_INFORMATION, pressKey(escapeKey()), 0 },
                      AnswerCase { "information_close_button", MODE_INFORMATION, clickCloseButton(), 0 }),
    testsupport::ByName());

// beforeAnswer runs with the open window before the mouse click on YES or OK, so it sees the
// window while the loop is still running. It checks the title, the content, the fixed size and the
// background, that the framework's title bar is used instead of the native one, centring on the
// host within one pixel, and that the host is blocked; it also saves a screenshot.
TEST_F(AlertDialogWindow, ShowsTheDialogInACentredFixedWindowWithTheFrameworksTitleBar)
{
    struct Case
    {
        uint8_t mode;
        const char* title;
        const char* text;
        const char* button;
        const char* screenshot;
    };
    const Case cases[] = {
        { MODE_QUESTION, "Confirmation", confirmation, "YES", "dialog_question.png" },
        { MODE_INFORMATION, "Message", "The selected file is not supported.", "OK", "dialog_information.png" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        alertDialog_Update dialog;
        dialog.setMode(c.mode);
        dialog.setMessage(c.text);

        bool inspected = false;
        testsupport::ModalAnswer answer(clickButton(c.button, Input::mouse), c.title);
        answer.beforeAnswer = [&](juce::Component& modal) {
            inspected = true;
            auto* window = dynamic_cast<juce::DialogWindow*>(&modal);
            ASSERT_NE(nullptr, window);
            EXPECT_EQ(juce::String(c.title), window->getName());
            EXPECT_EQ(&dialog, window->getContentComponent());
            EXPECT_EQ(juce::Rectangle<int>(0, 0, 400, 200), dialog.getLocalBounds());
            EXPECT_EQ(0xFFF0FFFFu, window->getBackgroundColour().getARGB());
            EXPECT_FALSE(window->isResizable());
            EXPECT_FALSE(window->isUsingNativeTitleBar());
            EXPECT_TRUE(window->isOnDesktop());
            const auto centre = window->getScreenBounds().getCentre();
            const auto hostCentre = host.getScreenBounds().getCentre();
            EXPECT_LE(std::abs(centre.x - hostCentre.x), 1);
            EXPECT_LE(std::abs(centre.y - hostCentre.y), 1);
            // The host is blocked while the dialog runs.
            EXPECT_TRUE(host.isCurrentlyBlockedByAnotherModalComponent());

            const auto file = testsupport::saveScreenshot(*window, c.screenshot);
            EXPECT_TRUE(file.existsAsFile()) << c.screenshot;
        };

        // Both cases answer with their first button, so both end with 1; inspected proves the
        // checks ran.
        EXPECT_EQ(1, show(dialog, c.title));
        EXPECT_TRUE(inspected);
    }
}

TEST_F(AlertDialogWindow, CloseDialogEndsTheWindowWithTheGivenValue)
{
    alertDialog_Update dialog;
    dialog.setMode(MODE_INFORMATION);
    // closeDialog is called from inside the running modal loop, and the 7 passes through as the
    // loop's result.
    testsupport::ModalAnswer answer([&dialog](juce::Component&) {
        dialog.closeDialog(7);
        return juce::String();
    });
    EXPECT_EQ(7, show(dialog, "Message"));
}

TEST_F(AlertDialogWindow, AHiddenButtonCannotBeClickedWhereItWouldBe)
{
    // In a notice the NO button is hidden; a click at its place hits the background (had it
    // reached NO, the dialog would have ended with 0).
    alertDialog_Update dialog;
    dialog.setMode(MODE_INFORMATION);
    bool clicked = false;
    testsupport::ModalAnswer answer([&](juce::Component& window) {
        // The hidden NO button still has its bounds, so its screen centre can be computed; the
        // click goes through the window's peer, as a real click would.
        testsupport::clickThroughPeer(window, dialog.noButton->getScreenBounds().getCentre());
        clicked = true;
        // Nothing closed the dialog: end it through its OK.
        return clickButton("OK")(window);
    });
    // 1 can come only from OK; a click that reached NO would have ended the loop with 0.
    EXPECT_EQ(1, show(dialog, "Message"));
    EXPECT_TRUE(clicked);
}

// A notice that names a file and a cause, one per line, is drawn whole: the lines break inside a
// path of 259 characters, and the font shrinks until every line fits above the OK button, right
// of the picture's sign. A one-line notice keeps its place and size.
TEST(AlertDialog, ANoticeThatNamesAFileShowsWholeAboveTheButton)
{
    // 1 + 250 + 8 = 259 characters, far wider than the label.
    const auto path = "/" + juce::String::repeatedString("d", 250) + "/tmp.bin";
    for (const auto& message : { juce::String("The selected file cannot be read:\n") + path + "\nPermission denied.",
                                 juce::String("The selected file is not supported.") })
    {
        SCOPED_TRACE(message.substring(0, 30));
        alertDialog_Update dialog;
        dialog.setMode(MODE_INFORMATION);
        dialog.setMessage(message);
        const auto& label = *dialog.infoLabel;
        const bool severalLines = message.containsChar('\n');

        // The area the label draws its text in: its bounds less its border.
        const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds());
        juce::GlyphArrangement drawn;
        // Lays the text out with the label's font, justification and minimum horizontal scale,
        // allowing as many lines as whole font heights fit in the area (at least one).
        drawn.addFittedText(label.getFont(), label.getText(), (float) area.getX(), (float) area.getY(),
                            (float) area.getWidth(), (float) area.getHeight(), label.getJustificationType(),
                            juce::jmax(1, (int) ((float) area.getHeight() / label.getFont().getHeight())),
                            label.getMinimumHorizontalScale());
        const auto inked = drawn.getBoundingBox(0, -1, true);
        // The half pixel absorbs antialiasing at the edges of the inked box.
        EXPECT_TRUE(area.toFloat().expanded(0.5f).contains(inked)) << inked.toString() << " in " << area.toString();
        EXPECT_GE(label.getX(), 64) << "over the sign";
        EXPECT_LE(label.getBottom(), dialog.okButton->getY());
        // The several-line notice takes the larger noticeArea; the one-line notice keeps
        // noticeLine.
        EXPECT_EQ(label.getBounds(), severalLines ? alertDialog_Update::noticeArea : alertDialog_Update::noticeLine);
        if (severalLines)
            EXPECT_LT(label.getFont().getHeight(), 18.0f) << "a path this long needs a smaller font";
        else
            EXPECT_EQ(label.getFont().getHeight(), 18.0f);
        // Every character of the path is drawn.
        EXPECT_EQ(drawn.getNumGlyphs(), message.removeCharacters("\n").length() + (severalLines ? 2 : 0));
    }
}

// The dialogs broke a long path inside a file name ("…/qvd_ba" / "ckup.tmp"), and a usual path in
// the user's home already runs past a line. A path breaks after its separators, and every name in
// it stays whole on one line; the label draws exactly those lines, and loses no character.
TEST(AlertDialog, ALongPathBreaksAtItsSeparatorsAndKeepsEveryNameWhole)
{
    // A home path long enough that no line holds a whole path.
    const juce::String home = "/home/someone-with-a-long-name/.local/state/korven-update-tool";
    struct Case
    {
        const char* name;
        juce::String message;
        juce::StringArray wholeNames;
    };
    const Case cases[] = {
        { "work_file_others_may_write",
          "The work file cannot be used:\n" + home + "/qvd_backup.tmp\nOther users may write to it (the command chmod "
              "go-w '" + home + "/qvd_backup.tmp' fixes that).",
          { "someone-with-a-long-name", "korven-update-tool", "qvd_backup.tmp" } },
        { "windows_work_directory_full",
          "The work directory is full:\nC:\\Users\\someone-with-a-long-name\\AppData\\Local\\korven-update-tool\\"
          "tmpwrite.bin\nThere is not enough space on the disk (error 112).",
          { "someone-with-a-long-name", "korven-update-tool", "tmpwrite.bin" } },
        { "folder_above_others_may_write",
          "The work directory cannot be used:\n" + home + "\nThe folder /home/someone-with-a-long-name/shared above it "
              "may be written to by other users (mode 777, without the sticky bit), who could put a folder of their "
              "own in its place.",
          { "someone-with-a-long-name", "korven-update-tool", ".local" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        alertDialog_Update dialog;
        dialog.setMode(MODE_INFORMATION);
        dialog.setMessage(c.message);
        auto& label = *dialog.infoLabel;
        const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds());
        // The lines the label is expected to draw for this message at the area's width.
        const auto lines = alertDialog_Update::noticeLines(c.message, label.getFont(), (float) area.getWidth());

        // Every name whole on a line, and nothing lost or added.
        for (const auto& name : c.wholeNames)
        {
            // A name counts as whole when some single line contains it.
            bool whole = false;
            for (const auto& line : lines)
                whole = whole || line.contains(name);
            EXPECT_TRUE(whole) << name << " is broken:\n" << lines.joinIntoString("\n");
        }
        // Apart from spaces and newlines, the lines join back into exactly the message, so
        // breaking only adds or drops spaces and newlines.
        EXPECT_EQ(lines.joinIntoString("").removeCharacters(" \n"), c.message.removeCharacters(" \n"));
        for (const auto& line : lines)
            EXPECT_LT(label.getFont().getStringWidthFloat(line), (float) area.getWidth()) << line;

        // Drawn as those lines: the glyphs on each baseline are the line's characters, within the
        // label's area above the OK button.
        juce::Image target(juce::Image::ARGB, label.getWidth(), label.getHeight(), true);
        testsupport::RecordingGraphics recorder(target);
        {
            juce::Graphics g(recorder);
            label.paintEntireComponent(g, false);
        }
        // Groups the recorded glyphs by baseline: a change of y by more than half a pixel starts a
        // new line. This relies on the glyphs being recorded line by line.
        std::vector<int> glyphsPerLine;
        float baseline = -1.0f;
        for (const auto& glyph : recorder.ofKind(DrawCall::glyph))
        {
            if (glyphsPerLine.empty() || std::abs(glyph.position.y - baseline) > 0.5f)
                glyphsPerLine.push_back(0);
            baseline = glyph.position.y;
            ++glyphsPerLine.back();
            EXPECT_GE(glyph.position.x, (float) area.getX() - 0.5f);
            EXPECT_LE(glyph.position.y, (float) area.getBottom());
        }
        // Each non-blank line should draw one glyph per character other than a space; blank lines
        // draw nothing and are left out.
        std::vector<int> expected;
        for (const auto& line : lines)
            if (line.trim().isNotEmpty())
                expected.push_back(line.removeCharacters(" ").length());
        EXPECT_EQ(glyphsPerLine, expected) << lines.joinIntoString("\n");
        EXPECT_LE(label.getBottom(), dialog.okButton->getY());

        // Paints the whole dialog off screen and saves it, so the break can also be checked by
        // eye.
        juce::Image shown(juce::Image::ARGB, dialog.getWidth(), dialog.getHeight(), true);
        {
            juce::Graphics g(shown);
            dialog.paintEntireComponent(g, false);
        }
        EXPECT_TRUE(testsupport::saveScreenshot(shown, juce::String("dialog_path_") + c.name + ".png").existsAsFile());
    }
}
}
