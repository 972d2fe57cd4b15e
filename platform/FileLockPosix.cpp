#include "platform/FileLockPosix.h"

#include "platform/PlatformSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix
{
namespace
{
std::mutex answerMutex;
std::shared_ptr<std::function<int(const juce::String&)>> flockAnswer;

// A lock file found without its holder's text is looked at again for this long, since a copy
// writes it right after making it; after that it is taken for one whose copy died in between.
constexpr int unwrittenChecks = 10;
constexpr int unwrittenPauseMs = 50;
// A lock that keeps changing under this process's eyes is held.
constexpr int rounds = unwrittenChecks + 10;

juce::String text(const std::string& value) { return juce::String(juce::CharPointer_UTF8(value.c_str())); }

int lockByFlock(int fd, const std::string& path)
{
    std::shared_ptr<std::function<int(const juce::String&)>> answer;
    {
        const std::lock_guard<std::mutex> lock(answerMutex);
        answer = flockAnswer;
    }
    if (answer != nullptr)
        if (const int error = (*answer)(text(path)); error != 0)
        {
            errno = error;
            return -1;
        }
    for (;;)
    {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// What a file system without flock answers.
bool noFlockHere(int error)
{
    return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return {};
    return name;
}

// The fields of /proc/<pid>/stat after the command's name: [0] is the state, [19] when the
// process started (clock ticks after boot). Empty when the process is not there.
std::vector<std::string> statFields(long pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[1024] = {};
    const ssize_t got = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (got <= 0)
        return {};
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const char* end = std::strrchr(buffer, ')');
    if (end == nullptr)
        return {};
    std::vector<std::string> fields;
    for (const char* c = end + 1; *c != 0;)
    {
        while (*c == ' ' || *c == '\n')
            ++c;
        const char* start = c;
        while (*c != 0 && *c != ' ' && *c != '\n')
            ++c;
        if (c > start)
            fields.emplace_back(start, c);
    }
    return fields;
}

std::string startTimeOf(long pid)
{
    const auto fields = statFields(pid);
    return fields.size() > 19 ? fields[19] : std::string();
}

struct Owner
{
    std::string host;
    long pid = 0;
    std::string started;
    bool valid() const { return ! host.empty() && pid > 0; }
};

std::string ownerText()
{
    const long pid = (long) ::getpid();
    return "host " + hostName() + "\npid " + std::to_string(pid) + "\nstarted " + startTimeOf(pid) + "\n";
}

Owner parseOwner(const std::string& content)
{
    Owner owner;
    size_t lineStart = 0;
    while (lineStart < content.size())
    {
        const auto lineEnd = content.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            break; // a line not yet ended is not read
        const auto line = content.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const auto key = line.substr(0, space);
        const auto value = line.substr(space + 1);
        if (key == "host")
            owner.host = value;
        else if (key == "pid")
            owner.pid = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "started")
            owner.started = value;
    }
    return owner;
}

// Whether the process the lock names still runs here: a process of that number that is no
// zombie, and, where the system tells when it started, the very one that took the lock (a number
// is given again to a later process, and after a reboot).
bool runs(const Owner& owner)
{
    if (::kill((pid_t) owner.pid, 0) != 0 && errno == ESRCH)
        return false;
    const auto fields = statFields(owner.pid);
    if (fields.empty())
        return true; // no /proc to ask: the process is there
    if (fields[0] == "Z" || fields[0] == "X")
        return false;
    return owner.started.empty() || fields.size() <= 19 || fields[19] == owner.started;
}

std::string contentOf(int fd)
{
    std::string content;
    char buffer[512];
    for (off_t at = 0; content.size() < 4096;)
    {
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        content.append(buffer, (size_t) got);
        at += got;
    }
    return content;
}

void writeOwner(int fd, const std::string& owner)
{
    // Only a help to whoever finds the lock taken: a failure here leaves the lock as it is.
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, owner.data(), owner.size(), 0) == (ssize_t) owner.size())
        ::fsync(fd);
}

LockAttempt failed(int error, const juce::String& problem) { return { LockAttempt::Outcome::failed, error, problem }; }

// Held by the process `owner` names: on another computer it is named, since nothing here can
// tell whether it still runs there.
LockAttempt heldBy(const Owner& owner, const std::string& path, bool fileIsTheLock)
{
    if (! owner.valid() || owner.host == hostName())
        return { LockAttempt::Outcome::held, EWOULDBLOCK, juce::String(system::lockHeldText) };
    juce::String problem = "another copy of KORVEN Update Tool, on the computer \"" + text(owner.host)
                           + "\", is using it";
    if (fileIsTheLock)
        problem << " (when none runs there any more, delete its lock file " << text(path) << ")";
    return { LockAttempt::Outcome::heldElsewhere, EWOULDBLOCK, problem };
}
}

const char* refusalOf(int fd, bool workFile)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refusal::notRegular;
    if (S_ISDIR(info.st_mode))
        return refusal::folder;
    if (! S_ISREG(info.st_mode))
        return refusal::notRegular;
    if (workFile && info.st_uid != ::geteuid())
        return refusal::otherOwner;
    if (workFile && (info.st_mode & 022) != 0)
        return refusal::othersMayWrite;
    return nullptr;
}

juce::String refusalText(const char* refused, const std::string& path)
{
    if (refused != refusal::othersMayWrite)
        return refused;
    // The command makes the file trusted; that is sound only where nobody else could have
    // written it meanwhile: in a folder others may not write to (the work directory), not in a
    // shared one such as the temporary directory.
    struct stat folder {};
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(parent.c_str(), &folder) != 0 || (folder.st_mode & 022) != 0)
        return refused;
    // Quoted for the shell: the path may hold blanks, and a quote is closed and escaped.
    const auto quoted = "'" + text(path).replace("'", "'\\''") + "'";
    return juce::String(refused) + " (the command chmod go-w " + quoted + " fixes that)";
}

LockAttempt takeLock(const std::string& path, HeldLock& lock)
{
    const auto name = text(path);
    for (int round = 0; round < rounds; ++round)
    {
        // Made here, the file is this process's own from the start: where the file system has no
        // flock, that alone is the lock.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        const bool made = fd >= 0;
        if (! made)
        {
            if (errno == EEXIST)
                fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                const int error = errno;
                if (error == ENOENT)
                    continue; // removed in between: made anew
                if (error == ELOOP || error == EMLINK)
                    return failed(error, "its lock file " + name + " cannot be used: " + refusal::link);
                return failed(error, "its lock file " + name + " cannot be opened (" + system::errnoText(error) + ")");
            }
        }
        if (const auto* refused = refusalOf(fd, true))
        {
            ::close(fd);
            return failed(EINVAL, "its lock file " + name + " cannot be used: " + refusalText(refused, path));
        }

        const auto owner = ownerText();
        if (made)
            writeOwner(fd, owner);
        if (lockByFlock(fd, path) == 0)
        {
            if (! made)
                writeOwner(fd, owner);
            lock = { fd, path, false, owner };
            return { LockAttempt::Outcome::taken, 0, {} };
        }
        const int error = errno;
        if (error == EWOULDBLOCK)
        {
            const auto holder = parseOwner(contentOf(fd));
            ::close(fd);
            return heldBy(holder, path, false);
        }
        if (! noFlockHere(error))
        {
            ::close(fd);
            return failed(error, "its lock file " + name + " cannot be locked (" + system::errnoText(error) + ")");
        }

        // No flock on this file system: the file made here is the lock, one found here is
        // another process's.
        if (made)
        {
            lock = { fd, path, true, owner };
            return { LockAttempt::Outcome::taken, 0, {} };
        }
        const auto found = contentOf(fd);
        const auto holder = parseOwner(found);
        if (! holder.valid() && round < unwrittenChecks)
        {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(unwrittenPauseMs));
            continue;
        }
        if (holder.valid() && (holder.host != hostName() || runs(holder)))
        {
            ::close(fd);
            return heldBy(holder, path, true);
        }
        // Its process has ended (or it never said who it was): it goes, unless another process
        // has taken it over since it was read.
        struct stat opened {}, named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino && contentOf(fd) == found)
            ::unlink(path.c_str());
        ::close(fd);
    }
    return { LockAttempt::Outcome::held, EWOULDBLOCK, juce::String(system::lockHeldText) };
}

void releaseLock(HeldLock& lock)
{
    if (lock.fd < 0)
        return;
    // A lock that is the file goes with it; a file locked with flock stays, since removing it
    // would let a copy that opened it just before lock a file nobody else sees any more.
    if (lock.fileIsTheLock && contentOf(lock.fd) == lock.owner)
        ::unlink(lock.path.c_str());
    ::close(lock.fd);
    lock = {};
}

void setFlockAnswer(std::function<int(const juce::String& path)> answer)
{
    auto replacement = answer ? std::make_shared<std::function<int(const juce::String&)>>(std::move(answer)) : nullptr;
    const std::lock_guard<std::mutex> lock(answerMutex);
    flockAnswer = std::move(replacement);
}
}
