// The main component's 49 widgets, each built by the one recipe of its kind, then configured.
#include "ui/MainComponent.h"

#include "devicelink/CustomMessage.h"
#include "ui/LabelRecipe.h"
#include "ui/Pictures.h"

namespace
{
// Colours used by several widgets. black serves the toggles, the labels and the log; labelRed
// serves the write group and the checksum and MD5 labels; amber serves the read group and the
// second file field's text.
const juce::Colour black { 0xFF000000 };
const juce::Colour paleWhite { 0xFFFEFFFF };
const juce::Colour labelRed { 0xFFFF2C2C };
const juce::Colour amber { 0xFFBE8E00 };
// A picture pixel above this alpha belongs to its button; the transparent margins do not.
constexpr float pictureHitThreshold = 1.0f / 255.0f;

// Gives the slot ownership of the new widget, then makes it a visible child of owner. Each child
// is added on top of those before it, so the order of place calls in createWidgets is the z-order.
// A widget already in the slot is deleted by reset. The widget is returned so the recipe can go on
// configuring it.
template <typename Widget>
Widget& place(juce::Component& owner, std::unique_ptr<Widget>& slot, Widget* widget)
{
    slot.reset(widget);
    owner.addAndMakeVisible(*widget);
    return *widget;
}

// A one-line editor that scrolls, where Return adds no line. An empty tooltip sets none, which is
// how the offset editors call it.
void textEditorRecipe(juce::TextEditor& editor, const juce::String& tooltip, juce::Rectangle<int> bounds)
{
    if (tooltip.isNotEmpty())
        editor.setTooltip(tooltip);
    editor.setMultiLine(false, true);
    editor.setReturnKeyStartsNewLine(false);
    editor.setReadOnly(false);
    editor.setScrollbarsShown(true);
    editor.setCaretVisible(true);
    editor.setPopupMenuEnabled(true);
    editor.setText(juce::String(), true);
    editor.setBounds(bounds);
}

// The outline and the caption take the same colour.
void groupRecipe(juce::GroupComponent& group, juce::Colour colour, juce::Rectangle<int> bounds)
{
    group.setColour(juce::GroupComponent::outlineColourId, colour);
    group.setColour(juce::GroupComponent::textColourId, colour);
    group.setBounds(bounds);
}
}

// Builds the widgets in declaration order, one lambda per kind. The toggle, text button, combo box
// and image button recipes register this component as their listener; labels, editors and groups
// get none. Every later widget lies above every earlier one where their bounds overlap.
void MainComponent::createWidgets()
{
    // Justification defaults to centred-left. Only the three captions lblDevVer, lblFileVer and
    // lblDevName pass centred-right.
    auto label = [this](std::unique_ptr<juce::Label>& slot, const juce::String& text, float fontHeight,
                        juce::Colour colour, juce::Rectangle<int> bounds,
                        juce::Justification justification = juce::Justification::centredLeft) {
        labelRecipe(place(*this, slot, new juce::Label("new label", text)), fontHeight, colour, bounds, justification);
    };
    auto textEditor = [this](std::unique_ptr<juce::TextEditor>& slot, const juce::String& tooltip,
                             juce::Rectangle<int> bounds) {
        textEditorRecipe(place(*this, slot, new juce::TextEditor("new text editor")), tooltip, bounds);
    };
    // A radioGroup of 0 leaves the button outside any group. tbWord and tbByte both pass 1, so
    // checking one unchecks the other.
    auto toggle = [this](std::unique_ptr<juce::ToggleButton>& slot, const juce::String& text, int radioGroup,
                         juce::Rectangle<int> bounds) {
        auto& button = place(*this, slot, new juce::ToggleButton("new toggle button"));
        button.setButtonText(text);
        if (radioGroup != 0)
            button.setRadioGroupId(radioGroup);
        button.addListener(this);
        button.setColour(juce::ToggleButton::textColourId, black);
        button.setBounds(bounds);
    };
    auto textButton = [this](std::unique_ptr<juce::TextButton>& slot, const juce::String& text,
                             juce::Rectangle<int> bounds) {
        auto& button = place(*this, slot, new juce::TextButton("new button"));
        button.setButtonText(text);
        button.addListener(this);
        button.setBounds(bounds);
    };
    auto group = [this](std::unique_ptr<juce::GroupComponent>& slot, const juce::String& text, juce::Colour colour,
                        juce::Rectangle<int> bounds) {
        groupRecipe(place(*this, slot, new juce::GroupComponent("new group", text)), colour, bounds);
    };
    // Not editable, so a choice can only come from the list. nothingSelected shows until an item
    // is picked, and the fixed text shows while the list is empty.
    auto comboBox = [this](std::unique_ptr<juce::ComboBox>& slot, const juce::String& nothingSelected,
                           juce::Rectangle<int> bounds) {
        auto& box = place(*this, slot, new juce::ComboBox("new combo box"));
        box.setEditableText(false);
        box.setJustificationType(juce::Justification::centredLeft);
        box.setTextWhenNothingSelected(nothingSelected);
        box.setTextWhenNoChoicesAvailable("(no choices)");
        box.addListener(this);
        box.setBounds(bounds);
    };
    auto imageButton = [this](std::unique_ptr<ImageButtonWithText>& slot, const juce::String& text,
                              juce::Rectangle<int> bounds) {
        auto& button = place(*this, slot, new ImageButtonWithText("new button"));
        button.setButtonText(text);
        button.addListener(this);
        // "File..." overlaps "Execute" and lies above it: each button takes only the clicks on
        // its own picture, so a click on the visible part of "Execute" never opens the chooser.
        pictures::setButtonImages(button, pictureHitThreshold);
        button.setBounds(bounds);
    };
    // The field gets openMode, this component (the receiver of the file fields' messages) and a
    // code. The two fields pass different codes, MSG_FILE1_CHOSEN and MSG_FILE2_CHOSEN, which tell
    // their messages apart.
    auto fileField = [this](std::unique_ptr<fileBrowser>& slot, bool openMode, int code, juce::Rectangle<int> bounds) {
        auto& field = place(*this, slot, new fileBrowser(openMode, this, code));
        field.setName("new component");
        field.setBounds(bounds);
    };

    toggle(tbUserMode, "User mode", 0, { 68, 352, 104, 24 });
    group(grpWrite, "Write option", labelRed, { -80, 388, 507, 180 });
    toggle(tbBeep, "Beep when operation done.", 0, { 64, 308, 180, 24 });
    textEditor(teFileOffset, {}, { -20, 496, 616, 24 });
    label(lblFileOffset, "File offset(HEX):", 15.0f, juce::Colour(0xFF7C7C7C), { 28, 568, 124, 16 });
    label(lblWriteFlashOffset, "Flash offset(HEX):", 15.0f, black, { 160, 356, 124, 16 });
    label(lblWriteLength, "Write length(HEX):", 15.0f, black, { 160, 384, 124, 16 });
    textEditor(teWriteLength, "0 - To end of the file or the flash", { 96, 520, 681, 24 });

    {
        // The log is built by hand, not by textEditorRecipe. It is multi-line, read-only and shows
        // no caret, and its background is mostly transparent so the picture under it shows
        // through.
        auto& log = place(*this, logEditor, new CLogEditor("new text editor"));
        log.setMultiLine(true, true);
        log.setReturnKeyStartsNewLine(true);
        log.setReadOnly(true);
        log.setScrollbarsShown(true);
        log.setCaretVisible(false);
        log.setPopupMenuEnabled(true);
        log.setColour(juce::TextEditor::textColourId, black);
        log.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x38FFFFFF));
        log.setText(juce::String());
        log.setBounds(76, 404, 412, 192);
    }

    group(grpRead, "Read option", amber, { -4, 440, 615, 108 });
    textButton(btnRead, "Read", { 240, 340, 88, 24 });
    label(lblFlash, "Flash:", 15.0f, black, { 80, 396, 48, 16 });
    label(lblNcsPage, "Flash nCS Page:", 15.0f, black, { 24, 376, 128, 24 });
    textEditor(teNcsPage, "If the flash is connected to CS0, set 0. If the flash is connected to CS1, set 400 here.",
               { 88, 480, 643, 24 });
    toggle(tbWord, "Word", 1, { 100, 380, 76, 24 });
    toggle(tbByte, "Byte", 1, { 8, 304, 72, 24 });
    textEditor(teWriteFlashOffset, {}, { 84, 524, 681, 24 });
    label(lblReadFlashOffset, "Flash offset(HEX):", 15.0f, black, { 100, 508, 124, 16 });
    textEditor(teReadFlashOffset, {}, { 144, 488, 681, 24 });
    textEditor(teReadLength, "0 - To the end of the flash", { 96, 472, 682, 24 });
    label(lblReadLength, "Read Length(HEX):", 15.0f, black, { 84, 520, 124, 16 });
    group(grpPreset, "Preset", juce::Colour(0xFF4481EB), { 328, 396, 580, 100 });
    comboBox(cbPreset, "User preset", { 12, 716, 642, 24 });
    textButton(btnAdd, "Add", { 375, 552, 77, 24 });
    textEditor(tePresetName, "Type name , press Add button to store an new preset", { 96, 484, 642, 24 });
    label(lblPresetsList, "Presets list:", 15.0f, black, { 156, 452, 76, 16 });
    textButton(btnDelete, "Delete", { 468, 552, 77, 24 });
    label(lblMcu, "MCU:", 15.0f, black, { 40, 304, 44, 16 });
    comboBox(cbMcu, {}, { 64, 524, 88, 24 });
    toggle(tbAutoCheck, "Auto check.", 0, { 92, 308, 92, 32 });

    {
        // The bar reads progressValue. That atomic member is declared before the widgets, so it
        // exists when the bar is built and is destroyed only after the bar.
        auto& bar = place(*this, progressBar, new AtomicProgressBar(progressValue));
        bar.setName("new component");
        bar.setBounds(32, 168, 508, 24);
    }

    fileField(fileBrowser1, true, MSG_FILE1_CHOSEN, { 208, 316, 707, 28 });
    fileField(fileBrowser2, false, MSG_FILE2_CHOSEN, { 76, 504, 591, 28 });
    // resized() places it, from the component's width.
    label(lblCheckSum, "Check sum:", 16.0f, labelRed, {});
    label(lblMd5, "MD5:", 16.0f, labelRed, { 124, 548, 384, 24 });
    textButton(btnSelectFlash, "Select flash...", { 316, 352, 136, 24 });

    {
        // ImageRaw draws the drawable without stretching it to the button. Its pictures and its
        // listener are set later, in configureWidgets.
        auto& button = place(*this, dbConnectStatus,
                             new juce::DrawableButton("CONNECT status", juce::DrawableButton::ImageRaw));
        button.setName("new component");
        button.setBounds(-260, 540, 743, 36);
    }

    textButton(btnInfo, "Info", { 140, 348, 72, 24 });
    // Execute spans x 424 to 564, and File..., placed after it, spans x 304 to 460. File...
    // therefore lies above Execute from x 424 to 460, and the picture hit threshold decides which
    // button takes a click there.
    imageButton(ibExecute, "Execute", { 424, 196, 140, 44 });
    imageButton(ibFile, "File...", { 304, 196, 156, 44 });
    // The status line starts out saying the device is being connected. The trailing newline is
    // part of its text.
    label(lblStatus, "Connecting to device...\n", 20.0f, black, { 80, 72, 408, 32 });
    label(lblDevVersionValue, {}, 18.0f, paleWhite, { 608, 116, 80, 24 });
    label(lblFileVersionValue, {}, 18.0f, paleWhite, { 620, 148, 80, 24 });
    label(lblDevVer, "Dev Ver:", 18.0f, paleWhite, { 584, 124, 68, 24 }, juce::Justification::centredRight);
    label(lblFileVer, "File Ver:", 18.0f, paleWhite, { 588, 160, 68, 24 }, juce::Justification::centredRight);
    label(lblDevName, "Dev Name:", 18.0f, black, { 116, 296, 84, 24 }, juce::Justification::centredRight);
    label(lblRomFileName, {}, 20.0f, black, { 80, 128, 268, 24 });
    label(lblRomCheckResult, {}, 18.0f, juce::Colour(0xFFFFFF00), { 168, 388, 268, 24 });
    label(lblRomCheck, "ROM CHECK:", 18.0f, black, { 4, 312, 84, 24 });
}

// Must run after createWidgets: it dereferences dbConnectStatus, three labels and both file fields
// without a null check. statusDrawables has 9 slots, and the loop fills connectionCount of them.
void MainComponent::configureWidgets()
{
    // Step 9 to 13 of the construction: pictures, the connection button, fonts, file fields.
    backgroundImage = pictures::mainBackground();
    // Each slot keeps ownership of its drawable. setConnectionImages only lends these drawables to
    // the button, which copies them.
    for (int i = 0; i < pictures::connectionCount; ++i)
        statusDrawables[i] = pictures::connection(i);

    // The initial state: drawable 0 normally, drawable 1 under the mouse, and -1, which becomes
    // null, so no picture when disabled.
    setConnectionImages(0, 1, -1);
    dbConnectStatus->addListener(this);

    // These three labels turn bold at the same heights createWidgets gave them: 15 for the file
    // offset caption, 16 for the checksum and MD5 labels.
    lblFileOffset->setFont(juce::Font(15.0f, juce::Font::bold));
    lblCheckSum->setFont(juce::Font(16.0f, juce::Font::bold));
    lblMd5->setFont(juce::Font(16.0f, juce::Font::bold));

    // The two fields get the same setup and differ only in their text colour.
    const std::pair<fileBrowser*, juce::Colour> fields[] = { { fileBrowser1.get(), juce::Colour(0xFF249F00) },
                                                             { fileBrowser2.get(), amber } };
    for (const auto& [field, textColour] : fields)
    {
        field->setButtonText("Browse...");
        field->setHintText("Drag&drop file here or use \"Browse\" button to select one", 12, juce::Colour(0xFF808080));
        field->setHighlightColour(juce::Colour(0xFF00FFFF));
        field->setTextColour(textColour);
        field->setExtensions({ ".bin", ".rom" });
        field->setButtonWidth(80);
        // The same face the popup menus and combo boxes get through getPopupMenuFont and
        // getComboBoxFont.
        field->setFont(yaHeiFont());
    }
}

// Any index outside 0 to connectionCount - 1, such as -1, maps to a null drawable, and that state
// shows no picture. The down-state picture is always passed as null. Example: (2, 3, -1) shows
// drawable 2 normally and drawable 3 under the mouse.
void MainComponent::setConnectionImages(int normal, int over, int disabled)
{
    auto image = [this](int index) -> const juce::Drawable* {
        return index >= 0 && index < pictures::connectionCount ? statusDrawables[index].get() : nullptr;
    };
    // The button copies the drawables it is given.
    dbConnectStatus->setImages(image(normal), image(over), nullptr, image(disabled));
}

// Each reset deletes one widget. A deleted JUCE component leaves its parent, so afterwards none of
// these children remain. Resetting an already-empty slot does nothing.
void MainComponent::releaseWidgets()
{
    tbUserMode.reset();
    grpWrite.reset();
    tbBeep.reset();
    teFileOffset.reset();
    lblFileOffset.reset();
    lblWriteFlashOffset.reset();
    lblWriteLength.reset();
    teWriteLength.reset();
    logEditor.reset();
    grpRead.reset();
    btnRead.reset();
    lblFlash.reset();
    lblNcsPage.reset();
    teNcsPage.reset();
    tbWord.reset();
    tbByte.reset();
    teWriteFlashOffset.reset();
    lblReadFlashOffset.reset();
    teReadFlashOffset.reset();
    teReadLength.reset();
    lblReadLength.reset();
    grpPreset.reset();
    cbPreset.reset();
    btnAdd.reset();
    tePresetName.reset();
    lblPresetsList.reset();
    btnDelete.reset();
    lblMcu.reset();
    cbMcu.reset();
    tbAutoCheck.reset();
    progressBar.reset();
    fileBrowser1.reset();
    fileBrowser2.reset();
    lblCheckSum.reset();
    lblMd5.reset();
    btnSelectFlash.reset();
    dbConnectStatus.reset();
    btnInfo.reset();
    ibExecute.reset();
    ibFile.reset();
    lblStatus.reset();
    lblDevVersionValue.reset();
    lblFileVersionValue.reset();
    lblDevVer.reset();
    lblFileVer.reset();
    lblDevName.reset();
    lblRomFileName.reset();
    lblRomCheckResult.reset();
    lblRomCheck.reset();
}
