#include "update/InterruptedUpdate.h"

#include "devicelink/DeviceFrame.h"
#include "update/RegionBackup.h"
#include "update/RomFile.h"

#include <algorithm>

namespace
{
// Every block of the region is erased or equals one of the blocks of the given data, wherever it
// lies there.
bool onlyBlocksOf(const uint8_t* region, size_t regionSize, const uint8_t* backup, size_t backupSize,
                  const uint8_t* image, size_t imageSize)
{
    constexpr size_t block = DeviceFrame::blockSize;
    auto isBlockOf = [](const uint8_t* got, const uint8_t* data, size_t dataSize) {
        for (size_t at = 0; data != nullptr && at + block <= dataSize; at += block)
            if (std::equal(got, got + block, data + at))
                return true;
        return false;
    };
    for (size_t at = 0; at < regionSize; at += block)
    {
        const uint8_t* got = region + at;
        const size_t length = std::min(block, regionSize - at);
        if (std::all_of(got, got + length, [](uint8_t b) { return b == 0xFF; }))
            continue;
        if (length < block || (! isBlockOf(got, backup, backupSize) && ! isBlockOf(got, image, imageSize)))
            return false;
    }
    return true;
}
}

bool regionLeftByInterruptedUpdate(const uint8_t* region, size_t regionSize, const uint8_t* backup, size_t backupSize,
                                   const uint8_t* image, size_t imageSize)
{
    if (region == nullptr)
        return false;
    if (backup == nullptr || backupSize != regionSize)
    {
        backup = nullptr;
        backupSize = 0;
    }
    // Both programmings start at the region's start and leave erased flash after them, so a
    // region erased throughout passes either rule.
    if (backup != nullptr && holdsCutProgrammingOf(region, regionSize, backup, backupSize))
        return true;
    if (holdsCutProgrammingOf(region, regionSize, image, imageSize))
        return true;
    // A device that acknowledged a block without programming it shifts the rest of that
    // programming by a block; the update then fails its compare and leaves its lock. The region
    // is still made of the backup's or the image's blocks alone, and erased flash.
    return onlyBlocksOf(region, regionSize, backup, backupSize, image, imageSize);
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
