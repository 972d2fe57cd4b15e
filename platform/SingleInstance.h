#pragma once
// One running copy of the tool per user, and the hand-off of a second launch's parameters to it.
//
// JUCE keeps a second copy from opening a window, but on Linux it drops that copy's parameters.
// Here the first copy holds a lock and listens for later launches; a later launch finds the lock
// taken, sends its parameter string and ends. The first copy answers before it takes the string,
// and takes it only when the answer reached a launch still waiting for it.
//
// On Linux (SingleInstancePosix.cpp) the lock is a lock file and the launches connect to a local
// socket beside it, both in the work directory, which only the user can enter and every session
// of the user finds (runtime directories differ between a desktop and an ssh or su session). On Windows
// (SingleInstanceWindows.cpp) the lock is a named mutex in the session's namespace and the
// launches connect to a named pipe that only the user may open; both names carry the user's
// security identifier, so another user's copy is never reached; both are made with a DACL that
// grants that user alone. The pipe's namespace is the machine's, though, and another account
// may have created a pipe of that name first: a launch hands nothing to a pipe whose serving
// process does not run as this user.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace platform
{
class SingleInstance
{
public:
    enum class Claim
    {
        // This process is the first: it holds the lock and its socket takes connections.
        primary,
        // Another copy runs and has taken the parameters: this launch is done.
        handedOver,
        // Another copy holds the lock but did not take the parameters in time.
        noAnswer,
        // Another copy holds the lock, but what serves the hand-off is not this user's (on
        // Windows: another account's pipe of the same name, or one whose user cannot be read):
        // nothing was sent.
        notTheUsers,
        // Another copy holds the lock, but the parameter string is longer than a hand-off
        // carries (maxParameterBytes): nothing was sent.
        tooLong,
        // Another copy holds the lock in a way this launch may not even open: a copy run with
        // higher rights (Windows: elevated, so its mutex answers "access denied"; Linux: a lock
        // file this user cannot open). Nothing can be handed over, and no second copy starts.
        outOfReach,
        // The directory cannot be used (not the user's own, no space), or a copy on another
        // computer that shares the home holds it: the tool runs without the hand-off.
        unavailable
    };

    // The longest parameter string a later launch hands over, in bytes of UTF-8.
    static constexpr size_t maxParameterBytes = 1 << 20;

    // The files are <directory>/<name>.lock and <directory>/<name>.sock; on Windows a directory
    // other than the default only sets the mutex and the pipe apart (nothing is made there).
    // Tests give a directory (and a name) of their own so that they never meet each other or the
    // user's running tool.
    explicit SingleInstance(const juce::String& name, const juce::File& directory = {});
    // Stops listening, removes the socket file (closes the pipe) and releases the lock.
    ~SingleInstance();

    // The work directory (platform::defaultWorkDirectory), else /tmp/<name>-<uid> when the user
    // has no home. On Windows none (a default juce::File): the names are the user's and the
    // session's alone.
    static juce::File defaultDirectory(const juce::String& name);

    // Becomes the first copy, or hands the parameter string to the one that runs. Retries while
    // the other copy is starting or stopping, and gives up after timeoutMs.
    Claim claim(const juce::String& parameters, int timeoutMs = 10000);

    // The first copy starts taking parameters: each string a later launch sends is passed to
    // onParameters on the message thread (through juce::MessageManager::callAsync). Call it once
    // the message manager runs; connections that arrive before are kept waiting by the system.
    void startListening(std::function<void(const juce::String&)> onParameters);
    // Ends the listening thread; safe to call more than once.
    void stopListening();

    // After claim(): empty when this copy is the first and takes later launches' parameters;
    // otherwise one line that says why later launches cannot reach it (the lock or the socket
    // could not be made, another program holds the pipe's name), for the tool's log.
    juce::String getHandOffProblem() const;

    // On Windows the socket's file name is the pipe's name (under \\.\pipe\, which a juce::File
    // cannot hold), and there is no lock file (a default juce::File): the lock is the mutex.
    juce::File getSocketFile() const;
    juce::File getLockFile() const;

#if defined(_WIN32)
    // The user a process runs as, by its identifier, as a security identifier in text
    // ("S-1-5-21-..."); empty when it cannot be read. A later launch asks it about the process
    // that serves the pipe. Tests answer for it (Wine runs every process as one user); null
    // restores the system's answer (the process's token).
    using ProcessUser = std::function<juce::String(unsigned long processId)>;
    static void setProcessUserLookup(ProcessUser lookup);

    // What CreateMutexW answers for the lock, in the system's place: a Windows error to answer
    // (ERROR_ACCESS_DENIED, as for a mutex an elevated copy made), or nothing to let the system
    // answer. Tests give the answers Wine does not (it checks no DACL of a mutex); null restores
    // the system's.
    using MutexAnswer = std::function<std::optional<unsigned long>(const juce::String& mutexName)>;
    static void setMutexAnswer(MutexAnswer answer);
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE(SingleInstance)
};
}
