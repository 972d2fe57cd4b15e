#include "update/WorkFiles.h"

#include "update/DeviceIdentity.h"

#include <cstdio>
#include <cstring>

namespace workfiles
{
juce::String temporaryDirectory()
{
    wchar_t buffer[2048];
    buffer[0] = 0;
    if (platform::getTempPath(2048, buffer) == 0)
        return {};

    // A juce::File drops the trailing separator and collapses doubled ones.
    const juce::String text = platform::toString(buffer);
    if (! juce::File::isAbsolutePath(text))
        return {};
    return juce::File(text).getFullPathName();
}

juce::String path(const wchar_t* fileName)
{
    const juce::String directory = temporaryDirectory();
    if (directory.isEmpty())
        return {};

    // The root directory already ends with the separator.
    juce::String result = directory;
    if (! result.endsWithChar((juce::juce_wchar) platform::pathSeparator))
        result += juce::String::charToString((juce::juce_wchar) platform::pathSeparator);
    return result + platform::toString(fileName);
}

namespace
{
constexpr size_t recordSize = 2 * (size_t) deviceIdLength;

// The record's bytes; false when there is no record of exactly its size.
bool readRecord(const wchar_t* recordPath, uint8_t (&bytes)[recordSize])
{
    FILE* file = nullptr;
    if (recordPath == nullptr || platform::wfopen_s(&file, recordPath, L"rb") != 0 || file == nullptr)
        return false;
    const bool whole = platform::fileLength(file) == (int64_t) recordSize
                       && std::fread(bytes, 1, recordSize, file) == recordSize;
    std::fclose(file);
    return whole;
}
}

bool readKeptIdentity(uint8_t (&blockA)[deviceIdLength], uint8_t (&blockB)[deviceIdLength])
{
    const juce::String recordPath = path(identityFile);
    uint8_t bytes[recordSize];
    if (recordPath.isEmpty() || ! readRecord(recordPath.toWideCharPointer(), bytes))
        return false;
    std::memcpy(blockA, bytes, (size_t) deviceIdLength);
    std::memcpy(blockB, bytes + deviceIdLength, (size_t) deviceIdLength);
    return true;
}

bool keepIdentity(const wchar_t* recordPath, const uint8_t (&blockA)[deviceIdLength],
                  const uint8_t (&blockB)[deviceIdLength])
{
    uint8_t wanted[recordSize];
    std::memcpy(wanted, blockA, (size_t) deviceIdLength);
    std::memcpy(wanted + deviceIdLength, blockB, (size_t) deviceIdLength);

    // A record that already says this is left alone: rewriting it would put the only copy of an
    // erased device's identity at risk of a power cut in the middle.
    uint8_t present[recordSize];
    if (readRecord(recordPath, present) && std::memcmp(present, wanted, recordSize) == 0)
        return true;

    FILE* file = nullptr;
    if (recordPath == nullptr || platform::wfopen_s(&file, recordPath, L"wb") != 0 || file == nullptr)
        return false;
    // On the disk before the update erases anything.
    const bool written = std::fwrite(wanted, 1, recordSize, file) == recordSize && platform::flushToDisk(file, recordPath);
    return std::fclose(file) == 0 && written;
}

bool deleteKeptIdentity()
{
    const juce::String recordPath = path(identityFile);
    if (recordPath.isEmpty())
        return true;
    const juce::File record(recordPath);
    return ! record.exists() || record.deleteFile();
}

bool path(const wchar_t* fileName, wchar_t* dest, std::size_t destSize)
{
    const juce::String full = path(fileName);
    if (full.isEmpty())
    {
        if (dest != nullptr && destSize > 0)
            dest[0] = 0;
        return false;
    }
    return platform::wcscpy_s(dest, destSize, full.toWideCharPointer()) == 0;
}
}

void deleteTempWorkFiles()
{
    for (const wchar_t* name : { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile })
    {
        const juce::String fullPath = workfiles::path(name);
        if (fullPath.isEmpty())
            return;

        const juce::File file(fullPath);
        // Once the converted file is gone, nothing accepted is left to update with: the next
        // UPDATE needs a file chosen again.
        if (file.exists() && file.deleteFile() && name == workfiles::romFile)
            romAccepted = romCheckPending = false;
    }
}
