// What the main component does with the messages of the device link, the job queue and the file
// fields: the connection images and texts, the flash detection, the identity reads, the progress
// bar, and the end of every job sequence.
#include "ui/MainComponent.h"

#include "update/DeviceIdentity.h"
#include "update/FirmwareId.h"
#include "update/InterruptedUpdate.h"
#include "update/RomFile.h"
#include "update/WorkFiles.h"

#include <memory>

namespace
{
// Connection pictures by state: normal and mouse-over (and disabled while searching).
constexpr int imageHighSpeed = 0;
constexpr int imageHighSpeedOver = 1;
constexpr int imageFullSpeed = 2;
constexpr int imageFullSpeedOver = 3;
constexpr int imageNotFound = 6;
constexpr int imageNotFoundOver = 7;
constexpr int imageSearching = 8;
constexpr int noImage = -1;

// The ends of the flash detection without a flash, in the words of the discovery's other ends.
const char* const flashNotRecognised = "Flash not recognised. Quit this tool and try again.";
const char* const flashDetectionFailed = "Flash detection failed. Quit this tool and try again.";
const char* const deviceDisconnected = "Device disconnected. Quit this tool and try again.";

// The flash page (of 0x20000 bytes) that starts with the second identity block.
constexpr int identityPageB = (int) (identityOffsetB / 0x20000);
static_assert(identityOffsetB % 0x20000 == 0, "the second identity block starts a page");

juce::String wideName(const char* name)
{
    wchar_t wide[FlashJob::nameSize + 1] = {};
    platform::narrowToWide(name, wide, FlashJob::nameSize + 1);
    return platform::toString(wide);
}

void fillBlock(uint8_t (&block)[deviceIdLength], const FirmwareIdRecord& record)
{
    for (int i = 0; i < deviceIdLength; ++i)
        block[i] = (uint8_t) (record.text[i] & 0xFF);
}
}

void MainComponent::handleMessage(const juce::Message& message)
{
    const auto* custom = dynamic_cast<const CCustomMessage*>(&message);
    if (custom == nullptr)
        return;

    switch (custom->code)
    {
        case MSG_SCAN_STARTED:
            setConnectionImages(imageSearching, noImage, imageSearching);
            break;

        case MSG_DEVICE_FOUND:
            if (custom->param1 != 0)
                setConnectionImages(imageFullSpeed, imageFullSpeedOver, noImage);
            else
                setConnectionImages(imageHighSpeed, imageHighSpeedOver, noImage);
            deviceConnected = true;
            logWriter.print("Device Connected! Test MCU/Flash type.\n");
            // Found anew, it may be another unit: its own blocks are read after the detection.
            forgetDeviceIdentity();

            // One driver download and one flash test per catalogue entry, until a flash answers.
            jobQueue.clear();
            for (const auto& entry : driverCatalogue)
            {
                jobQueue.addSendDriverJob(entry.image, entry.size, entry.flashName, 0.0f, 100.0f);
                jobQueue.addTestFlashJob(entry.mcuName, entry.flashName, entry.image, entry.size);
            }
            jobQueue.runNext();
            detectingFlash = true;
            break;

        case MSG_DEVICE_NOT_FOUND:
            setConnectionImages(imageNotFound, imageNotFoundOver, noImage);
            forgetDeviceIdentity();
            btnRead->setEnabled(false);
            dbConnectStatus->setEnabled(true);
            tbUserMode->setEnabled(true);
            beepFailure(tbBeep->getToggleState());
            lblStatus->setText("Device not found. Quit this tool and try again.", juce::dontSendNotification);
            break;

        case MSG_MULTIPLE_DEVICES:
            // The link connects neither unit, and the scan ends: this text stays, and nothing
            // turns Execute on until a scan finds exactly one device.
            deviceConnected = false;
            forgetDeviceIdentity();
            lblStatus->setText("Multiple devices found. Quit this tool and try again.", juce::dontSendNotification);
            beepFailure(tbBeep->getToggleState());
            break;

        case MSG_OPERATION_STATE:
            // Only the controls: every failure that ends an operation also sends MSG_JOB_FINISHED,
            // which ends the sequence.
            if (custom->param1 == 0)
                setControlsEnabled(false, 0);
            else
                setControlsEnabled(true, custom->param2);
            break;

        case MSG_PROGRESS:
            onProgress(custom->param1, custom->param2, custom->param3);
            break;

        case MSG_SCAN_STATE:
            dbConnectStatus->setEnabled(custom->param1 != 0);
            tbUserMode->setEnabled(custom->param1 != 0);
            break;

        case MSG_JOB_FINISHED:
            onJobFinished(custom->param1, custom->param2);
            break;

        case MSG_FILE1_CHOSEN:
            setChecksumFilePath(fileBrowser1->currentFile);
            fileBrowser1->setEnabled(false);
            ibExecute->setEnabled(false);
            lblCheckSum->setText("Updating...", juce::dontSendNotification);
            lblMd5->setText("Updating...", juce::dontSendNotification);
            // Reset before the thread starts, so that it never overwrites the thread's first values.
            progressValue = 0.0;
            startThread();
            progressBar->setVisible(true);
            updateBrowseLocation(*fileBrowser1);
            break;

        case MSG_FILE2_CHOSEN:
            updateBrowseLocation(*fileBrowser2);
            break;

        case MSG_FLASH_TOGGLED:
        {
            const std::unique_ptr<juce::String> name(static_cast<juce::String*>(custom->payload));
            if (name == nullptr)
                break;
            if (custom->param1 == 1)
            {
                if (! selectedFlashes.contains(*name))
                {
                    selectedFlashes.add(*name);
                    updateFlashSelectionLabel();
                }
            }
            else
            {
                selectedFlashes.removeString(*name);
                updateFlashSelectionLabel();
            }
            break;
        }

        case MSG_REGION_OPERATION:
            onRegionOperation(custom->param1, custom->param3);
            break;

        case MSG_FIRMWARE_ID_READ:
            onFirmwareIdRead(*custom);
            break;

        default:
            break;
    }
}

void MainComponent::setChecksumFilePath(const juce::String& path)
{
    const juce::ScopedLock choosing(checksumPathLock);
    checksumFilePath = path;
}

void MainComponent::onProgress(int phase, int done, int total)
{
    if (phase == PROGRESS_DONE)
        return;

    if (phase == PROGRESS_WINDOW)
    {
        progressWindowLow = done / 1000.0;
        progressWindowHigh = total / 1000.0;
        return;
    }

    progressBar->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xFFC0C0C0));
    progressBar->setTextToDisplay("Updating...");
    // Nothing to count (an empty range): the window is done.
    if (total == 0)
        progressValue = progressWindowHigh;
    else
        progressValue = ((progressWindowHigh - progressWindowLow) * done) / total + progressWindowLow;
}

void MainComponent::onJobFinished(int failed, int reason)
{
    const FlashJob* current = jobQueue.getCurrentJob();
    const bool testOfDetection = detectingFlash && current != nullptr && current->type == JOB_TEST_FLASH;

    if (failed == 0)
    {
        if (testOfDetection)
        {
            // This catalogue entry's flash answered: its driver is the one of the update.
            detectingFlash = false;
            logWriter.setColour(0xFF0000FF);
            logWriter.printWide(L"Select MCU: %ls, flash: %ls\n", wideName(current->mcuName).toWideCharPointer(),
                                wideName(current->flashName).toWideCharPointer());
            workDriverImage = current->image;
            workDriverSize = current->imageSize;
            startVersionCheck();
            return;
        }

        if (jobQueue.runNext() == 0)
            return;

        // The device holds its identity again: the record of it has done its work.
        if (updateInProgress && ! workfiles::deleteKeptIdentity())
            logWriter.print("Can't delete the record of the device's identity.\n");
        setUpdateInProgress(false);
        progressBar->setVisible(false);
        setControlsEnabled(true, 1);
        juce::Desktop::setScreenSaverEnabled(true);
        lblStatus->setText("Update completed successfully.", juce::dontSendNotification);
        ibExecute->setEnabled(false);
        deleteTempWorkFiles();
        return;
    }

    if (testOfDetection)
    {
        // A flash that does not answer is not a failure of the detection while candidates remain.
        if (jobQueue.nextIsSendDriver())
        {
            jobQueue.runNext();
        }
        else
        {
            detectingFlash = false;
            jobQueue.clear();
            // The status says it, as the other ends of the discovery do; the failure tone comes
            // with the controls. A test the device never answered tells nothing of its flash: the
            // device went away, as a silent driver download of the detection says.
            lblStatus->setText(reason == JOB_FAIL_NO_ANSWER ? deviceDisconnected : flashNotRecognised,
                               juce::dontSendNotification);
            setControlsEnabled(true, 0);
            logWriter.setBold(true);
            logWriter.setColour(0xFFFF0000);
            logWriter.printWide(L"Please select correct flash model.\n");
            logWriter.setBold(false);
            logWriter.setColour(0xFF000000);
            juce::Desktop::setScreenSaverEnabled(true);
        }
        setUpdateInProgress(false);
        progressBar->setVisible(false);
        return;
    }

    const bool detectionEnded = detectingFlash;
    detectingFlash = false;
    // A failed identity read ends the reads: no identity record follows.
    idReadState = 0;
    jobQueue.clear();
    juce::Desktop::setScreenSaverEnabled(true);

    const char* text = nullptr;
    switch (reason)
    {
        case JOB_FAIL_CREATE_FILE: text = "Can't create file to save data."; break;
        case JOB_FAIL_COMPARE: text = "The data read from flash is not correct."; break;
        case JOB_FAIL_CREATE_LOCK: text = "Can't create lock file!"; break;
        case JOB_FAIL_DELETE_LOCK: text = "Can't delete lock file!"; break;
        case JOB_FAIL_NO_ANSWER: text = deviceDisconnected; break;
        case JOB_FAIL_KEEPS_SENDING: text = "The device does not stop sending. Reconnect it and try again."; break;
        case JOB_FAIL_REGION_INTERRUPTED:
            text = "The device's own data is not in this work directory.";
            showInformationLater("An interrupted update left the tool's own program where the device keeps its data, "
                                 "and the device's data is not in this account's work directory. Repair the device "
                                 "where that update was interrupted, with the \"qvd_update.lock\" and "
                                 "\"qvd_backup.tmp\" there, or update it again with the file over 256 KB it was "
                                 "interrupted with. Nothing was erased.");
            break;
        case JOB_FAIL_OTHER_DEVICE:
            text = otherDeviceStatus;
            showInformationLater(otherDeviceMessage(workfiles::directory()));
            break;
        case JOB_FAIL_IDENTITY_RECORD: text = "Can't write the device's identity record."; break;
        default:
            // The reason has no text of its own (the log says why): an update must not go on
            // showing "Updating...." after it stopped, nor the start-up text stay after a driver
            // download of the detection failed (the device's status 2, or it stopped the
            // transfer). That failure came with the failure tone and the controls.
            if (updateInProgress)
                text = "Update failed.";
            else if (detectionEnded)
                text = flashDetectionFailed;
            break;
    }
    if (text != nullptr)
        lblStatus->setText(text, juce::dontSendNotification);

    // A file that failed the job (held by another program past the retries, refused by the
    // rules, a full disk) is named with the system's reason: the status line has room only for
    // the job's own text.
    const auto fileProblem = jobQueue.takeFileProblem();
    if (fileProblem.isNotEmpty())
    {
        logWriter.write((fileProblem + "\n").toWideCharPointer());
        showInformationLater(fileProblem);
    }

    const bool updateEnded = updateInProgress;
    setUpdateInProgress(false);
    progressBar->setVisible(false);

    // Some failures come without MSG_OPERATION_STATE (a device silent outside a read, a failed
    // compare, a lock file that cannot be made): the UPDATE took the controls, so they come back
    // here, with the failure tone, instead of leaving the tool without a way to retry. Those
    // that came with it found the UPDATE still running and left "Execute" off.
    if (updateEnded && ! btnAdd->isEnabled())
        setControlsEnabled(true, 0);
    else if (updateEnded)
        switchExecute(true);
}

void MainComponent::onFirmwareIdRead(const CCustomMessage& message)
{
    const std::unique_ptr<FirmwareIdRecord> record(static_cast<FirmwareIdRecord*>(message.payload));
    if (record == nullptr)
        return;

    if (record->textAt(0).equalsIgnoreCase("error"))
    {
        lblStatus->setText("Someting error when getting version from device.", juce::dontSendNotification);
        logWriter.print("Someting error when getting version from device.\n");
        // The reads stop here: no identity record is expected any more.
        idReadState = 0;
        return;
    }

    if (idReadState == 1)
    {
        fillBlock(deviceIdBlockA, *record);
        // The queue's index already stands at its end: runNext starts the read appended now.
        idReadState = queueIdentityRead(identityPageB, 0) ? 2 : 0;
    }
    else if (idReadState == 2)
    {
        fillBlock(deviceIdBlockB, *record);
        idReadState = 0;
        deviceIdValid = true;
        lblStatus->setText("Device connected.", juce::dontSendNotification);
        // A file chosen meanwhile, or accepted before the device was looked for again, is decided
        // now against this device's blocks, and may then be updated.
        if (romCheckPending)
        {
            romCheckPending = false;
            if (! identityMatches())
                showRefusalLater();
        }
        switchExecute(true);
    }

    switch (checkUpdateFile())
    {
        case 0:
            logWriter.print("Ready to program");
            lblStatus->setText("Device connected.", juce::dontSendNotification);
            break;
        case 1:
            logWriter.print("The update file is modified!\n");
            lblStatus->setText("The update file is modified!", juce::dontSendNotification);
            break;
        case 2:
            lblStatus->setText("The size of the update file is not correct.", juce::dontSendNotification);
            break;
        default:
            break;
    }
}

void MainComponent::onRegionOperation(int start, int end)
{
    const int page = hexValue(*teNcsPage);
    const auto file = fileBrowser1->currentFile;
    const auto* path = file.toWideCharPointer();

    jobQueue.clear();
    if (start < end)
    {
        int offset = start;
        int length = end - start;
        // In word mode the operations double what they are given.
        if (wordAddressMode)
        {
            offset /= 2;
            length /= 2;
        }
        jobQueue.addEraseForFileJob(path, page, offset, offset, length, 0.0f, 100.0f);
        if (offset != 0)
            jobQueue.addEraseForFileJob(path, page, 0, 0, offset, 0.0f, 100.0f);
        jobQueue.addProgramFileJob(path, page, offset, offset, length, 0.0f, 100.0f);
        if (offset != 0)
            jobQueue.addProgramFileJob(path, page, 0, 0, offset, 0.0f, 100.0f);
    }
    else
    {
        jobQueue.addEraseForFileJob(path, page, hexValue(*teFileOffset), hexValue(*teWriteFlashOffset),
                                    hexValue(*teWriteLength), 0.0f, 100.0f);
        jobQueue.addProgramFileJob(path, page, hexValue(*teFileOffset), hexValue(*teWriteFlashOffset),
                                   hexValue(*teWriteLength), 0.0f, 100.0f);
    }

    if (tbAutoCheck->getToggleState())
    {
        const auto readBack = fileBrowser2->currentFile;
        jobQueue.addReadToFileJob(readBack.toWideCharPointer(), page, hexValue(*teReadFlashOffset),
                                  hexValue(*teReadLength), 0.0f, 100.0f);
        jobQueue.addCompareJob(path, hexValue(*teFileOffset), readBack.toWideCharPointer());
    }

    jobQueue.runNext();
}
