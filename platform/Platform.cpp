#include "platform/Platform.h"

#include "platform/PlatformSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <cwchar>
#include <memory>
#include <mutex>

// The parts of the platform layer that are the same on every system: the tests' hooks, the
// message box and the bounded copies. The system calls are in PlatformPosix.cpp and
// PlatformWindows.cpp.
namespace platform
{
namespace
{
// The hooks that tests install are read from the link's threads as well as the message thread.
std::mutex hookMutex;
juce::String tempOverride;
std::shared_ptr<std::function<uint32_t()>> tickSource;
std::shared_ptr<std::function<void(unsigned, unsigned)>> beepObserver;
std::shared_ptr<std::function<void(const juce::String&)>> messageBoxHandler;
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
}

// ---- Paths -------------------------------------------------------------------------------

unsigned getTempPath(unsigned bufferLength, wchar_t* buffer)
{
    juce::String directory;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        directory = tempOverride;
    }
    if (directory.isEmpty())
        directory = system::temporaryDirectory();
    if (directory.isEmpty())
        return 0;
    if (! directory.endsWithChar((juce::juce_wchar) pathSeparator))
        directory << juce::String::charToString((juce::juce_wchar) pathSeparator);

    const auto* wide = directory.toWideCharPointer();
    const auto length = std::wcslen(wide);
    if (buffer == nullptr || length + 1 > bufferLength)
        return 0;
    std::wmemcpy(buffer, wide, length + 1);
    return (unsigned) length;
}

void setTempDirectoryOverride(const juce::String& directory)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    tempOverride = directory;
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
