// Presets to and from the controls of the hidden panel: lookup by name, the hexadecimal texts, the
// file fields and the addressing switches, the preset list, the flash lists and the captions;
// and the Add and Delete buttons that drive them.
#include "main/ToolAlone.h"
#include "support/RecordingListener.h"
#include "support/TextCount.h"

#include <array>
#include <cstring>
#include <functional>
#include <set>

using namespace tooltest;

namespace
{
// The exact line applyPreset logs when no preset is found. Tests count it before and after a call
// and compare the two, because lines from earlier calls stay in the log.
const juce::String cantLoad = "Something error... Can't load preset.\n";

// Records the clicks and changes a control reports, to show that an operation ran none.
struct ReportCounter : juce::Button::Listener, juce::ComboBox::Listener
{
    // Clicks and combo changes go into one counter. A test that expects zero therefore fails on
    // any notification from any control this is attached to.
    void buttonClicked(juce::Button*) override { ++reports; }
    void comboBoxChanged(juce::ComboBox*) override { ++reports; }
    int reports = 0;
};

// Records which editors announced a change of their text.
struct TextChanges : juce::TextEditor::Listener
{
    // A set, so an editor that announces several changes still counts once. The test compares the
    // set with all six hex editors.
    void textEditorTextChanged(juce::TextEditor& editor) override { changed.insert(&editor); }
    std::set<juce::TextEditor*> changed;
};

// Builds a node whose six hex-shown fields all hold the same value, so a test can check every hex
// editor against one expected text. The node's other fields are left as default-constructed.
_PRESET_NODE nodeWithHex(int32_t value)
{
    _PRESET_NODE node;
    node.flashPage = node.writeFileOffset = node.writeLength = node.writeFlashOffset = node.readFlashOffset =
        node.readLength = value;
    return node;
}
}

// Starts the standalone tool for each test and delivers what it posted while starting, so every
// test begins from a settled panel.
class PresetControls : public ToolAlone
{
protected:
    void SetUp() override
    {
        start();
        // Set-up stops here if the posted messages could not be delivered, instead of running
        // checks on a half-started tool.
        ASSERT_TRUE(testsupport::deliverPosted());
    }

    void TearDown() override
    {
        // A file field applied with notification starts the checksum thread: let it end.
        EXPECT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));
        // The base tear-down runs only after the wait above has seen the checksum thread end.
        ToolAlone::TearDown();
    }

    // Delivers posted messages first, so lines posted by the operation under test are in the log
    // before counting.
    int countInLog(const juce::String& line)
    {
        EXPECT_TRUE(testsupport::deliverPosted());
        return testsupport::countOf(log(), line);
    }

    // The editors are in the same order as the node's hex fields: page, write file offset, write
    // length, write flash offset, read flash offset, read length. Applying the preset called full
    // fills them in this order.
    std::array<juce::TextEditor*, 6> hexEditors() const
    {
        return { tool->teNcsPage.get(),         tool->teFileOffset.get(),      tool->teWriteLength.get(),
                 tool->teWriteFlashOffset.get(), tool->teReadFlashOffset.get(), tool->teReadLength.get() };
    }
};

// A value stored in all six fields and the text every hex editor must then show.
struct HexTextCase
{
    int32_t value;
    const char* text;
};

// Values are shown as their 32-bit pattern in lower-case hex, so -1 gives ffffffff, INT32_MIN
// gives 80000000, and zero shows as a single 0 rather than an empty text.
TEST_F(PresetControls, NumbersShowAsLowerCaseHexWithoutPrefixOrLeadingZeros)
{
    const HexTextCase cases[] = { { 0x1FFF4, "1fff4" }, { -1, "ffffffff" }, { 0, "0" },
                                  { 0x400, "400" },     { INT32_MIN, "80000000" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        tool->localPreset.storeNode("hex", nodeWithHex(c.value));
        tool->applyPreset("hex");
        // On failure the editor's empty-text hint is printed, to tell which of the six editors
        // differs.
        for (auto* editor : hexEditors())
            EXPECT_EQ(editor->getText(), c.text) << editor->getTextToShowWhenEmpty();
    }
}

// loggedLines is how many cantLoad lines the one applyPreset call adds.
struct LookupCase
{
    const char* name;
    const char* stored;   // null: an empty store
    bool applied;
    int loggedLines;
};

// Stored names are found in any case. With an empty store, only the exact reserved name fails
// without a log line; other spellings of it, like any unknown name, log one line.
TEST_F(PresetControls, NamesAreFoundIgnoringCaseAndOnlyTheExactReservedNameLogsNothing)
{
    const LookupCase cases[] = {
        { "Alpha", "Alpha", true, 0 },
        { "ALPHA", "Alpha", true, 0 },
        { "alpha", "Alpha", true, 0 },
        { "Beta", "Alpha", false, 1 },
        { "", "Alpha", false, 1 },
        { "******AutoSave******", nullptr, false, 0 },
        { "******autosave******", nullptr, false, 1 },
        { "******AUTOSAVE******", nullptr, false, 1 },
        { "unknown", nullptr, false, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String("\"") + c.name + "\"");
        // Cleared every pass, so the store holds at most the single entry of the current case.
        tool->localPreset.entries.clear();
        if (c.stored != nullptr)
            tool->localPreset.storeNode(c.stored, nodeWithHex(0x5A));
        // No case can produce the text 77, so an unchanged 77 shows that nothing was applied,
        // while a stored 0x5A shows as 5a.
        tool->teNcsPage->setText("77", false);
        const int before = countInLog(cantLoad);

        tool->applyPreset(c.name);

        EXPECT_EQ(tool->teNcsPage->getText(), c.applied ? "5a" : "77");
        EXPECT_EQ(countInLog(cantLoad) - before, c.loggedLines);
    }
}

// Even when the lookup fails, the flash button caption is rebuilt from selectedFlashes (stale
// becomes A,B), and the execute and read captions follow the auto-check switch. Each attempt logs
// one line and starts no checksum thread.
TEST_F(PresetControls, AnUnknownNameChangesNoControlButStillSetsTheCaptions)
{
    for (auto* editor : hexEditors())
        editor->setText("abc", false);
    tool->fileBrowser1->setFile("one.bin", false);
    tool->fileBrowser2->setFile("two.bin", false);
    tool->cbMcu->setText("MCU1", juce::dontSendNotification);
    tool->selectedFlashes = juce::StringArray({ "A", "B" });
    tool->btnSelectFlash->setButtonText("stale");
    tool->tbBeep->setToggleState(true, juce::dontSendNotification);
    tool->tbByte->setToggleState(true, juce::dontSendNotification);
    // The byte switch is on and the word flag is false, so the checks below show that the failed
    // apply touched neither.
    tool->wordAddressMode = false;

    for (const bool autoCheck : { false, true })
    {
        SCOPED_TRACE(autoCheck);
        tool->tbAutoCheck->setToggleState(autoCheck, juce::dontSendNotification);
        tool->applyPreset("nothing like it");

        for (auto* editor : hexEditors())
            EXPECT_EQ(editor->getText(), "abc");
        EXPECT_EQ(tool->fileBrowser1->currentFile, "one.bin");
        EXPECT_EQ(tool->fileBrowser2->currentFile, "two.bin");
        EXPECT_EQ(tool->cbMcu->getText(), "MCU1");
        EXPECT_EQ(tool->selectedFlashes, juce::StringArray({ "A", "B" }));
        EXPECT_EQ(tool->btnSelectFlash->getButtonText(), "A,B");
        EXPECT_TRUE(tool->tbBeep->getToggleState());
        EXPECT_TRUE(tool->tbByte->getToggleState());
        EXPECT_FALSE(tool->tbWord->getToggleState());
        EXPECT_FALSE(tool->wordAddressMode);
        EXPECT_FALSE(tool->jobQueue.communication.useWordAddress);
        EXPECT_EQ(tool->tbAutoCheck->getToggleState(), autoCheck);
        EXPECT_EQ(tool->ibExecute->getButtonText(), autoCheck ? "Write&Verify" : "UPDATE");
        EXPECT_EQ(tool->btnRead->getButtonText(), autoCheck ? "Read&Verify" : "Read");
    }
    // One cantLoad line for each of the two attempts in the loop.
    EXPECT_EQ(countInLog(cantLoad), 2);
    EXPECT_FALSE(tool->isThreadRunning());
}

// A full apply: the MCU box selects the matching item, the flash list and caption follow the node,
// the six editors get hex texts, and both file fields get their paths. The switches are set
// without any notification.
TEST_F(PresetControls, ApplyingAPresetSetsEveryControlWithoutClickingAnySwitch)
{
    // A real 1000-byte file, so the checksum started by the write file field has data to read; the
    // read file is never created.
    const auto writeFile = temp.writeFile("write.bin", std::vector<uint8_t>(1000, 0x11)).getFullPathName();
    const auto readFile = temp.getFile("read.bin").getFullPathName();

    _PRESET_NODE node;
    presets::setBufferText(node.mcuName, "MCU-9");
    node.flashList = juce::StringArray({ "A", "B" });
    node.flashPage = 0x400;
    presets::setBufferText(node.writeFile, writeFile);
    node.writeFileOffset = 0x10;
    node.writeLength = 0x2000;
    node.writeFlashOffset = 0x30000;
    presets::setBufferText(node.readFile, readFile);
    node.readFlashOffset = 0x1FFF4;
    node.readLength = 0;
    node.useWordAddress = false;
    node.beepWhenDone = true;
    node.readAndCheckAfterWrite = true;
    // Stored as full and applied below as FULL, which relies on the lookup ignoring case.
    tool->localPreset.storeNode("full", node);
    // An item with exactly the MCU's name becomes the selected one.
    tool->cbMcu->addItem("MCU-1", 1);
    // A distinct id of 9 lets the check below tell that this item became selected, not just that
    // the box text was set.
    tool->cbMcu->addItem("MCU-9", 9);

    // Counts any click or change reported by the four switches or the MCU box. The test expects
    // none after both applies.
    ReportCounter counter;
    for (auto* button : { tool->tbWord.get(), tool->tbByte.get(), tool->tbBeep.get(), tool->tbAutoCheck.get() })
        button->addListener(&counter);
    tool->cbMcu->addListener(&counter);
    // Stale values the apply must replace: the flash choice with the node's list, and the checksum
    // caption through the new checksum run.
    tool->selectedFlashes = juce::StringArray({ "old" });
    tool->lblCheckSum->setText("before", juce::dontSendNotification);
    TextChanges textChanges;
    for (auto* editor : hexEditors())
        editor->addListener(&textChanges);

    tool->applyPreset("FULL");

    EXPECT_EQ(tool->cbMcu->getText(), "MCU-9");
    EXPECT_EQ(tool->cbMcu->getSelectedId(), 9);
    EXPECT_EQ(tool->selectedFlashes, juce::StringArray({ "A", "B" }));
    EXPECT_EQ(tool->btnSelectFlash->getButtonText(), "A,B");
    EXPECT_EQ(tool->teNcsPage->getText(), "400");
    EXPECT_EQ(tool->teFileOffset->getText(), "10");
    EXPECT_EQ(tool->teWriteLength->getText(), "2000");
    EXPECT_EQ(tool->teWriteFlashOffset->getText(), "30000");
    // 0x1FFF4 shows as 1fff4, and the zero read length shows as 0.
    EXPECT_EQ(tool->teReadFlashOffset->getText(), "1fff4");
    EXPECT_EQ(tool->teReadLength->getText(), "0");
    EXPECT_EQ(tool->fileBrowser1->currentFile, writeFile);
    EXPECT_EQ(tool->fileBrowser1->pathLabel->getText(), writeFile);
    EXPECT_EQ(tool->fileBrowser2->currentFile, readFile);
    EXPECT_EQ(tool->fileBrowser2->pathLabel->getText(), readFile);
    EXPECT_FALSE(tool->tbWord->getToggleState());
    EXPECT_TRUE(tool->tbByte->getToggleState());
    EXPECT_FALSE(tool->wordAddressMode);
    EXPECT_FALSE(tool->jobQueue.communication.useWordAddress);
    EXPECT_TRUE(tool->tbBeep->getToggleState());
    EXPECT_TRUE(tool->tbAutoCheck->getToggleState());
    EXPECT_EQ(tool->ibExecute->getButtonText(), "Write&Verify");
    EXPECT_EQ(tool->btnRead->getButtonText(), "Read&Verify");

    // The write file's field notified the component, which starts the checksum of that file; the
    // read file's field posted nothing (its chooser folder would have followed the file).
    ASSERT_TRUE(testsupport::deliverPosted());
    // The editors' texts were set with a change notification.
    const auto editors = hexEditors();
    // Compared as sets, so the order of announcements does not matter, only that each of the six
    // editors reported a change.
    EXPECT_EQ(textChanges.changed, std::set<juce::TextEditor*>(editors.begin(), editors.end()));
    for (auto* editor : editors)
        editor->removeListener(&textChanges);
    EXPECT_EQ(tool->checksumFilePath, writeFile);
    EXPECT_NE(tool->lblCheckSum->getText(), "before");
    // The write browser's chooser folder followed its file into the temp directory. The read
    // browser's folder stays empty because its setFile posted nothing.
    EXPECT_EQ(tool->fileBrowser1->initialLocation, temp.getDirectory().getFullPathName());
    EXPECT_EQ(tool->fileBrowser2->initialLocation, "");
    // Waits for the thread to end first, then polls the label until its text contains Checksum.
    ASSERT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));
    EXPECT_TRUE(testsupport::pumpUntil([this] { return tool->lblCheckSum->getText().contains("Checksum"); }))
        << tool->lblCheckSum->getText();

    // Back to words: both switches and both flags follow.
    node.useWordAddress = true;
    // An empty write file, so the checksum path announced below is empty too.
    presets::setBufferText(node.writeFile, "");
    tool->localPreset.storeNode("full", node);
    // Applied under the stored spelling this time; the word switch, byte switch, tool flag and
    // link flag all flip together.
    tool->applyPreset("full");
    EXPECT_TRUE(tool->tbWord->getToggleState());
    EXPECT_FALSE(tool->tbByte->getToggleState());
    EXPECT_TRUE(tool->wordAddressMode);
    EXPECT_TRUE(tool->jobQueue.communication.useWordAddress);
    // An empty write file is announced all the same.
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(tool->checksumFilePath, "");

    // Still zero after both applies, although the address switches changed from byte to word in
    // between.
    EXPECT_EQ(counter.reports, 0);
    // The counter lives on the stack, so it is detached from every control before the test ends.
    for (auto* button : { tool->tbWord.get(), tool->tbByte.get(), tool->tbBeep.get(), tool->tbAutoCheck.get() })
        button->removeListener(&counter);
    tool->cbMcu->removeListener(&counter);
}

// savePreset reads each editor as hex, ignoring case and leading zeros, with an empty text giving
// 0. Only the last eight digits are kept, so 123456789 becomes 0x23456789, and FFFFFFFF reads as
// -1. Applying the preset writes the values back as lower-case hex.
TEST_F(PresetControls, SavedControlsComeBackAsHexAndTheWordSwitchNotTheFlagIsSaved)
{
    tool->teNcsPage->setText("400", false);
    tool->teFileOffset->setText("00FF", false);
    tool->teWriteLength->setText("", false);
    tool->teWriteFlashOffset->setText("123456789", false);   // the last eight digits decide
    tool->teReadFlashOffset->setText("FFFFFFFF", false);
    tool->teReadLength->setText("aBc", false);
    tool->cbMcu->setText("M7", juce::dontSendNotification);
    tool->selectedFlashes = juce::StringArray({ "F1" });
    tool->fileBrowser1->setFile("w.bin", false);
    tool->fileBrowser2->setFile("r.bin", false);
    tool->tbBeep->setToggleState(true, juce::dontSendNotification);
    tool->tbAutoCheck->setToggleState(false, juce::dontSendNotification);
    // The switch and the flag disagree on purpose, so the saved useWordAddress shows that
    // savePreset reads the switch.
    tool->tbWord->setToggleState(true, juce::dontSendNotification);
    tool->wordAddressMode = false;

    // The store was empty, so the preset becomes its only entry.
    EXPECT_EQ(tool->savePreset(L"mine"), 0);

    ASSERT_EQ(tool->localPreset.entries.size(), 1u);
    const auto& saved = tool->localPreset.entries[0];
    EXPECT_EQ(saved.name, "mine");
    EXPECT_EQ(presets::bufferText(saved.node.mcuName), "M7");
    EXPECT_EQ(saved.node.flashList, juce::StringArray({ "F1" }));
    EXPECT_EQ(saved.node.flashPage, 0x400);
    EXPECT_EQ(saved.node.writeFileOffset, 0xFF);
    EXPECT_EQ(saved.node.writeLength, 0);
    EXPECT_EQ(saved.node.writeFlashOffset, 0x23456789);
    EXPECT_EQ(saved.node.readFlashOffset, -1);
    EXPECT_EQ(saved.node.readLength, 0xABC);
    EXPECT_EQ(presets::bufferText(saved.node.writeFile), "w.bin");
    EXPECT_EQ(presets::bufferText(saved.node.readFile), "r.bin");
    // spareText has no control and is saved empty.
    EXPECT_EQ(presets::bufferText(saved.node.spareText), "");
    EXPECT_TRUE(saved.node.beepWhenDone);
    EXPECT_TRUE(saved.node.useWordAddress);
    EXPECT_FALSE(saved.node.readAndCheckAfterWrite);

    // Overwrites two editors, so the apply below must restore them from the saved values.
    tool->teFileOffset->setText("1", false);
    tool->teWriteFlashOffset->setText("1", false);
    tool->applyPreset("mine");
    EXPECT_EQ(tool->teFileOffset->getText(), "ff");
    EXPECT_EQ(tool->teWriteFlashOffset->getText(), "23456789");
    EXPECT_EQ(tool->teReadFlashOffset->getText(), "ffffffff");
    EXPECT_EQ(tool->teReadLength->getText(), "abc");
    // Applying the saved true useWordAddress now sets the flag as well, which the save itself did
    // not.
    EXPECT_TRUE(tool->wordAddressMode);
}

// A text one character too long is refused whole: the stored entry keeps page 7 and one log line
// appears. One character less is stored, replacing page 7 with the editor's 1.
TEST_F(PresetControls, ATextTooLongForItsFieldIsRefusedWithALogLineInsteadOfCut)
{
    // One character longer than fits, as the following line shows.
    const auto tooLong = juce::String::repeatedString("m", platform::maxPath);
    const auto fits = juce::String::repeatedString("m", platform::maxPath - 1);
    tool->localPreset.storeNode("kept", nodeWithHex(7));
    const std::pair<const char*, std::function<void(const juce::String&)>> fields[] = {
        { "MCU", [this](const juce::String& text) { tool->cbMcu->setText(text, juce::dontSendNotification); } },
        { "write file", [this](const juce::String& text) { tool->fileBrowser1->setFile(text, false); } },
        { "read file", [this](const juce::String& text) { tool->fileBrowser2->setFile(text, false); } },
    };
    for (const auto& [field, set] : fields)
    {
        SCOPED_TRACE(field);
        // All three texts are reset each pass, so only the field under test is long. The page is
        // set to 1, unlike the stored 7, which shows whether the save went through.
        tool->cbMcu->setText({}, juce::dontSendNotification);
        tool->fileBrowser1->setFile({}, false);
        tool->fileBrowser2->setFile({}, false);
        tool->teNcsPage->setText("1", false);
        set(tooLong);
        const int before = countInLog("the preset was not stored");
        // KEPT matches the entry stored as kept, so a successful save would overwrite it. The call
        // returns 0 whether the save is refused or not.
        EXPECT_EQ(tool->savePreset(L"KEPT"), 0);
        EXPECT_EQ(countInLog("the preset was not stored") - before, 1);
        ASSERT_EQ(tool->localPreset.entries.size(), 1u);
        EXPECT_EQ(tool->localPreset.entries[0].node.flashPage, 7);

        // 259 characters still fit.
        set(fits);
        EXPECT_EQ(tool->savePreset(L"KEPT"), 0);
        EXPECT_EQ(tool->localPreset.entries[0].node.flashPage, 1);
        // Restores 7, so the next field's refused save can again be told apart from a stored one.
        tool->localPreset.entries[0].node.flashPage = 7;
    }
}

// Saving under abc finds ABC by ignoring case and overwrites its settings in place, keeping the
// entry's first spelling and position. The editor text 99 is read as hex, 0x99.
TEST_F(PresetControls, SavingUnderANameInAnotherCaseReplacesTheSettingsAndKeepsTheName)
{
    tool->localPreset.storeNode("ABC", nodeWithHex(1));
    tool->localPreset.storeNode("other", nodeWithHex(2));
    tool->teNcsPage->setText("99", false);

    EXPECT_EQ(tool->savePreset(L"abc"), 0);

    ASSERT_EQ(tool->localPreset.entries.size(), 2u);
    EXPECT_EQ(tool->localPreset.entries[0].name, "ABC");
    EXPECT_EQ(tool->localPreset.entries[0].node.flashPage, 0x99);
    EXPECT_EQ(tool->localPreset.entries[1].node.flashPage, 2);
    // The list holds "ABC": no exact match for "abc".
    EXPECT_EQ(tool->refreshPresetList("abc"), 0);
    EXPECT_EQ(tool->refreshPresetList("ABC"), 0);
    // Sorted by character code, ABC comes before other, so other is at index 1.
    EXPECT_EQ(tool->refreshPresetList("other"), 1);
}

// The names to store, the name to look for, the expected items in order, and the index
// refreshPresetList returns.
struct PresetListCase
{
    std::vector<const char*> stored;
    const char* name;
    std::vector<const char*> items;
    int result;
};

// The box is cleared, then filled with names sorted by character code, so upper case comes first
// and C precedes a. Ids run from 1, nothing is selected, and the result is the exact-case index of
// the name or 0 when it is absent. A result of 0 cannot tell C from missing.
TEST_F(PresetControls, ThePresetListIsSortedByCharacterCodeWithoutTheReservedName)
{
    const PresetListCase cases[] = {
        { { "b", "C", "a" }, "a", { "C", "a", "b" }, 1 },
        { { "b", "C", "a" }, "b", { "C", "a", "b" }, 2 },
        { { "b", "C", "a" }, "C", { "C", "a", "b" }, 0 },
        { { "b", "C", "a" }, "A", { "C", "a", "b" }, 0 },
        { { "b", "C", "a" }, "missing", { "C", "a", "b" }, 0 },
        { { "x", "******AutoSave******", "B" }, "x", { "B", "x" }, 1 },
        { { "x", "******AutoSave******", "B" }, "******AutoSave******", { "B", "x" }, 0 },
        // Only the exact reserved name is left out.
        { { "******autosave******" }, "******autosave******", { "******autosave******" }, 0 },
        { { "******AutoSave******" }, "******AutoSave******", {}, 0 },
        { {}, "a", {}, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String("\"") + c.name + "\" over " + juce::String((int) c.stored.size()) + " names");
        tool->localPreset.entries.clear();
        for (const auto* name : c.stored)
            tool->localPreset.storeNode(name, _PRESET_NODE());
        // Left over from an earlier list: cleared first.
        tool->cbPreset->addItem("stale", 99);
        tool->cbPreset->setSelectedId(99, juce::dontSendNotification);

        EXPECT_EQ(tool->refreshPresetList(c.name), c.result);

        ASSERT_EQ(tool->cbPreset->getNumItems(), (int) c.items.size());
        for (int i = 0; i < (int) c.items.size(); ++i)
        {
            EXPECT_EQ(tool->cbPreset->getItemText(i), c.items[(size_t) i]);
            // Item ids are one more than their zero-based index.
            EXPECT_EQ(tool->cbPreset->getItemId(i), i + 1);
        }
        // Nothing is selected, even when the name was found and its index returned.
        EXPECT_EQ(tool->cbPreset->getSelectedId(), 0);
    }
}

namespace
{
// A driver record with only the MCU and flash names filled in. strncpy copies at most size minus
// one bytes, and the last byte is then set to zero, so a long name is cut and stays terminated.
DriverImageInfo driverInfo(const char* mcu, const char* flash)
{
    DriverImageInfo info(nullptr, 0);
    std::strncpy(info.mcuName, mcu, sizeof(info.mcuName) - 1);
    info.mcuName[sizeof(info.mcuName) - 1] = 0;
    std::strncpy(info.flashName, flash, sizeof(info.flashName) - 1);
    info.flashName[sizeof(info.flashName) - 1] = 0;
    return info;
}
}

// Only records whose MCU name equals the box text exactly count, so m1 is left out. Their flashes
// are sorted by character code (Alpha, Beta, zeta), and every refresh empties the chosen flashes
// and resets the button caption to the prompt.
TEST_F(PresetControls, TheFlashListHoldsTheFlashesOfTheNamedMcuSortedAndEmptiesTheChoice)
{
    // As the tool runs: no driver information, so nothing to list.
    tool->selectedFlashes = juce::StringArray({ "A" });
    tool->btnSelectFlash->setButtonText("A");
    tool->refreshFlashList();
    EXPECT_TRUE(tool->availableFlashes.isEmpty());
    EXPECT_TRUE(tool->selectedFlashes.isEmpty());
    EXPECT_EQ(tool->btnSelectFlash->getButtonText(), "Select flash...");

    // With driver information, only the exact MCU name counts, sorted by character code.
    tool->driverInfos = { driverInfo("M1", "zeta"), driverInfo("M2", "X"), driverInfo("M1", "Beta"),
                          driverInfo("m1", "lower"), driverInfo("M1", "Alpha") };
    tool->cbMcu->setText("M1", juce::dontSendNotification);
    tool->selectedFlashes = juce::StringArray({ "A" });
    tool->refreshFlashList();
    EXPECT_EQ(tool->availableFlashes, juce::StringArray({ "Alpha", "Beta", "zeta" }));
    EXPECT_TRUE(tool->selectedFlashes.isEmpty());
    EXPECT_EQ(tool->btnSelectFlash->getButtonText(), "Select flash...");
}

// An empty choice shows the prompt. Otherwise the names are joined by bare commas, and spaces
// inside a name are kept, so A B and C give A B,C.
TEST_F(PresetControls, TheFlashButtonShowsTheChosenNamesJoinedByCommas)
{
    const std::pair<juce::StringArray, const char*> cases[] = {
        { {}, "Select flash..." },
        { { "S29GL256" }, "S29GL256" },
        { { "A", "B" }, "A,B" },
        { { "A B", "C" }, "A B,C" },
    };
    for (const auto& [names, caption] : cases)
    {
        tool->selectedFlashes = names;
        tool->updateFlashSelectionLabel();
        EXPECT_EQ(tool->btnSelectFlash->getButtonText(), caption);
    }
}

// Add stores the current controls under the name field's text and selects that name in the list
// without a change notification. Delete removes the selected preset; with nothing selected it
// removes nothing, but the list is still rebuilt.
TEST_F(PresetControls, AddStoresAndSelectsWithoutApplyingAndDeleteRemovesTheSelectedPreset)
{
    ReportCounter counter;
    tool->cbPreset->addListener(&counter);

    // An empty name is refused with a log line.
    tool->btnAdd->triggerClick();
    // Delivers what the click posted before the log is checked.
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(countInLog("Preset name can not be empty.\n"), 1);
    EXPECT_TRUE(tool->localPreset.entries.empty());

    tool->localPreset.storeNode("b", nodeWithHex(0xB));
    tool->teNcsPage->setText("1a", false);
    tool->tePresetName->setText("a", false);
    tool->btnAdd->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    ASSERT_EQ(tool->localPreset.entries.size(), 2u);
    EXPECT_EQ(tool->localPreset.findEntry("a")->node.flashPage, 0x1A);
    EXPECT_EQ(tool->cbPreset->getNumItems(), 2);
    EXPECT_EQ(tool->cbPreset->getText(), "a");
    // a sorts before b, so the new entry is the first item, with id 1.
    EXPECT_EQ(tool->cbPreset->getSelectedId(), 1);
    // The preset box reported no change, so Add stored and selected the preset without applying
    // it.
    EXPECT_EQ(counter.reports, 0);

    // Delete with nothing selected removes nothing, and refreshes the list.
    tool->cbPreset->setSelectedId(0, juce::dontSendNotification);
    tool->btnDelete->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(tool->localPreset.entries.size(), 2u);
    EXPECT_EQ(tool->cbPreset->getNumItems(), 2);

    // Delete of the selected "b".
    tool->cbPreset->setSelectedId(2, juce::dontSendNotification);
    tool->btnDelete->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    ASSERT_EQ(tool->localPreset.entries.size(), 1u);
    EXPECT_EQ(tool->localPreset.entries[0].name, "a");
    EXPECT_EQ(tool->cbPreset->getNumItems(), 1);
    EXPECT_EQ(tool->cbPreset->getItemText(0), "a");
    EXPECT_EQ(counter.reports, 0);

    // Choosing a preset in the list applies it and puts its name in the name field.
    tool->cbPreset->removeListener(&counter);
    tool->teNcsPage->setText("0", false);
    tool->tePresetName->setText("", false);
    // This time the box notifies synchronously, so choosing a applies it at once: the page returns
    // as 1a and the name field takes the preset's name.
    tool->cbPreset->setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(tool->teNcsPage->getText(), "1a");
    EXPECT_EQ(tool->tePresetName->getText(), "a");
}
