// Presets to and from the controls of the advanced panel, the preset list, the flash lists and
// the captions that follow them.
#include "ui/MainComponent.h"

namespace
{
// Lowercase with no prefix or padding: 255 gives "ff" and 0 gives "0".
juce::String hexText(int32_t value)
{
    // A negative value shows the eight digits of its 32-bit two's complement.
    return juce::String::formatted("%x", (unsigned int) value);
}
}

int32_t MainComponent::hexValue(const juce::TextEditor& editor)
{
    // Reads the text as hexadecimal, so "ff" gives 255 and "ffffffff" gives -1, matching what
    // hexText writes.
    return editor.getText().getHexValue32();
}

void MainComponent::applyPreset(const juce::String& name)
{
    if (auto* entry = localPreset.findEntry(name))
    {
        const auto& node = entry->node;
        cbMcu->setText(presets::bufferText(node.mcuName), juce::dontSendNotification);
        // refreshFlashList clears selectedFlashes, so the preset's list must be assigned after it,
        // never before.
        refreshFlashList();
        selectedFlashes = node.flashList;
        teNcsPage->setText(hexText(node.flashPage), true);
        fileBrowser1->setFile(presets::bufferText(node.writeFile), true);
        teFileOffset->setText(hexText(node.writeFileOffset), true);
        teWriteLength->setText(hexText(node.writeLength), true);
        teWriteFlashOffset->setText(hexText(node.writeFlashOffset), true);
        fileBrowser2->setFile(presets::bufferText(node.readFile), false);
        teReadFlashOffset->setText(hexText(node.readFlashOffset), true);
        teReadLength->setText(hexText(node.readLength), true);
        // Both toggles are set without notifications, so the word mode is passed to
        // wordAddressMode and jobQueue directly.
        tbWord->setToggleState(node.useWordAddress, juce::dontSendNotification);
        tbByte->setToggleState(! node.useWordAddress, juce::dontSendNotification);
        wordAddressMode = node.useWordAddress;
        jobQueue.setUseWordAddress(node.useWordAddress);
        tbBeep->setToggleState(node.beepWhenDone, juce::dontSendNotification);
        tbAutoCheck->setToggleState(node.readAndCheckAfterWrite, juce::dontSendNotification);
    }
    else if (name != autoSavePresetName)
    {
        logWriter.print("Something error... Can't load preset.\n");
    }

    // The captions are refreshed on both paths, including when nothing was loaded.
    updateFlashSelectionLabel();
    updateModeCaptions();
}

int MainComponent::savePreset(const wchar_t* name)
{
    _PRESET_NODE node;
    node.flashList = selectedFlashes;
    // Each offset and length is read as hexadecimal, the form applyPreset writes.
    node.flashPage = hexValue(*teNcsPage);
    node.writeFileOffset = hexValue(*teFileOffset);
    node.writeLength = hexValue(*teWriteLength);
    node.writeFlashOffset = hexValue(*teWriteFlashOffset);
    node.readFlashOffset = hexValue(*teReadFlashOffset);
    node.readLength = hexValue(*teReadLength);
    node.beepWhenDone = tbBeep->getToggleState();
    node.useWordAddress = tbWord->getToggleState();
    node.readAndCheckAfterWrite = tbAutoCheck->getToggleState();

    // A text that does not fit its 260-character field would be stored cut or empty: the preset
    // is not stored at all instead.
    const bool fits = presets::setBufferText(node.mcuName, cbMcu->getText())
                      && presets::setBufferText(node.writeFile, fileBrowser1->currentFile)
                      && presets::setBufferText(node.readFile, fileBrowser2->currentFile);
    if (! fits)
    {
        logWriter.print("A text is too long (260 characters or more); the preset was not stored.\n");
        return 0;
    }

    // The node is stored under the name converted from the wide string.
    localPreset.storeNode(platform::toString(name), node);
    return 0;
}

int MainComponent::refreshPresetList(const juce::String& name)
{
    auto names = localPreset.getNames();
    cbPreset->clear(juce::dontSendNotification);
    // The auto-save preset is never offered in the list.
    names.removeString(autoSavePresetName);
    // Case-sensitive sort, since sort's argument says whether case is ignored.
    names.sort(false);

    if (names.isEmpty())
        return 0;

    cbPreset->addItemList(names, 1);
    // The combo's item IDs start at 1, but this returns the zero-based index of name, or 0 when
    // name is absent (indexOf gives -1).
    return juce::jmax(0, names.indexOf(name));
}

void MainComponent::refreshFlashList()
{
    const auto mcu = cbMcu->getText();
    availableFlashes.clear();
    // An exact match on the MCU text. A flash named by several driver entries is added once for
    // each.
    for (const auto& info : driverInfos)
        if (info.getMcuName() == mcu)
            availableFlashes.add(info.getFlashName());
    availableFlashes.sort(false);

    // The old selection may name flashes that are not in the new list, so it is cleared.
    selectedFlashes.clear();
    updateFlashSelectionLabel();
}

void MainComponent::updateFlashSelectionLabel()
{
    btnSelectFlash->setButtonText(selectedFlashes.isEmpty() ? juce::String("Select flash...")
                                                            : selectedFlashes.joinIntoString(","));
}

void MainComponent::updateModeCaptions()
{
    const bool verify = tbAutoCheck->getToggleState();
    // Both captions follow the auto-check toggle.
    ibExecute->setButtonText(verify ? "Write&Verify" : "UPDATE");
    btnRead->setButtonText(verify ? "Read&Verify" : "Read");
}

void MainComponent::applyCommandLinePreset(const juce::String& name)
{
    // Command-line names go through the same path, including the silent case for the auto-save
    // name.
    applyPreset(name);
}
