// The main component's answer to its buttons and combo boxes, above all the UPDATE sequence: the
// fixed list of flash jobs that "Execute" queues after a confirmation, with the lock file and the
// backup that make an interrupted update of a small firmware file repairable.
#include "ui/MainComponent.h"

#include "ui/AlertDialog.h"
#include "update/DeviceIdentity.h"
#include "update/InterruptedUpdate.h"
#include "update/WorkFiles.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{
// Files of at most this size leave the flash region at 0x40000 to the device; the update saves
// it first and writes it back.
constexpr int smallFileLimit = 0x40000;
constexpr int regionOffset = 0x40000;
constexpr int regionLength = 0x20000;
constexpr int zeroImageOffset = 0xF000;

// One part of the update file that the sequence erases and then programs at the same offset in
// the flash (length 0: to the file's end), with the windows of the two jobs.
struct FilePart
{
    int offset;
    int length;
    float eraseFrom;
    float programFrom;
    float programTo;
};

constexpr FilePart smallFileParts[] = {
    { 0x20000, 0x20000, 30.0f, 37.0f, 46.0f },
    { 0, 0x20000, 46.0f, 55.0f, 64.0f },
};

constexpr FilePart largeFileParts[] = {
    { 0x60000, 0, 4.5f, 26.0f, 50.0f },
    { 0x20000, 0x20000, 50.0f, 52.0f, 54.0f },
    { 0, 0x20000, 54.0f, 56.0f, 58.0f },
    { regionOffset, regionLength, 58.0f, 60.0f, 62.0f },
};

template <size_t count>
bool everyPartHoldsBytes(const FilePart (&parts)[count], int64_t fileSize, bool wordAddress)
{
    // As the link counts them: a part starts at its offset, doubled in word mode, and an erase or
    // a programming of a part the file does not reach stops the sequence half-way.
    const int64_t unit = wordAddress ? 2 : 1;
    return std::all_of(std::begin(parts), std::end(parts),
                       [&](const FilePart& part) { return fileSize > (int64_t) part.offset * unit; });
}
}

void MainComponent::buttonClicked(juce::Button* button)
{
    if (button == dbConnectStatus.get())
        reconnect();
    else if (button == tbUserMode.get())
        juce::ignoreUnused(tbUserMode->getToggleState());
    else if (button == tbBeep.get() || button == btnRead.get())
        return; // the beep switch is read when a beep is due
    else if (button == tbWord.get() || button == tbByte.get())
    {
        wordAddressMode = button == tbWord.get();
        jobQueue.setUseWordAddress(wordAddressMode);
    }
    else if (button == btnAdd.get())
        addPreset();
    else if (button == btnDelete.get())
        deletePreset();
    else if (button == tbAutoCheck.get())
        updateModeCaptions();
    else if (button == btnSelectFlash.get() || button == btnInfo.get())
        return;
    else if (button == ibExecute.get())
        runUpdateSequence();
    else if (button == ibFile.get())
        selectRomFile();
}

void MainComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box == cbPreset.get())
    {
        applyPreset(cbPreset->getText());
        tePresetName->setText(cbPreset->getText(), true);
    }
    else if (box == cbMcu.get())
    {
        refreshFlashList();
    }
}

void MainComponent::reconnect()
{
    setControlsEnabled(false, 1);
    deviceConnected = false;
    // The device found next may be another unit.
    forgetDeviceIdentity();
    // The link's own restart, under its lock: the input thread writes what it resets.
    jobQueue.restartScan();
}

void MainComponent::addPreset()
{
    const auto name = tePresetName->getText();
    if (name.isEmpty())
    {
        logWriter.print("Preset name can not be empty.\n");
        return;
    }
    if (savePreset(name.toWideCharPointer()) < 0)
        return;
    // Selected without notification, so the preset is not applied again.
    cbPreset->setSelectedItemIndex(refreshPresetList(name), juce::dontSendNotification);
}

void MainComponent::deletePreset()
{
    if (cbPreset->getSelectedId() >= 1)
        localPreset.removeEntry(cbPreset->getText());
    refreshPresetList({});
}

int MainComponent::showDialog(uint8_t mode, const juce::String& message, const juce::String& title)
{
    alertDialog_Update dialog;
    dialog.setMode(mode);
    dialog.setMessage(message);
    return juce::DialogWindow::showModalDialog(title, &dialog, this, juce::Colour(0xFFF0FFFF), true, false, false);
}

bool MainComponent::updateMayStart()
{
    // The detection, the identity reads or an UPDATE own the link until they end.
    if (sequenceRunning())
        return false;

    // The work directory as every use checks it: the user's own, and this copy's.
    juce::String problem;
    if (workfiles::directory(problem).isEmpty())
    {
        showInformation(problem);
        return false;
    }

    // Only the accepted conversion, as it was accepted: a work file deleted since (by a finished
    // sequence) or replaced would be programmed in its place. It is looked at as the jobs will
    // open it, so that none of them finds it refused after the device's region was erased.
    const auto workLength = romAccepted ? workfiles::usableLength(platform::toString(romFilePath), problem) : -1;
    if (problem.isNotEmpty())
        showInformation(problem);
    if (! romAccepted || workLength != (int64_t) romFileSize)
    {
        romAccepted = false;
        ibExecute->setEnabled(false);
        lblStatus->setText("Update failed.", juce::dontSendNotification);
        return false;
    }

    // Only to the device the file was checked against: the blocks are read anew whenever the
    // device is looked for again, and the file is compared with them once more.
    if (! identityMatches())
    {
        showRefusal();
        return false;
    }

    // A part of the file that the sequence would find empty stops it after it has rewritten the
    // device's own region: such a file is refused before the device is touched.
    const bool wordAddress = jobQueue.communication.useWordAddress;
    const bool partsFilled = romFileSize <= smallFileLimit
                                 ? everyPartHoldsBytes(smallFileParts, romFileSize, wordAddress)
                                 : everyPartHoldsBytes(largeFileParts, romFileSize, wordAddress);
    if (! partsFilled)
    {
        lblStatus->setText("The size of the update file is not correct.", juce::dontSendNotification);
        return false;
    }
    return true;
}

void MainComponent::refuseUnusableBackup(int64_t backupLength)
{
    // The status keeps its words; the dialog says which of the two files is not as it must be.
    juce::String why = "is missing";
    if (backupLength >= 0)
    {
        const auto size = backupLength;
        why = size < regionLength ? "is cut short: " + juce::String(size) + " of " + juce::String(regionLength) + " bytes"
                                  : "holds " + juce::String(size) + " bytes instead of " + juce::String(regionLength);
    }
    const juce::String message = "The backup \"" + platform::toString(workfiles::backupFile)
                                 + "\" of the interrupted update " + why
                                 + ". The device's own data cannot be written back.";
    logWriter.printWide(L"%ls\n", message.toWideCharPointer());
    showInformation(message);
}

void MainComponent::refuseLeftovers(const char* status, const juce::String& message)
{
    // Nothing has run: the controls, the file and the leftovers stay as they are.
    lblStatus->setText(status, juce::dontSendNotification);
    logWriter.printWide(L"%ls\n", message.toWideCharPointer());
    showInformation(message);
}

void MainComponent::runUpdateSequence()
{
    if (! updateMayStart())
        return;
    if (showDialog(MODE_QUESTION, "Are you sure to update? \nDo not shut power off \nwhile updating.", "Confirmation")
        == 0)
        return;
    // The question's modal loop went on handling messages: a sequence may have started meanwhile,
    // or the device been looked for again.
    if (sequenceRunning() || ! romAccepted)
        return;

    // The lock and the backup as the jobs will open them: one that the rules refuse (a link, a
    // special file, another user's) is named before anything runs, rather than found by a job
    // after the region was erased.
    juce::String problem;
    const auto directory = workfiles::directory(problem);
    const auto lockPath = workfiles::pathIn(directory, workfiles::lockFile);
    const auto readBackPath = workfiles::pathIn(directory, workfiles::readBackFile);
    const auto backupPath = workfiles::pathIn(directory, workfiles::backupFile);
    const auto newBackupPath = workfiles::pathIn(directory, workfiles::newBackupFile);
    const bool lockPresent = problem.isEmpty() && workfiles::usableLength(lockPath, problem) >= 0;
    const auto backupLength = problem.isEmpty() ? workfiles::usableLength(backupPath, problem) : (int64_t) -1;
    if (problem.isNotEmpty())
    {
        showInformation(problem);
        return;
    }

    // What an interrupted update left belongs to the device it interrupted: another device's
    // update would write that device's backup into its own region, or delete the lock and replace
    // the record that device still needs. The identity is looked at here; the region, read from
    // the device, by the first jobs.
    const bool smallFile = romFileSize <= smallFileLimit;
    workfiles::KeptIdentity kept;
    const bool recordPresent = workfiles::readKeptIdentity(kept);
    const bool recordIsThisDevices = recordPresent && identityBelongsTo(deviceIdBlockA, deviceIdBlockB, kept);
    const bool largeInterrupted =
        recordPresent && interruptedBranch(kept, lockPresent) == workfiles::RecordedBranch::largeFile;
    if (recordPresent && ! recordIsThisDevices && (lockPresent || (smallFile && largeInterrupted)))
    {
        refuseLeftovers(otherDeviceStatus, otherDeviceMessage(directory));
        return;
    }
    // An interrupted large file may have left part of itself in the region, which a small file
    // would save and write back as the device's own data.
    if (smallFile && largeInterrupted)
    {
        refuseLeftovers(largeUpdateInterruptedStatus, largeUpdateInterruptedMessage(directory));
        return;
    }

    logWriter.clear();
    jobQueue.clear();
    lblStatus->setText("Updating....", juce::dontSendNotification);
    ibFile->setEnabled(false);

    const auto* lock = lockPath.toWideCharPointer();
    const auto* readBack = readBackPath.toWideCharPointer();
    const auto* backup = backupPath.toWideCharPointer();
    const auto* newBackup = newBackupPath.toWideCharPointer();
    const auto* rom = romFilePath;

    auto sendWorkDriver = [this](float from, float to) {
        jobQueue.addSendDriverJob(workDriverImage, workDriverSize, "Work", from, to);
    };
    auto sendSpecialDriver = [this](float from, float to) {
        jobQueue.addSendDriverJob(specialDriverImage.data, (int) specialDriverImage.size, "Sepcial", from, to);
    };

    sendWorkDriver(0.0f, 100.0f);

    auto eraseAndProgram = [this, rom](const FilePart& part) {
        jobQueue.addEraseForFileJob(rom, 0, part.offset, part.offset, part.length, part.eraseFrom, part.programFrom);
        jobQueue.addProgramFileJob(rom, 0, part.offset, part.offset, part.length, part.programFrom, part.programTo);
    };

    // The identity the file was held to, kept with the update's branch from the start of every
    // update until it completed: an update erases the identity bytes before it writes them again,
    // and a device left so must still refuse another model's file. Beside a lock the record is
    // that update's, and its blocks stay as they are.
    const auto identityPath = workfiles::pathIn(directory, workfiles::identityFile);
    auto keepIdentity = [&](workfiles::RecordedBranch branch) {
        auto held = identityToHoldTo();
        if (lockPresent && recordPresent)
        {
            std::memcpy(held.blockA, kept.blockA, sizeof(held.blockA));
            std::memcpy(held.blockB, kept.blockB, sizeof(held.blockB));
        }
        jobQueue.addKeepIdentityJob(identityPath.toWideCharPointer(), held.blockA, held.blockB, (uint8_t) branch);
    };
    // Before anything is erased: the device's region must hold what the interrupted update in the
    // work directory leaves there. A read that a late answer shifted holds none of that, so it
    // can only refuse, never let another device through.
    auto checkLeftovers = [&](float from, float to) {
        jobQueue.addReadToFileJob(readBack, 0, regionOffset, regionLength, from, to);
        jobQueue.addCheckLeftoversJob(readBack, backup, deviceImage64K.data, (int) deviceImage64K.size);
    };

    if (smallFile)
    {
        // Only a whole backup can stand for the region: a short one (a read that a power cut
        // ended before it reached the disk) would be written back as the device's own content.
        const bool backupWhole = backupLength == regionLength;
        if (lockPresent && ! backupWhole)
        {
            lblStatus->setText("Found an error can't be fixed in the last update.", juce::dontSendNotification);
            refuseUnusableBackup(backupLength);
            return;
        }

        if (lockPresent)
        {
            checkLeftovers(0.0f, 7.0f);
            keepIdentity(workfiles::RecordedBranch::smallFile);
        }
        else
        {
            // A new backup of the region the update rewrites, read a second time and compared
            // whole, since read answers carry no address: an answer later than the link's wait
            // for quiet shifts every later block, and a shifted backup would be written back as
            // the device's own data. The backup must not be what an update interrupted elsewhere
            // left in the region (its lock and backup are in another work directory). It is read
            // under another name and takes the old backup's place only then: that one may be a
            // device's only copy of its data. The lock that says the backup is needed comes last.
            keepIdentity(workfiles::RecordedBranch::smallFile);
            jobQueue.addReadToFileJob(newBackup, 0, regionOffset, regionLength, 0.0f, 3.5f);
            jobQueue.addReadToFileJob(readBack, 0, regionOffset, regionLength, 3.5f, 7.0f);
            jobQueue.addCompareJob(newBackup, 0, readBack, regionLength);
            jobQueue.addCheckBackupJob(newBackup, deviceImage64K.data, (int) deviceImage64K.size);
            jobQueue.addPutBackupInPlaceJob(newBackup, backup);
            jobQueue.addLockFileJob(lock, 0);
        }

        sendWorkDriver(7.0f, 9.0f);
        jobQueue.addEraseRegionJob(9.0f, 18.0f);
        jobQueue.addProgramMemoryJob(deviceImage64K.data, regionOffset, (int) deviceImage64K.size, 18.0f, 25.0f);
        sendSpecialDriver(25.0f, 27.0f);
        jobQueue.addSaveIoJob();
        sendWorkDriver(27.0f, 29.0f);
        jobQueue.addProgramMemoryJob(zeroImage4K.data, zeroImageOffset, (int) zeroImage4K.size, 29.0f, 30.0f);
        for (const auto& part : smallFileParts)
            eraseAndProgram(part);
        jobQueue.addEraseForFileJob(backup, 0, 0, regionOffset, regionLength, 64.0f, 73.0f);
        jobQueue.addProgramFileJob(backup, 0, 0, regionOffset, regionLength, 73.0f, 82.0f);
        jobQueue.addReadToFileJob(readBack, 0, 0, romFileSize, 82.0f, 91.0f);
        jobQueue.addCompareJob(rom, 0, readBack);
        sendWorkDriver(91.0f, 93.0f);
        jobQueue.addReadToFileJob(readBack, 0, regionOffset, regionLength, 93.0f, 100.0f);
        // Whole: a backup cut short after the lock trusted it was written back only in part.
        jobQueue.addCompareJob(backup, 0, readBack, regionLength);
        // The lock goes last, once the region read back equals the backup: a write-back that
        // did not take leaves it, and the next UPDATE writes the same backup back again.
        jobQueue.addLockFileJob(lock, 1);
    }
    else
    {
        // The file itself supplies the region. A leftover lock guards the backup of an
        // interrupted small update until this update begins to rewrite the region; from then on
        // the record says a large file was interrupted, and only a large file repairs the device.
        if (lockPresent)
            checkLeftovers(0.0f, 2.0f);
        keepIdentity(workfiles::RecordedBranch::largeFile);
        if (lockPresent)
            jobQueue.addLockFileJob(lock, 1);
        jobQueue.addEraseRegionJob(0.0f, 2.0f);
        jobQueue.addProgramMemoryJob(deviceImage64K.data, regionOffset, (int) deviceImage64K.size, 2.0f, 4.0f);
        sendSpecialDriver(4.0f, 4.0f);
        jobQueue.addSaveIoJob();
        sendWorkDriver(4.0f, 4.0f);
        jobQueue.addProgramMemoryJob(zeroImage4K.data, zeroImageOffset, (int) zeroImage4K.size, 4.0f, 4.5f);
        for (const auto& part : largeFileParts)
            eraseAndProgram(part);
        jobQueue.addReadToFileJob(readBack, 0, 0, romFileSize, 62.0f, 99.0f);
        jobQueue.addCompareJob(rom, 0, readBack);
    }

    jobQueue.runNext();
    setUpdateInProgress(true);
    progressBar->setVisible(true);
    setControlsEnabled(false, 1);
    juce::Desktop::setScreenSaverEnabled(false);
}

void MainComponent::setUpdateInProgress(bool running)
{
    if (running == updateInProgress)
        return;
    updateInProgress = running;
    // The system asks before it ends the session (log-off, shut-down, the restart after a system
    // update); during an UPDATE the tool refuses (systemRequestedQuit), and this is what the user
    // is shown as the reason. A device left in the middle of its update may have no firmware.
    auto* peer = getPeer();
    platform::setSessionEndBlockReason(peer != nullptr ? peer->getNativeHandle() : nullptr,
                                       running ? "Updating the device: do not switch off" : juce::String());
}
