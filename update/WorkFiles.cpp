#include "update/WorkFiles.h"

#include "update/DeviceIdentity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace workfiles
{
juce::String directory(juce::String& problem)
{
    const auto work = platform::workDirectory();
    problem = work.problem;
    return work.path;
}

juce::String directory()
{
    juce::String ignored;
    return directory(ignored);
}

juce::String directoryThatFits(juce::String& problem)
{
    const juce::String base = directory(problem);
    if (base.isEmpty())
        return {};
    const auto longest = pathIn(base, longestName());
    if (longest.length() < platform::maxPath)
        return base;
    problem = "The path of the work directory is too long for its files: " + juce::String(longest.length())
              + " characters with the longest file name, and the tool takes at most "
              + juce::String(platform::maxPath - 1) + ".\n" + longest;
    return {};
}

juce::String path(const wchar_t* fileName, juce::String& problem)
{
    const juce::String base = directory(problem);
    return base.isEmpty() ? juce::String() : pathIn(base, fileName);
}

juce::String pathIn(const juce::String& base, const wchar_t* fileName)
{
    // The root directory already ends with the separator.
    juce::String result = base;
    if (! result.endsWithChar((juce::juce_wchar) platform::pathSeparator))
        result += juce::String::charToString((juce::juce_wchar) platform::pathSeparator);
    return result + platform::toString(fileName);
}

juce::String path(const wchar_t* fileName)
{
    juce::String ignored;
    return path(fileName, ignored);
}

namespace
{
// Both blocks, then the branch; the previous version's record ends after the blocks.
constexpr size_t blocksSize = 2 * (size_t) deviceIdLength;
constexpr size_t recordSize = blocksSize + 1;

bool knownBranch(uint8_t value)
{
    return value == (uint8_t) RecordedBranch::smallFile || value == (uint8_t) RecordedBranch::largeFile;
}

// The record; false when there is no record of either size, or its branch is none of ours.
bool readRecord(const wchar_t* recordPath, KeptIdentity& kept)
{
    FILE* file = nullptr;
    if (recordPath == nullptr || platform::wfopen_s(&file, recordPath, L"rb") != 0 || file == nullptr)
        return false;
    uint8_t bytes[recordSize] = {};
    const int64_t length = platform::fileLength(file);
    const bool whole = (length == (int64_t) blocksSize || length == (int64_t) recordSize)
                       && std::fread(bytes, 1, (size_t) length, file) == (size_t) length;
    std::fclose(file);
    if (! whole || (length == (int64_t) recordSize && ! knownBranch(bytes[blocksSize])))
        return false;
    std::memcpy(kept.blockA, bytes, (size_t) deviceIdLength);
    std::memcpy(kept.blockB, bytes + deviceIdLength, (size_t) deviceIdLength);
    kept.branch = length == (int64_t) recordSize ? (RecordedBranch) bytes[blocksSize] : RecordedBranch::unknown;
    return true;
}
}

bool readKeptIdentity(KeptIdentity& kept)
{
    const juce::String recordPath = path(identityFile);
    return recordPath.isNotEmpty() && readRecord(recordPath.toWideCharPointer(), kept);
}

bool readKeptIdentity(uint8_t (&blockA)[deviceIdLength], uint8_t (&blockB)[deviceIdLength])
{
    KeptIdentity kept;
    if (! readKeptIdentity(kept))
        return false;
    std::memcpy(blockA, kept.blockA, (size_t) deviceIdLength);
    std::memcpy(blockB, kept.blockB, (size_t) deviceIdLength);
    return true;
}

bool keepIdentity(const wchar_t* recordPath, const uint8_t (&blockA)[deviceIdLength],
                  const uint8_t (&blockB)[deviceIdLength], RecordedBranch branch, platform::FileProblem& problem)
{
    uint8_t wanted[recordSize];
    std::memcpy(wanted, blockA, (size_t) deviceIdLength);
    std::memcpy(wanted + deviceIdLength, blockB, (size_t) deviceIdLength);
    wanted[blocksSize] = (uint8_t) branch;

    // A record that already says this is left alone: rewriting it would put the only copy of an
    // erased device's identity at risk of a power cut in the middle. So is the previous version's
    // record of these blocks: without a branch it says what the update keeping it does (a small
    // file's beside the lock, a large file's once no lock is left).
    KeptIdentity present;
    if (readRecord(recordPath, present) && (present.branch == branch || present.branch == RecordedBranch::unknown)
        && std::memcmp(present.blockA, blockA, (size_t) deviceIdLength) == 0
        && std::memcmp(present.blockB, blockB, (size_t) deviceIdLength) == 0)
        return true;

    FILE* file = nullptr;
    if (recordPath == nullptr || platform::wfopen_s(&file, recordPath, L"wb") != 0 || file == nullptr)
    {
        problem = platform::lastFileProblem();
        return false;
    }
    // On the disk before the update erases anything.
    errno = 0;
    const bool written = std::fwrite(wanted, 1, recordSize, file) == recordSize && platform::flushToDisk(file, recordPath);
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed)
        return true;
    problem = platform::fileProblem(platform::toString(recordPath), writeError != 0 ? writeError : (errno != 0 ? errno : EIO));
    return false;
}

bool deleteKeptIdentity()
{
    const juce::String recordPath = path(identityFile);
    if (recordPath.isEmpty())
        return true;
    // A link of its name goes, never what it names; another program's brief hold is waited out.
    return platform::deleteFile(recordPath.toWideCharPointer()) == 0;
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

int64_t usableLength(const juce::String& path, juce::String& problem)
{
    problem = {};
    FILE* file = nullptr;
    if (const int error = platform::wfopen_s(&file, path.toWideCharPointer(), L"rb"); error != 0)
    {
        // A folder of the name has always counted as no file.
        if (error != ENOENT && error != EISDIR)
            problem = platform::describe("The work file cannot be used:", platform::lastFileProblem());
        return -1;
    }
    const int64_t length = platform::fileLength(file);
    std::fclose(file);
    return length;
}
}

void deleteTempWorkFiles()
{
    for (const wchar_t* name :
         { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile, workfiles::newBackupFile })
    {
        const juce::String fullPath = workfiles::path(name);
        if (fullPath.isEmpty())
            return;

        // Once the converted file is gone, nothing accepted is left to update with: the next
        // UPDATE needs a file chosen again.
        const bool existed = platform::pathExists(fullPath.toWideCharPointer());
        if (platform::deleteFile(fullPath.toWideCharPointer()) == 0 && existed && name == workfiles::romFile)
            romAccepted = romCheckPending = false;
    }
}
