// The firmware file: the identity reads that follow the flash detection, the user's choice of a
// file, its conversion into the work file, and the checks against the device and the file rules.
#include "ui/MainComponent.h"

#include "platform/FileChooser.h"
#include "ui/AlertDialog.h"
#include "update/DeviceIdentity.h"
#include "update/FirmwareId.h"
#include "update/RomFile.h"
#include "update/WorkFiles.h"

#include <cstring>

namespace
{
// The descriptor of the update file's product name is looked for at this base + 0x192.
constexpr int updateFileIdBase = 0x1FFEE;

bool fitsPathBuffer(const juce::String& path)
{
    return path.isNotEmpty() && path.length() < platform::maxPath;
}

// The size of the flash a driver drives, from its sector map; 0 when it has none.
int64_t flashSizeOf(const uint8_t* driver, int size)
{
    int64_t total = 0;
    for (const auto& group : readSectorMap(driver, size))
        total += (int64_t) group.sectorSizeKB * 1024 * group.sectorCount;
    return total;
}
}

bool MainComponent::queueIdentityRead(int page, int offset)
{
    juce::String problem;
    const auto directory = workfiles::directoryThatFits(problem);
    if (directory.isEmpty())
    {
        // No identity without a work file to read it into: the reads end here, the status line
        // says so instead of the connection's, and the user is told why once this message has
        // been handled.
        logWriter.write((problem + "\n").toWideCharPointer());
        lblStatus->setText("The work directory cannot be used.", juce::dontSendNotification);
        showInformationLater(problem);
        return false;
    }
    const auto path = workfiles::pathIn(directory, workfiles::versionFile);
    jobQueue.addReadToFileJob(path.toWideCharPointer(), page, offset, deviceIdLength, 0.0f, 100.0f);
    jobQueue.addReadFirmwareIdJob(path.toWideCharPointer());
    jobQueue.runNext();
    return true;
}

void MainComponent::startVersionCheck()
{
    jobQueue.clear();
    idReadState = queueIdentityRead(0, (int) identityOffsetA) ? 1 : 0;
    logWriter.printWide(L"Check file version and flash version.\n");
    ibFile->setEnabled(true);
}

void MainComponent::selectRomFile()
{
    const auto chosen = platform::chooseFile({ "Select...", juce::File(), "*.bin;*.rom",
                                               juce::FileBrowserComponent::openMode
                                                   | juce::FileBrowserComponent::canSelectFiles });
    if (chosen == juce::File())
        return;

    // Refused with the message that names the cause; "not supported" is kept for a file that was
    // read and found wanting.
    auto reject = [this](const juce::String& message) {
        refuseRomFile();
        romCheckPending = false;
        if (message.isEmpty())
        {
            refusalMessage = fileNotSupported;
            showRefusal();
            return;
        }
        logWriter.write((message + "\n").toWideCharPointer());
        showInformation(message);
    };

    const auto chosenPath = chosen.getFullPathName();
    lblRomFileName->setText(chosen.getFileName(), juce::dontSendNotification);

    // No path is ever cut: one that does not fit the tool's path buffers is refused whole.
    if (! fitsPathBuffer(chosenPath))
    {
        reject("The path of the selected file is too long: it has " + juce::String(chosenPath.length())
               + " characters, and the tool takes at most " + juce::String(platform::maxPath - 1) + ".\n"
               + chosenPath);
        return;
    }
    // The work directory must hold every work file, not only this one: the update writes the
    // others later.
    juce::String problem;
    const auto workDirectory = workfiles::directoryThatFits(problem);
    if (workDirectory.isEmpty())
    {
        reject(problem);
        return;
    }
    const auto workPath = workfiles::pathIn(workDirectory, workfiles::romFile);
    // A file whose size does not fit an int is refused before anything is converted.
    if (chosen.getSize() > largestRomFileSize)
    {
        reject({});
        return;
    }

    // A conversion cut short (a full disk, a work file that cannot be rewritten, a file that
    // shrinks while it is read) would leave an image the device must never receive.
    const auto conversion = convertRomFile(chosen, juce::File(workPath));
    if (! conversion.complete)
    {
        switch (conversion.failure)
        {
            case RomConversion::Failure::chosenFile:
                reject(platform::describe("The selected file cannot be read:", conversion.problem));
                break;
            case RomConversion::Failure::workFile:
                logWriter.print("Can't write the work file.\n");
                reject(platform::describe(conversion.problem.full ? "The work directory is full:"
                                                                  : "The work directory cannot be written:",
                                          conversion.problem));
                break;
            case RomConversion::Failure::none:
                logWriter.print("Can't write the work file.\n");
                reject({});
                break;
        }
        return;
    }

    // Every reader of the update file sees the converted file, never the chosen one.
    platform::wcscpy_s(selectedRomPath, platform::maxPath, workPath.toWideCharPointer());
    platform::wcscpy_s(romFilePath, platform::maxPath, selectedRomPath);

    romFileSize = (int) juce::jmin((int64_t) juce::File(workPath).getSize(), largestRomFileSize);

    // Blocks that are not the connected device's (still being read, or of a device looked for
    // again since) decide nothing: zeros would pass a file whose identity bytes are zeros. The
    // check runs when the device's blocks have been read.
    if (! deviceIdValid)
    {
        romAccepted = false;
        romCheckPending = true;
        ibExecute->setEnabled(false);
        lblRomCheckResult->setText({}, juce::dontSendNotification);
        return;
    }

    romCheckPending = false;
    if (! identityMatches())
    {
        showRefusal();
        return;
    }

    checkUpdateFile();
    // Chosen while the detection or the identity reads run, it comes on when they end.
    if (! sequenceRunning())
        ibExecute->setEnabled(true);
}

bool MainComponent::identityMatches()
{
    refusalMessage = fileNotSupported;
    const auto held = identityToHoldTo();
    const auto verdict = checkIdentity(juce::File(platform::toString(romFilePath)), held.blockA, held.blockB);
    romFileSize = (int) juce::jmin((int64_t) verdict.fileSize, largestRomFileSize);
    if (held.fromRecord)
        logWriter.print("The device's identity bytes are erased or only partly written: the file was compared with "
                        "those kept when the interrupted update began.\n");
    if (verdict.erasedBlockSkipped)
        logWriter.print("The device's identity bytes are erased; they were not compared.\n");

    if (! deviceIdValid || ! verdict.passed)
    {
        refuseRomFile();
        return false;
    }

    // The update programs the file from the flash's start: what lies beyond the flash's end would
    // be refused by the device only after the region and the flash had been erased.
    const int64_t flashSize = flashSizeOf(workDriverImage, workDriverSize);
    if (flashSize > 0 && verdict.fileSize > flashSize)
    {
        refusalMessage = "The selected file (" + juce::String(verdict.fileSize) + " bytes) is larger than the "
                         "device's flash (" + juce::String(flashSize) + " bytes).";
        logWriter.print("The file is larger than the flash.\n");
        refuseRomFile();
        return false;
    }

    romAccepted = true;
    lblRomCheckResult->setColour(juce::Label::textColourId, juce::Colour(0xFF008000));
    lblRomCheckResult->setText("The ROM is correct.", juce::dontSendNotification);
    return true;
}

void MainComponent::refuseRomFile()
{
    lblRomCheckResult->setColour(juce::Label::textColourId, juce::Colour(0xFFFF0000));
    lblRomCheckResult->setText("The ROM is err.", juce::dontSendNotification);
    ibExecute->setEnabled(false);
    romAccepted = false;
}

void MainComponent::showRefusal()
{
    showInformation(refusalMessage);
}

void MainComponent::showRefusalLater()
{
    showInformationLater(refusalMessage);
}

void MainComponent::showInformation(const juce::String& message)
{
    showDialog(MODE_INFORMATION, message, "Message");
}

void MainComponent::showInformationLater(const juce::String& message)
{
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<MainComponent>(this), message] {
        if (safe != nullptr)
            safe->showInformation(message);
    });
}

void MainComponent::forgetDeviceIdentity()
{
    std::memset(deviceIdBlockA, 0, sizeof(deviceIdBlockA));
    std::memset(deviceIdBlockB, 0, sizeof(deviceIdBlockB));
    deviceIdValid = false;
    if (romAccepted)
    {
        romAccepted = false;
        romCheckPending = true;
    }
    ibExecute->setEnabled(false);
}

int MainComponent::checkUpdateFile()
{
    if (! romAccepted)
        return noVerdict;

    platform::wcscpy_s(romFilePath, platform::maxPath, selectedRomPath);
    const auto record = readFirmwareId(romFilePath, updateFileIdBase);
    fileProductName = record->textAt(FirmwareIdRecord::productNameStart);

    const auto version = record->textAt(0);
    logWriter.printWide(L"File version:");
    logWriter.setColour(0xFFFF0000);
    logWriter.printWide(L"%ls\n", version.toWideCharPointer());
    logWriter.setColour(0xFF000000);
    lblFileVersionValue->setText(version, juce::dontSendNotification);

    const juce::File updateFile(platform::toString(romFilePath));
    const auto size = updateFile.getSize();
    romFileSize = (int) juce::jmin((int64_t) size, largestRomFileSize);

    switch (checkUpdateFileRules(updateFile, size))
    {
        case UpdateFileRule::tooSmall:
            logWriter.print("File too small!\n");
            return 2;
        case UpdateFileRule::notMultiple:
            logWriter.print("File length must be an integer multiple of 256k!\n");
            return 2;
        case UpdateFileRule::accepted:
            return 0;
        case UpdateFileRule::signatureWrong:
            break;
    }
    return 1;
}
