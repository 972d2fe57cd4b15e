// The main component as its constructor leaves it: the 49 widgets by their recipes, the hexadecimal
// editors, the start of the log, the work files, the addressing mode, the paths and the
// look-and-feel, and its teardown while the programmer is still talking to the link.
#include "main/ToolAlone.h"
#include "devicelink/DeviceFrame.h"
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/RecordingGraphics.h"
#include "support/RecordingListener.h"
#include "support/Screenshots.h"
#include "ui/Pictures.h"
#include "update/WorkFiles.h"

#include <set>
#include <string>

using namespace tooltest;

namespace
{
// Chooses how a row's widget is cast in textOf and expectRecipe and which component name it must
// carry. logView is kept apart from textEditor because the log is checked as a multi-line,
// read-only CLogEditor, while both kinds share the name "new text editor".
enum class Kind
{
    label,
    textEditor,
    toggle,
    textButton,
    group,
    comboBox,
    logView,
    progressBar,
    fileField,
    drawableButton,
    imageButton
};

// One expected widget, in the order the component creates it. The trailing fields are positional
// and defaulted, so a row that needs only a tooltip must still spell out 0, 0, 0 before it, as the
// hexadecimal editor rows do.
struct WidgetRow
{
    const char* name;
    // Filled by WIDGET from the same member name as the row's name; it returns the raw pointer
    // through .get(), so a null member fails the test's ASSERT_NE instead of crashing.
    juce::Component* (*get)(MainComponent&);
    Kind kind;
    const char* text;
    juce::Rectangle<int> bounds;
    bool visible;
    bool enabled;
    // Labels: font height and text colour. Groups: their colour. Toggle buttons: radio group.
    float fontHeight = 0.0f;
    // Label text colour or group outline and text colour, compared as juce::Colour(colour);
    // ignored for the other kinds, which leave it 0.
    juce::uint32 colour = 0;
    // Radio group of a toggle; 0 means none. Word and Byte both use 1, so clicking one clears the
    // other, as ButtonsAndComboBoxesReportToTheComponent shows.
    int radioGroup = 0;
    // Compared only for textEditor rows, so an editor row that gives no tooltip expects the empty
    // tooltip.
    const char* tooltip = "";
};

// Expands to two initialisers, the stringified member name and a captureless lambda that converts
// to the row's function pointer, so one argument fills both the name and get fields.
#define WIDGET(member) #member, [](MainComponent& m) -> juce::Component* { return m.member.get(); }

// Names for the visible and enabled positions, so each row reads as words instead of two bare
// bools.
constexpr bool shown = true;
constexpr bool hidden = false;
constexpr bool on = true;
constexpr bool off = false;

// Rows in declaration order, which is also the children's z-order.
const WidgetRow widgetTable[] = {
    { WIDGET(tbUserMode), Kind::toggle, "User mode", { 68, 352, 104, 24 }, hidden, off },
    { WIDGET(grpWrite), Kind::group, "Write option", { -80, 388, 507, 180 }, hidden, on, 0, 0xFFFF2C2C },
    { WIDGET(tbBeep), Kind::toggle, "Beep when operation done.", { 64, 308, 180, 24 }, hidden, on },
    { WIDGET(teFileOffset), Kind::textEditor, "", { -20, 496, 616, 24 }, hidden, on },
    { WIDGET(lblFileOffset), Kind::label, "File offset(HEX):", { 28, 568, 124, 16 }, hidden, on, 15, 0xFF7C7C7C },
    { WIDGET(lblWriteFlashOffset), Kind::label, "Flash offset(HEX):", { 160, 356, 124, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(lblWriteLength), Kind::label, "Write length(HEX):", { 160, 384, 124, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(teWriteLength), Kind::textEditor, "", { 96, 520, 681, 24 }, hidden, on, 0, 0, 0,
      "0 - To end of the file or the flash" },
    { WIDGET(logEditor), Kind::logView, "", { 76, 404, 412, 192 }, hidden, on },
    { WIDGET(grpRead), Kind::group, "Read option", { -4, 440, 615, 108 }, hidden, on, 0, 0xFFBE8E00 },
    { WIDGET(btnRead), Kind::textButton, "Read", { 240, 340, 88, 24 }, hidden, off },
    { WIDGET(lblFlash), Kind::label, "Flash:", { 80, 396, 48, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(lblNcsPage), Kind::label, "Flash nCS Page:", { 24, 376, 128, 24 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(teNcsPage), Kind::textEditor, "", { 88, 480, 643, 24 }, hidden, on, 0, 0, 0,
      "If the flash is connected to CS0, set 0. If the flash is connected to CS1, set 400 here." },
    { WIDGET(tbWord), Kind::toggle, "Word", { 100, 380, 76, 24 }, hidden, on, 0, 0, 1 },
    { WIDGET(tbByte), Kind::toggle, "Byte", { 8, 304, 72, 24 }, hidden, on, 0, 0, 1 },
    { WIDGET(teWriteFlashOffset), Kind::textEditor, "", { 84, 524, 681, 24 }, hidden, on },
    { WIDGET(lblReadFlashOffset), Kind::label, "Flash offset(HEX):", { 100, 508, 124, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(teReadFlashOffset), Kind::textEditor, "", { 144, 488, 681, 24 }, hidden, on },
    { WIDGET(teReadLength), Kind::textEditor, "", { 96, 472, 682, 24 }, hidden, on, 0, 0, 0,
      "0 - To the end of the flash" },
    { WIDGET(lblReadLength), Kind::label, "Read Length(HEX):", { 84, 520, 124, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(grpPreset), Kind::group, "Preset", { 328, 396, 580, 100 }, hidden, on, 0, 0xFF4481EB },
    { WIDGET(cbPreset), Kind::comboBox, "User preset", { 12, 716, 642, 24 }, hidden, on },
    { WIDGET(btnAdd), Kind::textButton, "Add", { 375, 552, 77, 24 }, hidden, on },
    { WIDGET(tePresetName), Kind::textEditor, "", { 96, 484, 642, 24 }, hidden, on, 0, 0, 0,
      "Type name , press Add button to store an new preset" },
    { WIDGET(lblPresetsList), Kind::label, "Presets list:", { 156, 452, 76, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(btnDelete), Kind::textButton, "Delete", { 468, 552, 77, 24 }, hidden, on },
    { WIDGET(lblMcu), Kind::label, "MCU:", { 40, 304, 44, 16 }, hidden, on, 15, 0xFF000000 },
    { WIDGET(cbMcu), Kind::comboBox, "", { 64, 524, 88, 24 }, hidden, on },
    { WIDGET(tbAutoCheck), Kind::toggle, "Auto check.", { 92, 308, 92, 32 }, hidden, on },
    { WIDGET(progressBar), Kind::progressBar, "", { 32, 168, 508, 24 }, hidden, on },
    { WIDGET(fileBrowser1), Kind::fileField, "", { 208, 316, 707, 28 }, hidden, on },
    { WIDGET(fileBrowser2), Kind::fileField, "", { 76, 504, 591, 28 }, hidden, on },
    // Placed by resized() from the width 572.
    { WIDGET(lblCheckSum), Kind::label, "Check sum:", { 80, 352, 540, 24 }, hidden, on, 16, 0xFFFF2C2C },
    { WIDGET(lblMd5), Kind::label, "MD5:", { 124, 548, 384, 24 }, hidden, on, 16, 0xFFFF2C2C },
    { WIDGET(btnSelectFlash), Kind::textButton, "Select flash...", { 316, 352, 136, 24 }, hidden, on },
    { WIDGET(dbConnectStatus), Kind::drawableButton, "CONNECT status", { -260, 540, 743, 36 }, hidden, off },
    { WIDGET(btnInfo), Kind::textButton, "Info", { 140, 348, 72, 24 }, hidden, on },
    { WIDGET(ibExecute), Kind::imageButton, "Execute", { 424, 196, 140, 44 }, shown, off },
    { WIDGET(ibFile), Kind::imageButton, "File...", { 304, 196, 156, 44 }, shown, off },
    { WIDGET(lblStatus), Kind::label, "Connecting to device...\n", { 80, 72, 408, 32 }, shown, on, 20, 0xFF000000 },
    { WIDGET(lblDevVersionValue), Kind::label, "", { 608, 116, 80, 24 }, shown, on, 18, 0xFFFEFFFF },
    { WIDGET(lblFileVersionValue), Kind::label, "", { 620, 148, 80, 24 }, shown, on, 18, 0xFFFEFFFF },
    { WIDGET(lblDevVer), Kind::label, "Dev Ver:", { 584, 124, 68, 24 }, shown, on, 18, 0xFFFEFFFF },
    { WIDGET(lblFileVer), Kind::label, "File Ver:", { 588, 160, 68, 24 }, shown, on, 18, 0xFFFEFFFF },
    { WIDGET(lblDevName), Kind::label, "Dev Name:", { 116, 296, 84, 24 }, shown, on, 18, 0xFF000000 },
    { WIDGET(lblRomFileName), Kind::label, "", { 80, 128, 268, 24 }, shown, on, 20, 0xFF000000 },
    { WIDGET(lblRomCheckResult), Kind::label, "", { 168, 388, 268, 24 }, shown, on, 18, 0xFFFFFF00 },
    { WIDGET(lblRomCheck), Kind::label, "ROM CHECK:", { 4, 312, 84, 24 }, shown, on, 18, 0xFF000000 },
};

// Matched against row.name; these three labels expect centredRight, every other label centredLeft.
const std::set<std::string> rightAlignedLabels { "lblDevVer", "lblFileVer", "lblDevName" };
// Their recipe font is replaced afterwards by a bold one of the same height.
const std::set<std::string> boldLabels { "lblFileOffset", "lblCheckSum", "lblMd5" };

// The name every widget of a kind must report through getName(). Names are shared, so image and
// text buttons both report "new button", and progress bar, file field and drawable button all
// report "new component"; the name alone does not tell those kinds apart.
const char* componentNameOf(Kind kind)
{
    switch (kind)
    {
        case Kind::label: return "new label";
        case Kind::textEditor:
        case Kind::logView: return "new text editor";
        case Kind::toggle: return "new toggle button";
        case Kind::textButton:
        case Kind::imageButton: return "new button";
        case Kind::group: return "new group";
        case Kind::comboBox: return "new combo box";
        case Kind::progressBar:
        case Kind::fileField:
        case Kind::drawableButton: return "new component";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns inside the
    // switch.
    return "";
}

// Reads the one text each kind shows. For a combo box that is the text shown when nothing is
// selected, so cbPreset yields "User preset"; for a file field it is its currentFile; a progress
// bar has none. A reference dynamic_cast throws std::bad_cast when the widget is of another class,
// which the test reports as a failure.
juce::String textOf(juce::Component& widget, Kind kind)
{
    switch (kind)
    {
        case Kind::label: return dynamic_cast<juce::Label&>(widget).getText();
        case Kind::textEditor:
        case Kind::logView: return dynamic_cast<juce::TextEditor&>(widget).getText();
        case Kind::toggle:
        case Kind::textButton:
        case Kind::imageButton:
        case Kind::drawableButton: return dynamic_cast<juce::Button&>(widget).getButtonText();
        case Kind::group: return dynamic_cast<juce::GroupComponent&>(widget).getText();
        case Kind::comboBox: return dynamic_cast<juce::ComboBox&>(widget).getTextWhenNothingSelected();
        case Kind::fileField: return dynamic_cast<fileBrowser&>(widget).currentFile;
        case Kind::progressBar: return {};
    }
    return {};
}

// What every widget of a kind gets from its recipe.
void expectRecipe(juce::Component& widget, const WidgetRow& row)
{
    // The text colour expected for toggles, the log and a label's in-place editor, whatever the
    // row's own colour is.
    const juce::Colour black(0xFF000000);
    switch (row.kind)
    {
        case Kind::label:
        {
            auto& label = dynamic_cast<juce::Label&>(widget);
            const auto font = label.getFont();
            EXPECT_FLOAT_EQ(font.getHeight(), row.fontHeight);
            // A label is bold exactly when it is in boldLabels; only the others are also held to
            // the "Regular" style, since a bold font reports a different style name.
            EXPECT_EQ(font.isBold(), boldLabels.count(row.name) == 1);
            if (boldLabels.count(row.name) == 0)
            {
                EXPECT_EQ(font.getTypefaceStyle(), "Regular");
            }
            EXPECT_FALSE(font.isItalic());
            EXPECT_EQ(label.getJustificationType(), rightAlignedLabels.count(row.name) == 1
                                                        ? juce::Justification::centredRight
                                                        : juce::Justification::centredLeft);
            EXPECT_FALSE(label.isEditableOnSingleClick());
            EXPECT_FALSE(label.isEditableOnDoubleClick());
            EXPECT_FALSE(label.doesLossOfFocusDiscardChanges());
            // The row colour applies to the label text itself; the two TextEditor colours are
            // those the label uses while being edited, black on a fully transparent background for
            // every label.
            EXPECT_EQ(label.findColour(juce::Label::textColourId), juce::Colour(row.colour));
            EXPECT_EQ(label.findColour(juce::TextEditor::textColourId), black);
            EXPECT_EQ(label.findColour(juce::TextEditor::backgroundColourId), juce::Colour(0x00000000));
            break;
        }
        case Kind::textEditor:
        {
            auto& editor = dynamic_cast<juce::TextEditor&>(widget);
            // Rows without a tooltip carry "", so this also proves those editors have none.
            EXPECT_EQ(editor.getTooltip(), row.tooltip);
            EXPECT_EQ(editor.getPasswordCharacter(), 0u);
            EXPECT_FALSE(editor.isMultiLine());
            EXPECT_FALSE(editor.getReturnKeyStartsNewLine());
            EXPECT_FALSE(editor.isReadOnly());
            EXPECT_TRUE(editor.areScrollbarsShown());
            EXPECT_TRUE(editor.isCaretVisible());
            EXPECT_TRUE(editor.isPopupMenuEnabled());
            break;
        }
        case Kind::logView:
        {
            // The cast to CLogEditor rather than TextEditor checks that the log view is that class
            // and not merely some text editor.
            auto& log = dynamic_cast<CLogEditor&>(widget);
            EXPECT_TRUE(log.isMultiLine());
            EXPECT_TRUE(log.getReturnKeyStartsNewLine());
            EXPECT_TRUE(log.isReadOnly());
            EXPECT_TRUE(log.areScrollbarsShown());
            EXPECT_FALSE(log.isCaretVisible());
            EXPECT_TRUE(log.isPopupMenuEnabled());
            EXPECT_EQ(log.findColour(juce::TextEditor::textColourId), black);
            // White with alpha 0x38, a partly transparent background, unlike the plain editors,
            // whose colours are not checked here.
            EXPECT_EQ(log.findColour(juce::TextEditor::backgroundColourId), juce::Colour(0x38FFFFFF));
            break;
        }
        case Kind::toggle:
        {
            auto& button = dynamic_cast<juce::ToggleButton&>(widget);
            EXPECT_EQ(button.getRadioGroupId(), row.radioGroup);
            EXPECT_EQ(button.findColour(juce::ToggleButton::textColourId), black);
            break;
        }
        case Kind::group:
        {
            auto& group = dynamic_cast<juce::GroupComponent&>(widget);
            EXPECT_EQ(group.findColour(juce::GroupComponent::outlineColourId), juce::Colour(row.colour));
            EXPECT_EQ(group.findColour(juce::GroupComponent::textColourId), juce::Colour(row.colour));
            break;
        }
        case Kind::comboBox:
        {
            auto& box = dynamic_cast<juce::ComboBox&>(widget);
            EXPECT_FALSE(box.isTextEditable());
            EXPECT_EQ(box.getJustificationType(), juce::Justification::centredLeft);
            EXPECT_EQ(box.getTextWhenNoChoicesAvailable(), "(no choices)");
            EXPECT_EQ(box.getNumItems(), 0);
            EXPECT_EQ(box.getSelectedId(), 0);
            break;
        }
        case Kind::progressBar:
            // The pointer cast gives null instead of throwing, so a progress bar of another class
            // is reported by EXPECT_NE rather than by an exception.
            EXPECT_EQ(widget.findColour(juce::ProgressBar::backgroundColourId), juce::Colour(0xFF05063D));
            EXPECT_NE(dynamic_cast<AtomicProgressBar*>(&widget), nullptr);
            break;
        case Kind::drawableButton:
            EXPECT_EQ(dynamic_cast<juce::DrawableButton&>(widget).getStyle(), juce::DrawableButton::ImageRaw);
            break;
        case Kind::textButton:
        case Kind::imageButton:
        // These kinds have no recipe beyond name, text, bounds, visibility and enablement, which
        // the caller checks.
        case Kind::fileField: break;
    }
}

// The glyphs a component and its children draw.
std::vector<testsupport::DrawCall> glyphsPaintedBy(juce::Component& component)
{
    // A cleared ARGB image the size of the component gives the recorder a target; the Graphics
    // lives in its own scope, so painting has finished before the recorded calls are read.
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    testsupport::RecordingGraphics recorder(image);
    {
        juce::Graphics g(recorder);
        component.paintEntireComponent(g, true);
    }
    // One entry per glyph drawn; the hint test relies on this when it counts glyphs against
    // characters.
    return recorder.ofKind(testsupport::DrawCall::glyph);
}
}

// An empty subclass of ToolAlone, so these tests run under their own suite name and use its
// start().
class Construction : public ToolAlone
{
};

TEST_F(Construction, EveryWidgetIsBuiltAsTheTableGivesIt)
{
    auto& main = start();
    // Both counts must match: adding or removing a widget in the component means changing both the
    // table and this number.
    ASSERT_EQ(std::size(widgetTable), 49u);
    ASSERT_EQ(main.getNumChildComponents(), 49);

    for (size_t i = 0; i < std::size(widgetTable); ++i)
    {
        const auto& row = widgetTable[i];
        SCOPED_TRACE(row.name);
        auto* widget = row.get(main);
        ASSERT_NE(widget, nullptr);
        // A child of the component, in declaration order: a later widget lies above an earlier one.
        EXPECT_EQ(main.getIndexOfChildComponent(widget), (int) i);
        EXPECT_EQ(widget->getName(), componentNameOf(row.kind));
        EXPECT_EQ(textOf(*widget, row.kind), row.text);
        EXPECT_EQ(widget->getBounds(), row.bounds);
        EXPECT_EQ(widget->isVisible(), row.visible);
        EXPECT_EQ(widget->isEnabled(), row.enabled);
        expectRecipe(*widget, row);
    }

    // Eleven visible, the 37 of the panel and the progress bar hidden, five disabled.
    int visible = 0, disabled = 0;
    // Counted over all children, not over the table, so the totals cross-check the rows
    // independently.
    for (auto* child : main.getChildren())
    {
        visible += child->isVisible() ? 1 : 0;
        disabled += child->isEnabled() ? 0 : 1;
    }
    // Eleven rows are marked shown, ibExecute through lblRomCheck; the five disabled ones are
    // tbUserMode, btnRead, dbConnectStatus, ibExecute and ibFile, so both image buttons are
    // visible but disabled at start.
    EXPECT_EQ(visible, 11);
    EXPECT_EQ(disabled, 5);
    // Must match the snapshot size of 572 by 284 checked in ScreenshotOfTheFreshComponent.
    EXPECT_EQ(main.getWidth(), MainComponent::width);
    EXPECT_EQ(main.getHeight(), MainComponent::height);
}

TEST_F(Construction, PicturesFileFieldsAndFontsAfterTheRecipes)
{
    auto& main = start();

    // The background picture has the same 572 by 284 size as the component.
    EXPECT_EQ(main.backgroundImage.getWidth(), 572);
    EXPECT_EQ(main.backgroundImage.getHeight(), 284);
    // Every element of the status drawables must have been created, not just the first.
    for (const auto& drawable : main.statusDrawables)
        EXPECT_NE(drawable, nullptr);

    // Both image buttons show the one decoded copy of each picture.
    for (auto* button : { main.ibExecute.get(), main.ibFile.get() })
    {
        // juce::Image equality compares the shared pixel data, so this passes only when both
        // buttons use the very image the pictures accessors return, not merely an identical copy.
        EXPECT_EQ(button->getNormalImage(), pictures::buttonNormal());
        EXPECT_EQ(button->getOverImage(), pictures::buttonOver());
        EXPECT_EQ(button->getDownImage(), pictures::buttonDown());
    }
    // The normal picture is 100 by 44, narrower than the 140 and 156 pixel wide buttons it is
    // drawn into.
    EXPECT_EQ(main.ibExecute->getNormalImage().getBounds(), juce::Rectangle<int>(0, 0, 100, 44));

    EXPECT_NE(main.dbConnectStatus->getNormalImage(), nullptr);
    EXPECT_NE(main.dbConnectStatus->getOverImage(), nullptr);
    // No down image of its own: the framework falls back to the over image.
    EXPECT_EQ(main.dbConnectStatus->getDownImage(), main.dbConnectStatus->getOverImage());

    // The two file fields differ only in open mode, message code and path colour; every other
    // property checked below must be the same for both.
    const struct
    {
        fileBrowser* field;
        bool openMode;
        int code;
        juce::uint32 textColour;
    } fields[] = { { main.fileBrowser1.get(), true, MSG_FILE1_CHOSEN, 0xFF249F00 },
                   { main.fileBrowser2.get(), false, MSG_FILE2_CHOSEN, 0xFFBE8E00 } };
    for (const auto& f : fields)
    {
        SCOPED_TRACE(f.code);
        EXPECT_EQ(f.field->openMode, f.openMode);
        EXPECT_EQ(f.field->messageCode, f.code);
        // The component itself is the message listener, so a chosen file reaches it as a posted
        // message carrying the field's code.
        EXPECT_EQ(f.field->listener, static_cast<juce::MessageListener*>(&main));
        EXPECT_EQ(f.field->browseButton->getButtonText(), "Browse...");
        EXPECT_EQ(f.field->hintText, "Drag&drop file here or use \"Browse\" button to select one");
        EXPECT_EQ(f.field->hintFontHeight, 12);
        EXPECT_EQ(f.field->hintColour, juce::Colour(0xFF808080));
        EXPECT_EQ(f.field->highlightColour, juce::Colour(0xFF00FFFF));
        EXPECT_EQ(f.field->pathLabel->findColour(juce::Label::textColourId), juce::Colour(f.textColour));
        // Both fields accept the same two extensions, in this order.
        EXPECT_EQ(f.field->extensions, juce::StringArray({ ".bin", ".rom" }));
        EXPECT_EQ(f.field->buttonWidth, 80);
        const auto font = f.field->pathLabel->getFont();
        EXPECT_EQ(font.getTypefaceName(), "Microsoft YaHei");
        EXPECT_FLOAT_EQ(font.getHeight(), 16.0f);
        EXPECT_FALSE(font.isBold() || font.isItalic());
    }

    // Unlike the other hexadecimal editors, the preset name editor gets an explicit 16-point
    // regular font.
    const auto presetFont = main.tePresetName->getFont();
    EXPECT_EQ(presetFont.getTypefaceName(), "Microsoft YaHei");
    EXPECT_FLOAT_EQ(presetFont.getHeight(), 16.0f);
    EXPECT_FALSE(presetFont.isBold() || presetFont.isItalic());
}

// The six hexadecimal editors: which select on focus, their hints.
struct HexEditorRow
{
    // Member name, used for SCOPED_TRACE.
    const char* name;
    juce::TextEditor* (*get)(MainComponent&);
    // True for every editor but teNcsPage, which keeps its caret where it was when focused.
    bool selectsAllOnFocus;
    const char* hint;
};

#define EDITOR(member) #member, [](MainComponent& m) { return m.member.get(); }

// The same six editors as the textEditor rows that hold offsets, lengths, the page and the preset
// name, without tePresetName.
const HexEditorRow hexEditors[] = {
    { EDITOR(teFileOffset), true, "Set start address of the file" },
    { EDITOR(teWriteLength), true, "Set size to program" },
    { EDITOR(teWriteFlashOffset), true, "Set the offset of the flash" },
    { EDITOR(teNcsPage), false, "Set start logic page of the flash" },
    { EDITOR(teReadFlashOffset), true, "Set read start address of flash" },
    { EDITOR(teReadLength), true, "Set read length(0 - To the end)" },
};

TEST_F(Construction, HexadecimalEditorsTakeOnlyHexDigitsSelectOnFocusAndShowAGreyHint)
{
    auto& main = start();
    for (const auto& row : hexEditors)
    {
        SCOPED_TRACE(row.name);
        auto& editor = *row.get(main);

        // Typed: a g, a space and a sign change nothing; digits and both cases of a to f go in.
        for (const auto c : { 'g', ' ', '-', 'a', 'F', '9', 'x' })
            editor.keyPressed(juce::KeyPress(c, juce::ModifierKeys(), (juce::juce_wchar) c));
        EXPECT_EQ(editor.getText(), "aF9");

        // Pasted: every character outside the set is lost, and there is no length limit.
        editor.setText({}, false);
        // Pasting goes through the same filter. Traced: 1, 2, f, F, 0 and C are kept, while the
        // spaces, -, G, z, the tab, x and the comma are dropped, giving "12fF0C".
        editor.insertTextAtCaret("1 2-G z\tfF0x,C");
        EXPECT_EQ(editor.getText(), "12fF0C");
        // 22 characters repeated 20 times, 440 hexadecimal digits, all of which must survive.
        const auto longText = juce::String::repeatedString("0123456789ABCDEFabcdef", 20);
        editor.setText({}, false);
        editor.insertTextAtCaret(longText);
        EXPECT_EQ(editor.getText(), longText);

        // Focus: the whole text selected, or the caret left where it was.
        editor.setText("12345", false);
        // Caret at 2 inside "12345"; after a mouse focus a selecting editor highlights 0 to 5,
        // teNcsPage an empty range at 2.
        editor.setCaretPosition(2);
        editor.focusGained(juce::Component::focusChangedByMouseClick);
        EXPECT_EQ(editor.getHighlightedRegion(),
                  row.selectsAllOnFocus ? juce::Range<int>(0, 5) : juce::Range<int>(2, 2));
        editor.focusLost(juce::Component::focusChangedDirectly);

        // An empty editor shows its hint, in grey A0A0A0.
        editor.setText({}, false);
        EXPECT_EQ(editor.getTextToShowWhenEmpty(), row.hint);
        const auto glyphs = glyphsPaintedBy(editor);
        // One glyph per non-space character. For example, "Set size to program" has 19 characters
        // and 3 spaces, so 16 glyphs.
        ASSERT_EQ(glyphs.size(), (size_t) juce::String(row.hint).removeCharacters(" ").length());
        for (const auto& glyph : glyphs)
            EXPECT_EQ(glyph.colour, juce::Colour(0xFFA0A0A0));
    }
}

TEST_F(Construction, WordShowsSelectedWhileTheLinkWorksInBytes)
{
    auto& main = start();
    // The Word toggle starts on and the component's own flag agrees, but the link's useWordAddress
    // starts false; only a click on Word sets both, as ButtonsAndComboBoxesReportToTheComponent
    // shows.
    EXPECT_TRUE(main.tbWord->getToggleState());
    EXPECT_FALSE(main.tbByte->getToggleState());
    EXPECT_TRUE(main.wordAddressMode);
    EXPECT_FALSE(main.jobQueue.communication.useWordAddress);
}

TEST_F(Construction, TheLogStartsWithTestAtFontSizeSixteen)
{
    auto& main = start();
    // The first log line arrives asynchronously, so the test pumps until something has been logged
    // before reading it.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return log().isNotEmpty(); }));
    EXPECT_TRUE(log().startsWith("Test!\n")) << log();
    EXPECT_FLOAT_EQ(main.logEditor->getFont().getHeight(), 16.0f);

    // The first line as the view draws it: "Test!" in glyphs of height 16.
    const auto glyphs = glyphsPaintedBy(*main.logEditor);
    // The first five glyphs are the five characters of "Test!"; at least five must have been
    // drawn.
    ASSERT_GE(glyphs.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(glyphs[i].font.getHeight(), 16.0f) << i;
}

TEST_F(Construction, PathsOfTheExecutableFolderAndTheHelpFile)
{
    auto& main = start();
    // The expected folder ends with the platform separator, so appDirectory must carry a trailing
    // separator and the help path is that folder plus "Help.pdf".
    const auto folder =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory().getFullPathName()
        + juce::String::charToString(platform::pathSeparator);
    EXPECT_EQ(platform::toString(main.appDirectory), folder);
    EXPECT_EQ(platform::toString(main.helpFilePath), folder + "Help.pdf");
}

TEST_F(Construction, TheComponentIsTheDefaultLookAndFeelWhileItLives)
{
    auto& desktop = juce::Desktop::getInstance();
    auto& main = start();
    // The component is itself a LookAndFeel; the implicit base conversion gives the pointer to
    // compare against.
    juce::LookAndFeel* const mainLook = &main;
    EXPECT_EQ(&desktop.getDefaultLookAndFeel(), mainLook);
    EXPECT_EQ(&main.ibExecute->getLookAndFeel(), mainLook);
    // A component that is not the tool's draws with it too (a dialog, say).
    juce::ComboBox elsewhere;
    EXPECT_EQ(&elsewhere.getLookAndFeel(), mainLook);

    // Destroying the component must hand the desktop default back, and components created
    // elsewhere must then follow the new default rather than keep a pointer to the destroyed one.
    tool.reset();
    EXPECT_NE(&desktop.getDefaultLookAndFeel(), mainLook);
    EXPECT_EQ(&elsewhere.getLookAndFeel(), &desktop.getDefaultLookAndFeel());
}

TEST_F(Construction, ScreenshotOfTheFreshComponent)
{
    auto& main = start();
    // Snapshot of the whole component as it stands after construction, written out as an image
    // file.
    const auto image = main.createComponentSnapshot(main.getLocalBounds());
    EXPECT_EQ(image.getWidth(), 572);
    EXPECT_EQ(image.getHeight(), 284);
    EXPECT_TRUE(testsupport::saveScreenshot(image, "main_component_started.png").existsAsFile());
}

// Each widget that reports to the component, seen by what the component does with the report.
TEST_F(Construction, ButtonsAndComboBoxesReportToTheComponent)
{
    // triggerClick posts its click instead of acting at once, so every click below is followed by
    // delivering the posted messages.
    auto& main = start();

    // Byte and Word share radio group 1, so selecting Byte clears Word and turns word addressing
    // off.
    main.tbByte->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(main.tbByte->getToggleState());
    EXPECT_FALSE(main.tbWord->getToggleState());
    EXPECT_FALSE(main.wordAddressMode);

    // Selecting Word again sets both the component's flag and the link's useWordAddress, unlike
    // construction, where only the component's flag is set.
    main.tbWord->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(main.wordAddressMode);
    EXPECT_TRUE(main.jobQueue.communication.useWordAddress);

    // With auto check on, both action buttons switch to their verifying captions.
    main.tbAutoCheck->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(main.ibExecute->getButtonText(), "Write&Verify");
    EXPECT_EQ(main.btnRead->getButtonText(), "Read&Verify");

    // The preset name editor is empty after construction, so Add only logs a refusal.
    main.btnAdd->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(log().contains("Preset name can not be empty.\n")) << log();

    // A synchronous change of MCU selection clears the list of chosen flashes; no pumping is
    // needed.
    main.selectedFlashes.add("F1");
    main.cbMcu->addItem("M", 1);
    main.cbMcu->setSelectedId(1, juce::sendNotificationSync);
    EXPECT_TRUE(main.selectedFlashes.isEmpty());

    // Auto check is turned off quietly, so only the preset handler can be what sets Execute to
    // "UPDATE" afterwards; choosing a preset also copies its name into the name editor.
    main.tbAutoCheck->setToggleState(false, juce::dontSendNotification);
    main.cbPreset->addItem("unknown", 1);
    main.cbPreset->setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(main.tePresetName->getText(), "unknown");
    EXPECT_EQ(main.ibExecute->getButtonText(), "UPDATE");
}

// The five work file names. The test below expects three of them to be removed during construction
// and the lock and backup files to stay.
const wchar_t* const workFileNames[] = { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile,
                                         workfiles::lockFile, workfiles::backupFile };

// A backend that notes, when the link first lists its ports, which work files still exist.
class WatchingBackend : public testmidi::InMemoryBackend
{
public:
    // Each port query first records which work files exist, then answers as the in-memory backend
    // does.
    juce::Array<midiports::PortInfo> getAvailableInputs() override
    {
        note();
        return InMemoryBackend::getAvailableInputs();
    }
    juce::Array<midiports::PortInfo> getAvailableOutputs() override
    {
        note();
        return InMemoryBackend::getAvailableOutputs();
    }
    int getNumPingOutputs() override
    {
        note();
        return InMemoryBackend::getNumPingOutputs();
    }

    juce::StringArray presentAtFirstListing;
    bool listed = false;

private:
    // Only the first query records anything, so the list shows the files present when the link
    // first looks for ports.
    void note()
    {
        if (listed)
            return;
        listed = true;
        for (const auto* name : workFileNames)
            if (juce::File(workfiles::path(name)).existsAsFile())
                presentAtFirstListing.add(platform::toString(name));
    }
};

TEST(ConstructionWorkFiles, TheThreeStaleWorkFilesGoBeforeTheScanAndTheLockAndBackupStay)
{
    testsupport::ScopedTempDirectory temp;
    // Every work file is created with the same three bytes, so the survivors can be checked for
    // untouched contents.
    for (const auto* name : workFileNames)
        temp.writeFile(platform::toString(name), { 1, 2, 3 });

    WatchingBackend backend;
    testmidi::ScopedBackend scoped(backend);
    // Construction alone must start the port scan: listed is checked right after it, with no
    // pumping.
    auto main = std::make_unique<MainComponent>();

    EXPECT_TRUE(backend.listed);
    // Only the lock and backup files were still there at the first listing, so the other three go
    // before the scan starts.
    EXPECT_EQ(backend.presentAtFirstListing, juce::StringArray({ "qvd_update.lock", "qvd_backup.tmp" }));
    EXPECT_FALSE(temp.getFile("tmpwrite.bin").exists());
    EXPECT_FALSE(temp.getFile("qvd_tmp_read.tmp").exists());
    EXPECT_FALSE(temp.getFile("qvd_read_version.bin").exists());
    EXPECT_EQ(testsupport::readFileBytes(temp.getFile("qvd_update.lock")), std::vector<uint8_t>({ 1, 2, 3 }));
    EXPECT_EQ(testsupport::readFileBytes(temp.getFile("qvd_backup.tmp")), std::vector<uint8_t>({ 1, 2, 3 }));
    // Destroys the component while the backend scope is still in force; reverse declaration order
    // would give the same order.
    main.reset();
}

// ---- Teardown while the programmer is still talking to the link --------------------------

struct StopPoint
{
    // The test's parameter name, turned into the instance name by ByName.
    const char* name;
    // Pumps the running tool up to the moment it is destroyed; false when that moment never came.
    bool (*reach)(MainComponent& main, emulator::EmulatedProgrammer& device);
    // Sets the programmer up before the tool starts; may be null.
    void (*prepare)(emulator::EmulatedProgrammer& device) = nullptr;
};

// True once the programmer has received at least count frames in total, of any command.
static bool framesReceived(emulator::EmulatedProgrammer& device, int count)
{
    return testsupport::pumpUntil([&] { return device.receivedCount() >= count; });
}

// Five moments at which the tool is destroyed, from before any pumping to a read whose request is
// being resent.
const StopPoint stopPoints[] = {
    { "AtOnce", [](MainComponent&, emulator::EmulatedProgrammer&) { return true; } },
    { "AfterTheFirstPing", [](MainComponent&, emulator::EmulatedProgrammer& device) { return framesReceived(device, 1); } },
    // The driver downloads of the detection: frames of data go out while replies come in.
    { "AtTheFirstDriverBlock",
      [](MainComponent&, emulator::EmulatedProgrammer& device) {
          return testsupport::pumpUntil([&] { return device.countReceived(CMD_DATA) >= 1; });
      } },
    // The detection's flash test goes unanswered: the link waits for its time-out.
    { "WhileTheFlashTestIsUnanswered",
      [](MainComponent& main, emulator::EmulatedProgrammer& device) {
          // The flash test is silenced, so reaching it with detectingFlash still set means the
          // link is waiting out its time-out.
          return testsupport::pumpUntil([&] { return device.countReceived(CMD_TEST_FLASH) >= 1; })
                 && main.detectingFlash;
      },
      [](emulator::EmulatedProgrammer& device) { device.silenceFromNext(CMD_TEST_FLASH); } },
    // The first read (the device's identity) goes unanswered: the link's timer asks again.
    { "WhileAReadIsAskedAgain",
      [](MainComponent&, emulator::EmulatedProgrammer& device) {
          // The address command is silenced from its first send, so a second one with idReadState
          // still 1 means the identity read is being resent.
          return testsupport::pumpUntil([&] { return device.countReceived(CMD_SET_ADDRESS) >= 2; })
                 && idReadState == 1;
      },
      [](emulator::EmulatedProgrammer& device) { device.silenceFromNext(CMD_SET_ADDRESS); } },
};

class TeardownAt : public ToolWithDevice, public ::testing::WithParamInterface<StopPoint>
{
};

TEST_P(TeardownAt, NoCrashNoHangAndNothingPostedToAReleasedView)
{
    // The programmer must be prepared before startTool, since the first frames go out as soon as
    // the tool starts.
    if (GetParam().prepare != nullptr)
        GetParam().prepare(*device);
    startTool();
    auto& main = *tool;
    ASSERT_TRUE(GetParam().reach(main, *device)) << GetParam().name;

    // Posted lines for the log may still be queued; the device may still be replying.
    main.logWriter.print("queued before the teardown\n");
    // Destroyed with a log line queued and the device possibly mid-reply.
    tool.reset();

    // After destruction, no MIDI port may remain open in either direction.
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
    ASSERT_TRUE(backend.waitUntilIdle());
    // Whatever was queued for the released component and its log view is not delivered.
    testsupport::pumpFor(50);
    EXPECT_TRUE(testsupport::deliverPosted());
}

INSTANTIATE_TEST_SUITE_P(Points, TeardownAt, ::testing::ValuesIn(stopPoints),
                         testsupport::ByName());

class TeardownDuringUpdate : public ToolWithDevice
{
};

TEST_F(TeardownDuringUpdate, MidTransferNoCrashNoHang)
{
    startConnected();
    // A firmware file of 0x80000 bytes (524288); chooseFile returns false when the file is
    // accepted, otherwise rejectionText explains why.
    ASSERT_FALSE(chooseFile(firmwareFile(0x80000))) << rejectionText;
    ASSERT_TRUE(tool->ibExecute->isEnabled()) << tool->lblRomCheckResult->getText();
    ASSERT_NO_FATAL_FAILURE(confirmUpdate());
    ASSERT_TRUE(tool->updateInProgress);
    const int before = device->receivedCount();
    // Eight more frames after confirming means the transfer is under way, and updateInProgress is
    // checked again so the teardown happens mid-update.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return device->receivedCount() >= before + 8; }));
    ASSERT_TRUE(tool->updateInProgress);

    // Destroys the tool mid-transfer; its input ports must be closed and the backend must go idle.
    tool.reset();
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    ASSERT_TRUE(backend.waitUntilIdle());
    testsupport::pumpFor(50);
    // The interrupted update never gave the screen saver back; the test process does.
    juce::Desktop::getInstance().setScreenSaverEnabled(true);
}
