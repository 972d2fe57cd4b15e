#include "platform/Platform.h"

#include "platform/PlatformSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <memory>
#include <mutex>

// The parts of the platform layer that are the same on every system: the tests' hooks, the work
// directory's check and lock, the opening of files with its retries while another program holds
// one, the message box and the bounded copies. The system calls are in PlatformPosix.cpp and
// PlatformWindows.cpp.
namespace platform
{
namespace
{
// The hooks that tests install are read from the link's threads as well as the message thread.
std::mutex hookMutex;
juce::String workDirectoryOverride;
juce::String temporaryDirectoryOverride;
std::shared_ptr<std::function<uint32_t()>> tickSource;
std::shared_ptr<std::function<void(unsigned, unsigned)>> beepObserver;
std::shared_ptr<std::function<void(const juce::String&)>> messageBoxHandler;
std::shared_ptr<std::function<std::optional<SystemAnswer>(FileCall, const juce::String&)>> fileCallHook;
std::shared_ptr<std::function<void(void*, const juce::String&)>> sessionEndReasonObserver;

template <typename T>
std::shared_ptr<T> readHook(const std::shared_ptr<T>& hook)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    return hook;
}

template <typename T>
void writeHook(std::shared_ptr<T>& hook, T value)
{
    auto replacement = value ? std::make_shared<T>(std::move(value)) : nullptr;
    const std::lock_guard<std::mutex> lock(hookMutex);
    hook = std::move(replacement);
}

// The lock this process holds on a work directory, taken at its first use and kept.
std::mutex lockMutex;
juce::String lockedDirectory;
intptr_t lockHandle = 0;
bool lockHeld = false;

void releaseWorkDirectoryLock()
{
    const std::lock_guard<std::mutex> lock(lockMutex);
    if (lockHeld)
        system::unlockWorkDirectory(lockHandle);
    lockHeld = false;
    lockHandle = 0;
    lockedDirectory = {};
}

// A lock that is a file of its own (where the file system has no other) goes as the process ends.
struct ReleasedAtExit
{
    ~ReleasedAtExit() { releaseWorkDirectoryLock(); }
} releasedAtExit;

std::mutex noticeMutex;
std::function<void(const juce::String&)> noticeHandler;
juce::StringArray noticesTold;
juce::StringArray noticesKept;

thread_local FileProblem lastProblem;

// Runs one attempt of a file call after another while another program holds the file, for a
// second and a half at most; the hook answers in the system's place where a test set it.
template <typename Attempt>
SystemAnswer attemptWhileHeld(FileCall call, const wchar_t* path, Attempt attempt)
{
    const auto hook = readHook(fileCallHook);
    for (int attempts = 1;; ++attempts)
    {
        std::optional<SystemAnswer> answer;
        if (hook != nullptr)
            answer = (*hook)(call, toString(path));
        if (! answer.has_value() || answer->error == 0)
            answer = attempt();
        if (! answer->heldByAnother || attempts >= heldFileAttempts)
            return *answer;
        sleepMs(heldFilePauseMs);
    }
}

bool isFullError(int error)
{
#if defined(EDQUOT)
    if (error == EDQUOT)
        return true;
#endif
    return error == ENOSPC;
}

// Keeps why a call failed for lastFileProblem(), and returns its error.
int failed(const wchar_t* path, const SystemAnswer& answer)
{
    lastProblem = { toString(path), answer.reason, isFullError(answer.error) };
    return answer.error != 0 ? answer.error : EIO;
}

bool parseMode(const wchar_t* mode, system::OpenMode& parsed)
{
    // Plain ASCII modes the C runtime knows; anything else is refused rather than guessed at.
    for (std::size_t i = 0; mode[i] != 0; ++i)
    {
        if (i + 1 >= sizeof(parsed.text) || mode[i] < 0x20 || mode[i] > 0x7E)
            return false;
        parsed.text[i] = (char) mode[i];
    }
    switch (parsed.text[0])
    {
        case 'r': parsed.read = true; break;
        case 'w': parsed.write = parsed.createAnew = true; break;
        case 'a': parsed.write = parsed.append = true; break;
        default: return false;
    }
    for (const char* c = parsed.text + 1; *c != 0; ++c)
    {
        if (*c == '+')
            parsed.read = parsed.write = true;
        else if (*c == 'b')
            parsed.binary = true;
        else if (*c != 't')
            return false;
    }
    return true;
}

int open(FILE** file, const wchar_t* path, const wchar_t* mode, bool followLinks)
{
    if (file == nullptr)
        return EINVAL;
    *file = nullptr;
    system::OpenMode parsed;
    if (path == nullptr || mode == nullptr || path[0] == 0 || mode[0] == 0 || ! parseMode(mode, parsed))
        return failed(path, { EINVAL, "the path or the mode is not valid", false });

    const auto answer = attemptWhileHeld(FileCall::open, path, [&] {
        FILE* opened = nullptr;
        auto result = system::openFile(path, parsed, followLinks, &opened);
        if (result.error == 0)
            *file = opened;
        return result;
    });
    if (answer.error == 0 && *file != nullptr)
        return 0;
    *file = nullptr;
    return failed(path, answer);
}

}

// ---- The work directory ------------------------------------------------------------------------

juce::String defaultWorkDirectory()
{
    return system::defaultWorkDirectory();
}

WorkDirectory workDirectory()
{
    juce::String directory;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        directory = workDirectoryOverride;
    }
    if (directory.isEmpty())
        directory = system::defaultWorkDirectory();
    if (directory.isEmpty())
        return { {}, "The tool finds no folder of the user's own for its work files (no home folder)." };
    directory = juce::File(directory).getFullPathName();

    // One line each for what, the directory and what is wrong: the dialog breaks a long path only
    // at its lines.
    auto unusable = [&directory](const juce::String& what) {
        return WorkDirectory { {}, describe("The work directory cannot be used:", { directory, what, false }) };
    };
    const auto problem = system::prepareWorkDirectory(directory);
    if (problem.isNotEmpty())
        return unusable(problem);

    const std::lock_guard<std::mutex> lock(lockMutex);
    if (lockHeld && lockedDirectory != directory)
    {
        system::unlockWorkDirectory(lockHandle);
        lockHeld = false;
    }
    if (! lockHeld)
    {
        // A scanner or an indexer that holds the lock file for a moment is waited out as with any
        // work file; only a copy that keeps holding it is one.
        const auto lockPath = juce::File(directory).getChildFile(toString(workDirectoryLockName)).getFullPathName();
        const auto answer = attemptWhileHeld(FileCall::open, lockPath.toWideCharPointer(),
                                             [&] { return system::lockWorkDirectory(lockPath, lockHandle); });
        if (answer.error != 0)
            return unusable(answer.reason);
        lockHeld = true;
        lockedDirectory = directory;
    }
    return { directory, {} };
}

void setNoticeHandler(std::function<void(const juce::String& text)> handler)
{
    juce::StringArray kept;
    {
        const std::lock_guard<std::mutex> lock(noticeMutex);
        noticeHandler = handler;
        if (handler)
            kept.swapWith(noticesKept);
    }
    for (const auto& text : kept)
        handler(text);
}

namespace system
{
void notice(const juce::String& text)
{
    std::function<void(const juce::String&)> handler;
    {
        const std::lock_guard<std::mutex> lock(noticeMutex);
        if (noticesTold.contains(text))
            return;
        noticesTold.add(text);
        if (! noticeHandler)
        {
            noticesKept.add(text);
            return;
        }
        handler = noticeHandler;
    }
    handler(text);
}
}

void setWorkDirectoryOverride(const juce::String& directory)
{
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        workDirectoryOverride = directory;
    }
    // A test's directory goes when the test ends; the lock must not keep it.
    releaseWorkDirectoryLock();
}

// ---- The system's temporary directory ----------------------------------------------------------

juce::String temporaryDirectory()
{
    juce::String directory;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        directory = temporaryDirectoryOverride;
    }
    if (directory.isEmpty())
        directory = system::temporaryDirectory();
    // Without the trailing separator the system may give.
    return directory.isEmpty() ? directory : juce::File(directory).getFullPathName();
}

void setTemporaryDirectoryOverride(const juce::String& directory)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    temporaryDirectoryOverride = directory;
}

// ---- Time and tones ----------------------------------------------------------------------

uint32_t getTickCount()
{
    if (const auto source = readHook(tickSource))
        return (*source)();
    return system::tickCount();
}

void setTickSource(std::function<uint32_t()> source)
{
    writeHook(tickSource, std::move(source));
}

void beep(unsigned frequencyHz, unsigned durationMs)
{
    if (const auto observer = readHook(beepObserver))
    {
        (*observer)(frequencyHz, durationMs);
        return;
    }
    if (durationMs == 0)
        return;
    system::tone(frequencyHz, durationMs);
}

void setBeepObserver(std::function<void(unsigned frequencyHz, unsigned durationMs)> observer)
{
    writeHook(beepObserver, std::move(observer));
}

// ---- Message box -------------------------------------------------------------------------

void showMessageBox(const juce::String& message)
{
    if (const auto handler = readHook(messageBoxHandler))
    {
        (*handler)(message);
        return;
    }
    // A modal loop, and any window, belongs to the message thread; from any other thread the box
    // is handed to it and shown there without waiting for the user.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && juce::MessageManager::getInstance()->isThisTheMessageThread())
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::InfoIcon, {}, message, "OK");
    else
        juce::MessageManager::callAsync([message] {
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, {}, message, "OK");
        });
}

void setMessageBoxHandler(std::function<void(const juce::String&)> handler)
{
    writeHook(messageBoxHandler, std::move(handler));
}

void tellUserWithoutWindow(const juce::String& message)
{
    if (const auto handler = readHook(messageBoxHandler))
        (*handler)(message);
    else
        system::tellUser(message);
}

// ---- Files -------------------------------------------------------------------------------

int wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode)
{
    return open(file, path, mode, false);
}

int openChosenFile(FILE** file, const wchar_t* path)
{
    return open(file, path, L"rb", true);
}

int deleteFile(const wchar_t* path)
{
    if (path == nullptr || path[0] == 0)
        return failed(path, { EINVAL, "the path is empty", false });
    const auto answer = attemptWhileHeld(FileCall::remove, path, [path] { return system::removeFile(path); });
    return answer.error == 0 ? 0 : failed(path, answer);
}

FileProblem lastFileProblem()
{
    return lastProblem;
}

juce::String describe(const juce::String& what, const FileProblem& problem)
{
    auto reason = problem.reason.trim();
    if (reason.isNotEmpty())
        reason = reason.substring(0, 1).toUpperCase() + reason.substring(1) + (reason.endsWithChar('.') ? "" : ".");
    return what + "\n" + problem.path + "\n" + reason;
}

FileProblem fileProblem(const juce::String& path, int error)
{
    return { path, system::errnoText(error), isFullError(error) };
}

bool readWholeFile(const wchar_t* path, std::unique_ptr<uint8_t[]>& data, int& size, FileProblem& problem)
{
    FILE* file = nullptr;
    if (wfopen_s(&file, path, L"rb") != 0 || file == nullptr)
    {
        problem = lastFileProblem();
        return false;
    }
    const int64_t length = fileLength(file);
    if (length < 0 || length > INT_MAX)
    {
        problem = length < 0 ? fileProblem(toString(path), errno)
                             : FileProblem { toString(path), "it is too large (2 GiB or more)", false };
        std::fclose(file);
        return false;
    }
    auto buffer = std::make_unique<uint8_t[]>((size_t) length);
    errno = 0;
    const size_t got = std::fread(buffer.get(), 1, (size_t) length, file);
    const int readError = std::ferror(file) != 0 && errno != 0 ? errno : 0;
    std::fclose(file);
    if (got != (size_t) length)
    {
        problem = readError != 0 ? fileProblem(toString(path), readError)
                                 : FileProblem { toString(path), "it became shorter while it was read", false };
        return false;
    }
    data = std::move(buffer);
    size = (int) got;
    return true;
}

void setFileCallHook(std::function<std::optional<SystemAnswer>(FileCall call, const juce::String& path)> hook)
{
    writeHook(fileCallHook, std::move(hook));
}

// ---- The end of the session -----------------------------------------------------------------

void setSessionEndBlockReason(void* window, const juce::String& reason)
{
    if (const auto observer = readHook(sessionEndReasonObserver))
        (*observer)(window, reason);
    else if (window != nullptr)
        system::sessionEndBlockReason(window, reason);
}

void setSessionEndBlockReasonObserver(std::function<void(void* window, const juce::String& reason)> observer)
{
    writeHook(sessionEndReasonObserver, std::move(observer));
}

// ---- Text --------------------------------------------------------------------------------

int wcscpy_s(wchar_t* dest, std::size_t size, const wchar_t* src)
{
    if (dest == nullptr || size == 0)
        return EINVAL;
    if (src == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    const auto length = std::wcslen(src);
    if (length >= size)
    {
        dest[0] = 0;
        return ERANGE;
    }
    std::wmemmove(dest, src, length + 1);
    return 0;
}

int wcscat_s(wchar_t* dest, std::size_t size, const wchar_t* src)
{
    if (dest == nullptr || size == 0)
        return EINVAL;
    if (src == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    // The existing text must end inside the buffer; never read past it looking for the end.
    const auto* end = std::wmemchr(dest, 0, size);
    if (end == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    const auto used = (std::size_t) (end - dest);
    const auto length = std::wcslen(src);
    if (used + length >= size)
    {
        dest[0] = 0;
        return ERANGE;
    }
    std::wmemmove(dest + used, src, length + 1);
    return 0;
}

juce::String toString(const wchar_t* text)
{
    return text != nullptr ? juce::String(text) : juce::String();
}
}
