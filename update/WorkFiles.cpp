#include "update/WorkFiles.h"

#include "update/DeviceIdentity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

bool writeDurably(const wchar_t* path, const uint8_t* bytes, size_t size, platform::FileProblem& problem)
{
    FILE* file = nullptr;
    if (path == nullptr || platform::wfopen_s(&file, path, L"wb") != 0 || file == nullptr)
    {
        problem = platform::lastFileProblem();
        return false;
    }
    errno = 0;
    bool written = (size == 0 || std::fwrite(bytes, 1, size, file) == size) && platform::flushToDisk(file, path);
    int error = errno;
    if (std::fclose(file) != 0 && written)
    {
        written = false;
        error = errno;
    }
    if (! written)
    {
        problem = platform::fileProblem(platform::toString(path), error != 0 ? error : EIO);
        platform::deleteFile(path);
    }
    return written;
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

    // On the disk before the update erases anything.
    return writeDurably(recordPath, wanted, recordSize, problem);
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

namespace
{
enum class Leftover
{
    none,    // nothing there, or a folder (as a work file's name has always counted)
    usable,  // a file the work files' rules take
    refused  // something the rules refuse; `refusal` says what and why
};

Leftover lookAt(const juce::String& path, platform::FileProblem& refusal)
{
    FILE* file = nullptr;
    const int error = platform::wfopen_s(&file, path.toWideCharPointer(), L"rb");
    if (error == 0)
    {
        std::fclose(file);
        return Leftover::usable;
    }
    if (error == ENOENT || error == EISDIR)
        return Leftover::none;
    refusal = platform::lastFileProblem();
    return Leftover::refused;
}

const char* const cannotMove = "The files of an interrupted update cannot be moved into the work directory:";

// A work file of the earlier tool's written into the work directory.
bool moveDurably(const juce::String& path, const uint8_t* bytes, int size, juce::String& problem)
{
    platform::FileProblem failed;
    if (writeDurably(path.toWideCharPointer(), bytes, (size_t) size, failed))
        return true;
    problem = platform::describe(cannotMove, failed);
    return false;
}
}

EarlierFiles takeOverEarlierFiles(const juce::String& directory)
{
    EarlierFiles found;
    found.temporaryDirectory = platform::temporaryDirectory();
    if (directory.isEmpty() || found.temporaryDirectory.isEmpty()
        || juce::File(found.temporaryDirectory) == juce::File(directory))
        return found;

    const auto earlierLock = pathIn(found.temporaryDirectory, lockFile);
    const auto earlierBackup = pathIn(found.temporaryDirectory, backupFile);
    platform::FileProblem lockRefusal;
    platform::FileProblem backupRefusal;
    const auto lock = lookAt(earlierLock, lockRefusal);
    if (lock == Leftover::none)
        return found;
    const auto backup = lookAt(earlierBackup, backupRefusal);
    if (lock == Leftover::refused)
        found.refused.push_back(lockRefusal);
    if (backup == Leftover::refused)
        found.refused.push_back(backupRefusal);
    // Another user's lock, or a link in its place, says nothing of this user's device.
    if (lock == Leftover::refused)
        return found;

    // The bytes the rules let through, read whole from what was opened under them.
    std::unique_ptr<uint8_t[]> lockBytes;
    std::unique_ptr<uint8_t[]> backupBytes;
    int lockSize = 0;
    int backupSize = 0;
    platform::FileProblem unreadable;
    if (! platform::readWholeFile(earlierLock.toWideCharPointer(), lockBytes, lockSize, unreadable)
        || (backup == Leftover::usable
            && ! platform::readWholeFile(earlierBackup.toWideCharPointer(), backupBytes, backupSize, unreadable)))
    {
        found.problem = platform::describe(cannotMove, unreadable);
        return found;
    }

    const auto workLock = pathIn(directory, lockFile);
    const auto workBackup = pathIn(directory, backupFile);
    if (backup == Leftover::usable)
    {
        if (! moveDurably(workBackup, backupBytes.get(), backupSize, found.problem))
            return found;
    }
    else if (platform::deleteFile(workBackup.toWideCharPointer()) != 0)
    {
        found.problem = platform::describe(cannotMove, platform::lastFileProblem());
        return found;
    }
    if (! moveDurably(workLock, lockBytes.get(), lockSize, found.problem))
        return found;

    // The lock there goes first: a backup left alone there is never looked at again, a lock left
    // there would be taken again once this directory's lock is gone.
    if (platform::deleteFile(earlierLock.toWideCharPointer()) != 0)
    {
        found.problem = platform::describe(cannotMove, platform::lastFileProblem());
        platform::deleteFile(workLock.toWideCharPointer());
        return found;
    }
    found.lockMoved = true;
    found.backupMoved = backup == Leftover::usable;
    if (found.backupMoved)
        platform::deleteFile(earlierBackup.toWideCharPointer());
    return found;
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
