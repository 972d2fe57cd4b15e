#pragma once
// The exclusive lock a running copy keeps on a file (the work directory's, and the claim of one
// copy per user), on whatever file system the user's home is: flock where the file system has
// it; where it answers that it has none (NFS without its lock daemon: ENOLCK; some FUSE file
// systems: ENOSYS or EOPNOTSUPP), the lock file itself, made with O_EXCL, is the lock. Either way
// the file says who holds it (the host name, the process and when that process started), so
// that a lock whose process no longer runs on this host is taken over, and a copy on another
// computer is named. Only for the platform layer (PlatformPosix.cpp, SingleInstancePosix.cpp).

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

namespace platform::posix
{
// A lock this process holds, for releaseLock.
struct HeldLock
{
    int fd = -1;
    std::string path;
    // The file is the lock (the file system has no flock): releasing removes it.
    bool fileIsTheLock = false;
    std::string owner;
};

struct LockAttempt
{
    enum class Outcome
    {
        taken,
        // Another process on this host holds it (or one whose host cannot be told).
        held,
        // A process on another computer holds it: `problem` names the computer.
        heldElsewhere,
        // It cannot be opened or locked: `error` is the system's error and `problem` says why,
        // naming the file.
        failed
    };
    Outcome outcome = Outcome::failed;
    int error = 0;
    juce::String problem;
};

// Takes the lock on the file at path without waiting for it. The file is made when missing
// (mode 0600), never opened through a link, and used only when it is a regular file of the
// user's own that nobody else may write to.
LockAttempt takeLock(const std::string& path, HeldLock& lock);
void releaseLock(HeldLock& lock);

// Why the rules refuse the open file, or null: a regular file only, and for a work file only one
// of the user's own that no one else may write to.
const char* refusalOf(int fd, bool workFile);

// The reason for a refusal of the file at path, with what fixes it where the user can: a file
// others may write to, in a folder they may not write to, names the chmod that takes their right
// away.
juce::String refusalText(const char* refused, const std::string& path);

// Tests answer flock in the system's place, as a file system without it does: the answer, an
// errno value, for the file at path; 0 lets the system answer. Null restores the system.
void setFlockAnswer(std::function<int(const juce::String& path)> answer);
}
