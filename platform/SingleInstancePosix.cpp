#include "platform/SingleInstance.h"

#include "platform/FileLockPosix.h"
#include "platform/Platform.h"
#include "platform/PlatformSystem.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform
{
namespace
{
using Clock = std::chrono::steady_clock;

// The first copy's answer once it holds the whole parameter string.
constexpr char ackByte = 0x06;
// A later launch sends nothing longer; anything longer is not ours and is dropped unanswered.
constexpr size_t maxMessageBytes = SingleInstance::maxParameterBytes;
// A sender that stalls mid-message must not hold the listener up for long.
constexpr int readStallMs = 2000;

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int) left : 0;
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Waits for one of the events on fd; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry { fd, events, 0 };
    for (;;)
    {
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result < 0 && errno == EINTR)
            continue;
        return result > 0;
    }
}
}

struct SingleInstance::Impl
{
    juce::String name;
    juce::File directory;
    posix::HeldLock lock;
    // The directory, held open when the socket's path is too long for an address: the socket is
    // then reached through it (/proc/self/fd/<folder>/<name>.sock).
    int folderFd = -1;
    int listenFd = -1;
    int wakeFds[2] = { -1, -1 };
    std::thread listener;
    // The socket's address, filled once by claim() before anything binds or connects.
    sockaddr_un address {};
    juce::String handOffProblem;

    void noHandOff(const juce::String& what, int error)
    {
        handOffProblem = "Later launches cannot hand their preset to this window: " + what
                         + (error != 0 ? " (" + juce::String(std::strerror(error)) + ")." : ".");
    }

    juce::File file(const char* extension) const { return directory.getChildFile(name + extension); }

    // Empty when the directory can hold the claim: made when missing, and the user's alone, as
    // the work directory must be (it is the work directory, unless a test gives another).
    juce::String prepareDirectory() const
    {
        const juce::String path = directory.getFullPathName();
        if (path.isEmpty())
            return "there is no such directory";
        return system::prepareWorkDirectory(path);
    }

    // The socket's address: its path, or, where that is longer than an address holds, the same
    // file through a descriptor of its directory.
    bool fillSocketAddress()
    {
        const auto path = file(".sock").getFullPathName().toStdString();
        if (fillAddress(path, address))
            return true;
        if (folderFd < 0)
            folderFd = ::open(directory.getFullPathName().toRawUTF8(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return folderFd >= 0
               && fillAddress("/proc/self/fd/" + std::to_string(folderFd) + "/" + (name + ".sock").toStdString(),
                              address);
    }

    posix::LockAttempt tryLock() { return posix::takeLock(file(".lock").getFullPathName().toStdString(), lock); }

    // Holding the lock, any socket file left there is a crashed copy's: it is replaced.
    void bindSocket()
    {
        ::unlink(address.sun_path);
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd >= 0
            && (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
                || ::listen(listenFd, 16) != 0))
        {
            const int error = errno;
            ::close(listenFd);
            listenFd = -1;
            errno = error;
        }
        if (listenFd < 0)
        {
            const int error = errno;
            noHandOff("the socket " + file(".sock").getFullPathName() + " could not be created", error);
        }
    }

    void closeSocket()
    {
        if (listenFd < 0)
            return;
        ::close(listenFd);
        listenFd = -1;
        ::unlink(file(".sock").getFullPathName().toRawUTF8());
    }

    // One attempt at handing the parameters over; false when nobody took them.
    bool send(const juce::String& parameters, Clock::time_point deadline) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;

        bool delivered = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        {
            const char* data = parameters.toRawUTF8();
            size_t left = std::strlen(data);
            bool written = true;
            while (left > 0 && written)
            {
                const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
                if (sent > 0)
                {
                    data += sent;
                    left -= (size_t) sent;
                }
                else if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                    written = waitFor(fd, POLLOUT, millisecondsUntil(deadline));
                else
                    written = false;
            }

            // The end of the stream marks the end of the string.
            if (written && ::shutdown(fd, SHUT_WR) == 0)
                delivered = awaitAnswer(fd, deadline);
        }
        ::close(fd);
        return delivered;
    }

    // The first copy answers, queues the string, then ends the connection. A sender that gives up
    // before the answer shuts its receiving side first: an answer already there still counts, and
    // one sent later fails, so the first copy drops the string. A launch told that nobody answered
    // never has its parameters applied after all (a first copy that was stopped, then resumed).
    static bool awaitAnswer(int fd, Clock::time_point deadline)
    {
        bool answered = false;
        char byte = 0;
        while (waitFor(fd, POLLIN, millisecondsUntil(deadline)))
        {
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got == 1 && ! answered && byte == ackByte)
            {
                answered = true;
                continue; // and wait for the end: by then the string is queued
            }
            return answered;
        }
        if (answered)
            return true;
        ::shutdown(fd, SHUT_RD);
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1 && byte == ackByte;
    }

    // Reads one sender's whole string; false when it stalls, breaks off or sends too much, or
    // when the listener is being stopped.
    bool receive(int fd, juce::MemoryBlock& message) const
    {
        char buffer[4096];
        for (;;)
        {
            pollfd entries[2] = { { fd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
            const int ready = ::poll(entries, 2, readStallMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || entries[1].revents != 0)
                return false;

            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0)
                return true;
            if (got < 0)
            {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return false;
            }
            if (message.getSize() + (size_t) got > maxMessageBytes)
                return false;
            message.append(buffer, (size_t) got);
        }
    }

    void listen(const std::function<void(const juce::String&)>& onParameters) const
    {
        for (;;)
        {
            pollfd entries[2] = { { listenFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
            if (::poll(entries, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (entries[1].revents != 0)
                return;
            if (entries[0].revents == 0)
                continue;

            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;

            // The answer goes first and fails when the sender has given up: then the string is
            // dropped. The close that follows tells a waiting sender the string is queued.
            juce::MemoryBlock message;
            if (receive(fd, message) && ::send(fd, &ackByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            {
                const juce::String text = juce::String::fromUTF8(static_cast<const char*>(message.getData()),
                                                                 (int) message.getSize());
                juce::MessageManager::callAsync([onParameters, text] { onParameters(text); });
            }
            ::close(fd);
        }
    }
};

SingleInstance::SingleInstance(const juce::String& name, const juce::File& directory)
    : impl(std::make_unique<Impl>())
{
    impl->name = name;
    impl->directory = directory == juce::File() ? defaultDirectory(name) : directory;
}

SingleInstance::~SingleInstance()
{
    stopListening();
    impl->closeSocket();
    posix::releaseLock(impl->lock);
    if (impl->folderFd >= 0)
        ::close(impl->folderFd);
}

juce::File SingleInstance::defaultDirectory(const juce::String& name)
{
    // The work directory: every session of the user finds it there, a desktop's as an ssh or su
    // session's, whose runtime directories differ.
    if (const auto work = platform::defaultWorkDirectory(); work.isNotEmpty())
        return juce::File(work);
    return juce::File("/tmp").getChildFile(name + "-" + juce::String((juce::int64) ::geteuid()));
}

juce::File SingleInstance::getSocketFile() const { return impl->file(".sock"); }
juce::File SingleInstance::getLockFile() const { return impl->file(".lock"); }
juce::String SingleInstance::getHandOffProblem() const { return impl->handOffProblem; }

SingleInstance::Claim SingleInstance::claim(const juce::String& parameters, int timeoutMs)
{
    if (impl->lock.fd >= 0)
        return Claim::primary; // claimed already: the lock is this copy's
    impl->handOffProblem = {};
    const auto where = impl->directory.getFullPathName();
    if (const auto problem = impl->prepareDirectory(); problem.isNotEmpty())
    {
        impl->noHandOff(where + " cannot be used: " + problem, 0);
        return Claim::unavailable;
    }
    if (! impl->fillSocketAddress())
    {
        impl->noHandOff("the socket " + getSocketFile().getFullPathName() + " cannot be reached", errno);
        return Claim::unavailable;
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto attempt = impl->tryLock();
        switch (attempt.outcome)
        {
            case posix::LockAttempt::Outcome::taken:
                if (impl->listenFd < 0)
                    impl->bindSocket();
                return Claim::primary;
            case posix::LockAttempt::Outcome::failed:
                // Made by a copy with more rights than this launch (root's, in this user's
                // directory): that copy runs, and is out of this launch's reach.
                if (attempt.error == EACCES || attempt.error == EPERM)
                    return Claim::outOfReach;
                impl->noHandOff("in " + where + ", " + attempt.problem, 0);
                return Claim::unavailable;
            case posix::LockAttempt::Outcome::heldElsewhere:
                // Its socket is that computer's: nothing here can hand over to it.
                impl->noHandOff("in " + where + ", " + attempt.problem, 0);
                return Claim::unavailable;
            case posix::LockAttempt::Outcome::held:
                break;
        }
        if (parameters.getNumBytesAsUTF8() > maxParameterBytes)
            return Claim::tooLong;

        // The other copy may be between taking the lock and listening, or about to end.
        if (impl->send(parameters, deadline))
            return Claim::handedOver;
        if (millisecondsUntil(deadline) == 0)
            return Claim::noAnswer;
        std::this_thread::sleep_for(std::chrono::milliseconds(juce::jmin(20, millisecondsUntil(deadline))));
    }
}

void SingleInstance::startListening(std::function<void(const juce::String&)> onParameters)
{
    if (impl->listenFd < 0 || impl->listener.joinable())
        return;
    if (::pipe2(impl->wakeFds, O_CLOEXEC) != 0)
        return;
    impl->listener = std::thread([this, handler = std::move(onParameters)] { impl->listen(handler); });
}

void SingleInstance::stopListening()
{
    if (! impl->listener.joinable())
        return;
    const char wake = 1;
    while (::write(impl->wakeFds[1], &wake, 1) < 0 && errno == EINTR)
    {
    }
    impl->listener.join();
    for (int& fd : impl->wakeFds)
    {
        ::close(fd);
        fd = -1;
    }
    // Later launches find no socket and wait for the lock, which this copy gives up as it ends.
    impl->closeSocket();
}
}
