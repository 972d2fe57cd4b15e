// One running copy per user on Windows: a named mutex in the session's namespace is the lock, a
// named pipe carries a later launch's parameters to the first copy.
//
// The exchange on the pipe, one launch at a time, each step a message:
//   launch -> first copy: 'P' and the parameter string in UTF-8 (the tag makes an empty string a
//                         message too)
//   first copy -> launch: the answer
//   launch -> first copy: the go-ahead, sent only by a launch that is still waiting
//   first copy:           queues the string, then closes the connection
// A launch that gives up closes its end before any go-ahead, so the first copy drops the string:
// a launch told that nobody answered never has its parameters applied later.
//
// Pipe names are the machine's, not the user's: another account may create the pipe first, and
// the first copy then runs without one. So before it sends anything, a launch asks which process
// serves the pipe and hands nothing over unless that process runs as this very user.
#include "platform/SingleInstance.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <windows.h>

#include <sddl.h>

namespace platform
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr char parametersTag = 'P';
constexpr char answerByte = 0x06;
constexpr char goAheadByte = 0x07;
// A later launch sends nothing longer; anything longer is not ours and is dropped unanswered.
constexpr size_t maxMessageBytes = SingleInstance::maxParameterBytes;
// A launch that stalls mid-exchange must not hold the listener up for long.
constexpr DWORD stallMs = 2000;

DWORD millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (DWORD) left : 0;
}

class OwnedHandle
{
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    void reset(HANDLE h = nullptr)
    {
        if (handle != nullptr)
            ::CloseHandle(handle);
        handle = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }

private:
    HANDLE handle = nullptr;
};

// The user of a process's token as a security identifier in text ("S-1-5-21-..."); empty when it
// cannot be read.
juce::String tokenUserSid(HANDLE process)
{
    HANDLE token = nullptr;
    if (! ::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    const OwnedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    juce::HeapBlock<char> buffer(size);
    if (! ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size))
        return {};
    wchar_t* text = nullptr;
    if (! ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
        return {};
    const juce::String sid(text);
    ::LocalFree(text);
    return sid;
}

juce::String userSid()
{
    return tokenUserSid(::GetCurrentProcess());
}

// Another process's user. Limited query rights are granted across integrity levels; a process
// this user may not look into is answered with nothing, and so counts as not the user's.
juce::String processUserSid(unsigned long processId)
{
    const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD) processId));
    return process ? tokenUserSid(process.get()) : juce::String();
}

std::mutex processUserMutex;
std::shared_ptr<SingleInstance::ProcessUser> processUserOverride;
std::shared_ptr<SingleInstance::MutexAnswer> mutexAnswerOverride;

// CreateMutexW, or the test's answer in its place (with the error as GetLastError gives it).
HANDLE createMutex(SECURITY_ATTRIBUTES* attributes, const std::wstring& name, DWORD& error)
{
    std::shared_ptr<SingleInstance::MutexAnswer> answer;
    {
        const std::lock_guard<std::mutex> lock(processUserMutex);
        answer = mutexAnswerOverride;
    }
    if (answer != nullptr)
        if (const auto given = (*answer)(juce::String(name.c_str())))
        {
            error = (DWORD) *given;
            return nullptr;
        }
    const HANDLE mutex = ::CreateMutexW(attributes, FALSE, name.c_str());
    error = ::GetLastError();
    return mutex;
}

juce::String processUser(unsigned long processId)
{
    std::shared_ptr<SingleInstance::ProcessUser> lookup;
    {
        const std::lock_guard<std::mutex> lock(processUserMutex);
        lookup = processUserOverride;
    }
    return lookup != nullptr ? (*lookup)(processId) : processUserSid(processId);
}

juce::String errorText(const char* what, const juce::String& name, DWORD error)
{
    return "Later launches cannot hand their preset to this window: " + juce::String(what) + " " + name
           + " could not be created (error " + juce::String((juce::int64) error) + ").";
}

enum class Io
{
    done,     // the read or write ended
    more,     // a message was read in part; the rest follows
    failed,   // the other end is gone, or the pipe broke
    timedOut,
    stopped
};

// Waits for an overlapped read or write that ReadFile or WriteFile just started, for at most
// timeoutMs or until `stop` is set, and cancels it then.
Io complete(HANDLE pipe, OVERLAPPED& overlapped, BOOL finishedAtOnce, DWORD& moved, DWORD timeoutMs, HANDLE stop)
{
    if (! finishedAtOnce)
    {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING)
        {
            const HANDLE events[2] = { overlapped.hEvent, stop };
            const DWORD woken = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeoutMs);
            if (woken != WAIT_OBJECT_0)
            {
                ::CancelIoEx(pipe, &overlapped);
                // Whatever ended it, the operation must be over before its buffer goes.
                if (::GetOverlappedResult(pipe, &overlapped, &moved, TRUE))
                    return Io::done;
                return woken == WAIT_OBJECT_0 + 1 ? Io::stopped : Io::timedOut;
            }
        }
        else if (error != ERROR_MORE_DATA)
        {
            return Io::failed;
        }
    }
    if (::GetOverlappedResult(pipe, &overlapped, &moved, FALSE))
        return Io::done;
    return ::GetLastError() == ERROR_MORE_DATA ? Io::more : Io::failed;
}

struct Overlapped
{
    Overlapped() { overlapped.hEvent = event.get(); }
    OVERLAPPED* reset()
    {
        const HANDLE e = overlapped.hEvent;
        overlapped = {};
        overlapped.hEvent = e;
        return &overlapped;
    }
    OwnedHandle event { ::CreateEventW(nullptr, TRUE, FALSE, nullptr) };
    OVERLAPPED overlapped {};
};

// One whole message: Io::done with its bytes, or why not.
Io readMessage(HANDLE pipe, juce::MemoryBlock& message, size_t limit, DWORD timeoutMs, HANDLE stop)
{
    Overlapped io;
    char buffer[4096];
    for (;;)
    {
        DWORD got = 0;
        const BOOL finished = ::ReadFile(pipe, buffer, sizeof(buffer), nullptr, io.reset());
        const Io result = complete(pipe, io.overlapped, finished, got, timeoutMs, stop);
        if (result != Io::done && result != Io::more)
            return result;
        if (message.getSize() + got > limit)
            return Io::failed;
        message.append(buffer, got);
        if (result == Io::done)
            return Io::done;
    }
}

Io writeMessage(HANDLE pipe, const void* data, DWORD size, DWORD timeoutMs, HANDLE stop)
{
    Overlapped io;
    DWORD written = 0;
    const BOOL finished = ::WriteFile(pipe, data, size, nullptr, io.reset());
    const Io result = complete(pipe, io.overlapped, finished, written, timeoutMs, stop);
    return result == Io::done && written != size ? Io::failed : result;
}

bool isByte(const juce::MemoryBlock& message, char byte)
{
    return message.getSize() == 1 && static_cast<const char*>(message.getData())[0] == byte;
}

// Holds the mutex on a thread of its own: a mutex belongs to the thread that took it, takes it
// again as often as it likes, and is released when that thread ends. Held here, another
// SingleInstance of the same process is refused as another process would be, and the object may
// go on any thread.
class MutexHolder
{
public:
    enum class Result
    {
        owned,
        taken,
        // Another process made it, and this one may not open it: a copy run elevated.
        outOfReach,
        failed
    };

    ~MutexHolder() { release(); }

    // The mutex is made with the security descriptor in SDDL, so that its DACL is the user's
    // alone whatever the process's default is.
    Result tryAcquire(const juce::String& name, const juce::String& securityDescriptor)
    {
        if (thread.joinable())
            return Result::owned;
        std::promise<Result> promise;
        auto result = promise.get_future();
        const std::wstring mutexName(name.toWideCharPointer());
        const std::wstring sddl(securityDescriptor.toWideCharPointer());
        thread = std::thread([this, mutexName, sddl, outcome = std::move(promise)]() mutable {
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (! ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                        nullptr))
            {
                error = ::GetLastError();
                outcome.set_value(Result::failed);
                return;
            }
            SECURITY_ATTRIBUTES attributes { sizeof(attributes), descriptor, FALSE };
            DWORD created = 0;
            const OwnedHandle mutex(createMutex(&attributes, mutexName, created));
            ::LocalFree(descriptor);
            if (! mutex)
            {
                error = created;
                // The mutex exists, and its maker's rights keep this process out (an elevated
                // copy's mutex carries a high integrity label): that copy runs.
                outcome.set_value(created == ERROR_ACCESS_DENIED ? Result::outOfReach : Result::failed);
                return;
            }
            // An abandoned mutex is a crashed copy's: it is ours now.
            const DWORD state = ::WaitForSingleObject(mutex.get(), 0);
            if (state != WAIT_OBJECT_0 && state != WAIT_ABANDONED)
            {
                outcome.set_value(Result::taken);
                return;
            }
            outcome.set_value(Result::owned);
            ::WaitForSingleObject(releaseEvent.get(), INFINITE);
            ::ReleaseMutex(mutex.get());
        });
        const Result got = result.get();
        if (got != Result::owned)
            thread.join();
        return got;
    }

    // Why the mutex could not be made, after Result::failed.
    DWORD error = 0;

    void release()
    {
        if (! thread.joinable())
            return;
        ::SetEvent(releaseEvent.get());
        thread.join();
        ::ResetEvent(releaseEvent.get());
    }

private:
    OwnedHandle releaseEvent { ::CreateEventW(nullptr, TRUE, FALSE, nullptr) };
    std::thread thread;
};
}

struct SingleInstance::Impl
{
    enum class Handing
    {
        taken,
        notTaken,
        notTheUsers
    };

    juce::String name;
    juce::File directory;
    juce::String sid, mutexName, pipeName;
    bool namesReady = false;
    juce::String handOffProblem;
    MutexHolder lock;
    OwnedHandle pipe;
    OwnedHandle stopEvent { ::CreateEventW(nullptr, TRUE, FALSE, nullptr) };
    std::thread listener;

    // Both names carry the user; the pipe's namespace is the machine's, so it carries the session
    // too, as the mutex's "Local\" does. A directory given by a test sets its pair apart.
    bool prepareNames()
    {
        sid = userSid();
        DWORD session = 0;
        if (sid.isEmpty() || ! ::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
            return false;
        juce::String key = name + "-" + sid;
        if (directory != juce::File())
            key << "-" << juce::String::toHexString(directory.getFullPathName().hashCode64());
        mutexName = "Local\\" + key;
        pipeName = "\\\\.\\pipe\\" + key + "-" + juce::String((juce::int64) session);
        return true;
    }

    // A DACL that grants this user alone, for the mutex and the pipe.
    juce::String usersAlone() const { return "D:P(A;;GA;;;" + sid + ")"; }

    // Holding the lock: the pipe only the user may open, and only from this machine. Should
    // another program hold the name already, this copy runs without the hand-off and says why.
    void createPipe()
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const juce::String sddl = usersAlone();
        if (! ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toWideCharPointer(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr))
        {
            handOffProblem = errorText("the security descriptor of the pipe", pipeName, ::GetLastError());
            return;
        }
        SECURITY_ATTRIBUTES attributes { sizeof(attributes), descriptor, FALSE };
        pipe.reset(::CreateNamedPipeW(pipeName.toWideCharPointer(),
                                      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT
                                          | PIPE_REJECT_REMOTE_CLIENTS,
                                      1, 4096, 4096, 0, &attributes));
        const DWORD error = ::GetLastError();
        ::LocalFree(descriptor);
        if (! pipe)
            handOffProblem = errorText("the pipe", pipeName, error)
                             + (error == ERROR_ACCESS_DENIED ? " Another program holds its name." : "");
    }

    // Whoever serves the pipe runs as this user. Any doubt counts as no: the parameters would
    // otherwise go to another account's program, and this launch would end as if handed over.
    bool servedByThisUser(HANDLE client) const
    {
        ULONG server = 0;
        if (! ::GetNamedPipeServerProcessId(client, &server))
            return false;
        const auto user = processUser(server);
        return user.isNotEmpty() && user == sid;
    }

    // One attempt at handing the parameters over.
    Handing send(const juce::String& parameters, Clock::time_point deadline) const
    {
        // Identification only: whoever serves the pipe cannot act as this user.
        const OwnedHandle client(::CreateFileW(pipeName.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                               nullptr));
        if (! client)
            return Handing::notTaken; // none yet or any more, or busy with another launch
        if (! servedByThisUser(client.get()))
            return Handing::notTheUsers;
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (! ::SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr))
            return Handing::notTaken;

        juce::MemoryBlock message;
        message.append(&parametersTag, 1);
        message.append(parameters.toRawUTF8(), parameters.getNumBytesAsUTF8());
        if (writeMessage(client.get(), message.getData(), (DWORD) message.getSize(), millisecondsUntil(deadline),
                         nullptr)
            != Io::done)
            return Handing::notTaken;

        juce::MemoryBlock answer;
        if (readMessage(client.get(), answer, 1, millisecondsUntil(deadline), nullptr) != Io::done
            || ! isByte(answer, answerByte))
            return Handing::notTaken; // giving up: the end closes before any go-ahead
        if (writeMessage(client.get(), &goAheadByte, 1, stallMs, nullptr) != Io::done)
            return Handing::notTaken;

        // The first copy closes once the string is queued.
        juce::MemoryBlock rest;
        readMessage(client.get(), rest, 1, juce::jmax(millisecondsUntil(deadline), stallMs), nullptr);
        return Handing::taken;
    }

    // One launch's exchange; false when the listener is being stopped.
    bool serve(const std::function<void(const juce::String&)>& onParameters) const
    {
        const HANDLE stop = stopEvent.get();
        juce::MemoryBlock message;
        Io result = readMessage(pipe.get(), message, maxMessageBytes + 1, stallMs, stop);
        if (result != Io::done || message.getSize() == 0 || static_cast<const char*>(message.getData())[0] != parametersTag)
            return result != Io::stopped;

        result = writeMessage(pipe.get(), &answerByte, 1, stallMs, stop);
        if (result != Io::done)
            return result != Io::stopped;

        // Not cut short by a stop: a launch that has its answer takes the end of the connection
        // after its go-ahead as the string taken, so the string it sent is queued before the
        // listener ends (a launch that stalls here holds the stop up for stallMs at most).
        juce::MemoryBlock goAhead;
        result = readMessage(pipe.get(), goAhead, 1, stallMs, nullptr);
        if (result != Io::done || ! isByte(goAhead, goAheadByte))
            return true;

        const juce::String text = juce::String::fromUTF8(static_cast<const char*>(message.getData()) + 1,
                                                         (int) message.getSize() - 1);
        juce::MessageManager::callAsync([onParameters, text] { onParameters(text); });
        return true;
    }

    void listen(const std::function<void(const juce::String&)>& onParameters) const
    {
        Overlapped io;
        for (;;)
        {
            const BOOL connected = ::ConnectNamedPipe(pipe.get(), io.reset());
            const DWORD error = connected ? ERROR_PIPE_CONNECTED : ::GetLastError();
            bool ready = error == ERROR_PIPE_CONNECTED;
            if (error == ERROR_IO_PENDING)
            {
                const HANDLE events[2] = { io.overlapped.hEvent, stopEvent.get() };
                if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
                {
                    ::CancelIoEx(pipe.get(), &io.overlapped);
                    DWORD ignored = 0;
                    ::GetOverlappedResult(pipe.get(), &io.overlapped, &ignored, TRUE);
                    return;
                }
                DWORD ignored = 0;
                ready = ::GetOverlappedResult(pipe.get(), &io.overlapped, &ignored, FALSE) != 0;
            }
            else if (! ready && error != ERROR_NO_DATA)
            {
                return; // the pipe is broken: later launches find nobody and give up
            }

            const bool goOn = ! ready || serve(onParameters);
            ::DisconnectNamedPipe(pipe.get());
            if (! goOn || ::WaitForSingleObject(stopEvent.get(), 0) == WAIT_OBJECT_0)
                return;
        }
    }
};

SingleInstance::SingleInstance(const juce::String& name, const juce::File& directory)
    : impl(std::make_unique<Impl>())
{
    impl->name = name;
    impl->directory = directory;
    impl->namesReady = impl->prepareNames();
}

SingleInstance::~SingleInstance()
{
    stopListening();
    impl->pipe.reset();
    impl->lock.release();
}

juce::File SingleInstance::defaultDirectory(const juce::String&)
{
    return {};
}

juce::File SingleInstance::getSocketFile() const
{
    return impl->pipeName.isNotEmpty() ? juce::File(impl->pipeName) : juce::File();
}

juce::File SingleInstance::getLockFile() const
{
    return {};
}

juce::String SingleInstance::getHandOffProblem() const
{
    return impl->handOffProblem;
}

void SingleInstance::setMutexAnswer(MutexAnswer answer)
{
    auto replacement = answer ? std::make_shared<MutexAnswer>(std::move(answer)) : nullptr;
    const std::lock_guard<std::mutex> lock(processUserMutex);
    mutexAnswerOverride = std::move(replacement);
}

void SingleInstance::setProcessUserLookup(ProcessUser lookup)
{
    auto replacement = lookup ? std::make_shared<ProcessUser>(std::move(lookup)) : nullptr;
    const std::lock_guard<std::mutex> lock(processUserMutex);
    processUserOverride = std::move(replacement);
}

SingleInstance::Claim SingleInstance::claim(const juce::String& parameters, int timeoutMs)
{
    impl->handOffProblem = {};
    if (! impl->namesReady)
    {
        impl->handOffProblem = "Later launches cannot hand their preset to this window: this user's security "
                               "identifier or session could not be read.";
        return Claim::unavailable;
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        switch (impl->lock.tryAcquire(impl->mutexName, impl->usersAlone()))
        {
            case MutexHolder::Result::owned:
                if (! impl->pipe)
                    impl->createPipe();
                return Claim::primary;
            case MutexHolder::Result::outOfReach:
                return Claim::outOfReach;
            case MutexHolder::Result::failed:
                impl->handOffProblem = errorText("the lock", impl->mutexName, impl->lock.error);
                return Claim::unavailable;
            case MutexHolder::Result::taken:
                break;
        }
        if (parameters.getNumBytesAsUTF8() > maxParameterBytes)
            return Claim::tooLong;

        // The other copy may be between taking the lock and listening, or about to end.
        switch (impl->send(parameters, deadline))
        {
            case Impl::Handing::taken:
                return Claim::handedOver;
            case Impl::Handing::notTheUsers:
                return Claim::notTheUsers;
            case Impl::Handing::notTaken:
                break;
        }
        if (millisecondsUntil(deadline) == 0)
            return Claim::noAnswer;
        ::Sleep(juce::jmin((DWORD) 20, millisecondsUntil(deadline)));
    }
}

void SingleInstance::startListening(std::function<void(const juce::String&)> onParameters)
{
    if (! impl->pipe || impl->listener.joinable())
        return;
    ::ResetEvent(impl->stopEvent.get());
    impl->listener = std::thread([this, handler = std::move(onParameters)] { impl->listen(handler); });
}

void SingleInstance::stopListening()
{
    if (! impl->listener.joinable())
        return;
    ::SetEvent(impl->stopEvent.get());
    impl->listener.join();
    // Later launches find no pipe and wait for the lock, which this copy gives up as it ends.
    impl->pipe.reset();
}
}
