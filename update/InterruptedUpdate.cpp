#include "update/InterruptedUpdate.h"

#include "update/RegionBackup.h"
#include "update/RomFile.h"

bool regionLeftByInterruptedUpdate(const uint8_t* region, size_t regionSize, const uint8_t* backup, size_t backupSize,
                                   const uint8_t* image, size_t imageSize)
{
    // Both programmings start at the region's start and leave erased flash after them, so a
    // region erased throughout passes either rule.
    if (backup != nullptr && backupSize == regionSize && holdsCutProgrammingOf(region, regionSize, backup, backupSize))
        return true;
    return holdsCutProgrammingOf(region, regionSize, image, imageSize);
}

bool identityBelongsTo(const uint8_t (&blockA)[deviceIdLength], const uint8_t (&blockB)[deviceIdLength],
                       const workfiles::KeptIdentity& record)
{
    return onTheWayTo(blockA, record.blockA, (size_t) deviceIdLength)
           && onTheWayTo(blockB, record.blockB, (size_t) identityLengthB);
}

workfiles::RecordedBranch interruptedBranch(const workfiles::KeptIdentity& record, bool lockPresent)
{
    if (record.branch != workfiles::RecordedBranch::unknown)
        return record.branch;
    return lockPresent ? workfiles::RecordedBranch::smallFile : workfiles::RecordedBranch::largeFile;
}

const char* const otherDeviceStatus = "Another device's update was interrupted here.";
const char* const largeUpdateInterruptedStatus = "The last update (a large file) was interrupted.";

juce::String otherDeviceMessage(const juce::String& workDirectory)
{
    // Each path on a line of its own: the dialog breaks a long path only there.
    juce::String files;
    for (const wchar_t* name : { workfiles::lockFile, workfiles::backupFile, workfiles::identityFile })
    {
        const auto path = workfiles::pathIn(workDirectory, name);
        if (platform::pathExists(path.toWideCharPointer()))
            files << "\n" << path;
    }
    return "The work directory holds an interrupted update of another device. Repair that device first: connect "
           "it and update it again. Its files are:"
           + files + "\nNothing was erased.";
}

juce::String largeUpdateInterruptedMessage(const juce::String& workDirectory)
{
    return "The last update of this device, with a file over 256 KB, was interrupted, as its record says:\n"
           + workfiles::pathIn(workDirectory, workfiles::identityFile)
           + "\nA file over 256 KB repairs the device; a small file cannot. Nothing was erased.";
}
