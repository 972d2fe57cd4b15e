#pragma once
// The work files of the update, all in the work directory (platform::workDirectory): a folder of
// the user's own that outlives a reboot and the system's cleaners, checked at every use and
// locked by the running copy. Every work file is opened through platform::wfopen_s, whose rules
// (no link followed, only a regular file of the user's own, created anew when written) hold for
// all of them.

#include "platform/Platform.h"
#include "update/DeviceIdentity.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace workfiles
{
// The converted firmware image that the update programs and verifies.
constexpr const wchar_t* romFile = L"tmpwrite.bin";
// Present while the flash region at 0x40000 may differ from the device's own content.
constexpr const wchar_t* lockFile = L"qvd_update.lock";
// The 128 KiB region at 0x40000 as read before an update rewrote it; never deleted.
constexpr const wchar_t* backupFile = L"qvd_backup.tmp";
// A new backup as it is read: it takes the backup's place only once it passed its checks, since
// the backup it replaces may be a device's only copy of its data.
constexpr const wchar_t* newBackupFile = L"qvd_backup.new";
// Flash contents read back for verification.
constexpr const wchar_t* readBackFile = L"qvd_tmp_read.tmp";
// The device's 12 identity bytes.
constexpr const wchar_t* versionFile = L"qvd_read_version.bin";
// The device's two identity blocks as they stood when an update began, and which branch the
// update took; kept beside the lock until that update completed, so that a device whose identity
// bytes it erased is still checked against its own.
constexpr const wchar_t* identityFile = L"qvd_identity.bin";

// Every work file's name: a new work file's name goes here too. The path of each is stored in the
// tool's fixed path buffers, so the work directory is measured against the longest.
constexpr const wchar_t* allNames[] = { romFile,     lockFile,    backupFile, newBackupFile,
                                        readBackFile, versionFile, identityFile };

constexpr int lengthOf(const wchar_t* name)
{
    int length = 0;
    while (name[length] != 0)
        ++length;
    return length;
}

constexpr const wchar_t* longestName()
{
    const wchar_t* longest = allNames[0];
    for (const wchar_t* name : allNames)
        if (lengthOf(name) > lengthOf(longest))
            longest = name;
    return longest;
}

// The branch of the update that kept the identity record. After an interrupted large file the
// region at 0x40000 may hold part of that file, which a small file would save as the device's own
// data; only a large file repairs such a device.
enum class RecordedBranch : uint8_t
{
    unknown = 0, // a record of the tool's previous version: both blocks, no branch
    smallFile = 1,
    largeFile = 2
};

struct KeptIdentity
{
    uint8_t blockA[deviceIdLength] = {};
    uint8_t blockB[deviceIdLength] = {};
    RecordedBranch branch = RecordedBranch::unknown;
};

// The work directory without a trailing separator, checked now; empty when it cannot be used,
// and then `problem` says why, naming the directory.
juce::String directory(juce::String& problem);
juce::String directory();

// The same, and refused as well when the path of its longest work file does not fit the path
// buffers (platform::maxPath, the terminator included): a path is refused, never cut, and no work
// file may fail half-way through an update for its length.
juce::String directoryThatFits(juce::String& problem);

// The full path of a work file: the work directory, the separator, the name. Never cut; empty
// (with `problem` saying why) when the directory cannot be used.
juce::String path(const wchar_t* fileName, juce::String& problem);
juce::String path(const wchar_t* fileName);

// The full path of a work file in a work directory that was checked already (directory()).
juce::String pathIn(const juce::String& directory, const wchar_t* fileName);

// The identity record: both blocks (and the branch, when the record says it), when the record
// exists and is whole.
bool readKeptIdentity(KeptIdentity& kept);
bool readKeptIdentity(uint8_t (&blockA)[deviceIdLength], uint8_t (&blockB)[deviceIdLength]);

// Writes the work file at path anew with these bytes and makes them reach the disk. False, with
// `problem` saying why, when it could not; what was written of it then is removed, so that no part
// of a file stands for the whole.
bool writeDurably(const wchar_t* path, const uint8_t* bytes, size_t size, platform::FileProblem& problem);

// Writes the identity record at path, unless it says this already, and makes it reach the disk.
// False when it could not be written; then `problem` names the file and the system's reason.
bool keepIdentity(const wchar_t* path, const uint8_t (&blockA)[deviceIdLength],
                  const uint8_t (&blockB)[deviceIdLength], RecordedBranch branch, platform::FileProblem& problem);

// Deletes the identity record; true when none is left.
bool deleteKeptIdentity();

// The same into a fixed path buffer. False, with an empty buffer, when the directory cannot be
// used or the path does not fit (a path is refused, never cut).
bool path(const wchar_t* fileName, wchar_t* dest, std::size_t destSize);

// The length of the work file at path, opened under the work files' rules as every reader opens
// it: -1 when it cannot be opened. Then `problem` says why, unless nothing or a folder is there
// (a folder of a work file's name has always counted as no file).
int64_t usableLength(const juce::String& path, juce::String& problem);

// What an earlier tool, which kept its lock and backup in the system's temporary directory, left
// there, and what became of it.
struct EarlierFiles
{
    // The system's temporary directory as it was looked at.
    juce::String temporaryDirectory;
    // The lock, and the backup beside it, are in the work directory now, and gone from there.
    bool lockMoved = false;
    bool backupMoved = false;
    // Files of the lock's or the backup's name there that the work files' rules refuse (another
    // user's, one others may write to, a link, a FIFO): left where they are, never used.
    std::vector<platform::FileProblem> refused;
    // Why the lock and the backup could not be moved, naming the file: the update must not start.
    // What was done of the move is undone, as far as it can be.
    juce::String problem;
};

// Looks in the system's temporary directory for the lock and the backup of an update that an
// earlier tool interrupted, for a work directory (checked already, by directory()) that holds no
// lock. Only a lock says that an update was interrupted; a backup alone is what every completed
// update left there, and is not looked at. A lock that passes the work files' rules is moved into
// the work directory, with its backup when that passes them too: each is read under the rules,
// written anew beside the other work files and flushed to the disk (the temporary directory is
// often another file system, so nothing is renamed), the backup before the lock, so that the lock
// is never there without its backup; then the originals are removed, the lock first. A lock taken
// without a backup of its own finds none: the backup that a completed update left in the work
// directory is removed, so that it is never written back in the place of one.
EarlierFiles takeOverEarlierFiles(const juce::String& directory);
}

// Deletes "tmpwrite.bin", "qvd_tmp_read.tmp", "qvd_read_version.bin" and a new backup that never
// took the backup's place, when they exist; the lock and the backup stay. Nothing is deleted in a work directory that fails its check or whose lock
// another copy holds: those files are that copy's. Reports nothing: a file that cannot be deleted
// stays. Removing the converted firmware file also withdraws its acceptance (romAccepted).
void deleteTempWorkFiles();
