// The platform layer on the Windows calls the tool was designed against.
#include "platform/Platform.h"
#include "platform/PlatformSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <io.h>
#include <windows.h>

namespace platform::system
{
juce::String temporaryDirectory()
{
    // GetTempPathW never returns more than MAX_PATH + 1 characters; a failure leaves it empty.
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW((DWORD) (MAX_PATH + 2), buffer);
    if (length == 0 || length >= MAX_PATH + 2)
        return {};
    return juce::String(buffer);
}

uint32_t tickCount()
{
    return (uint32_t) ::GetTickCount();
}

void tone(unsigned frequencyHz, unsigned durationMs)
{
    // Beep takes 37 to 32767 Hz and returns at once when it cannot play; the caller expects the
    // time to pass either way.
    if (frequencyHz < 37 || frequencyHz > 32767 || ! ::Beep(frequencyHz, durationMs))
        ::Sleep(durationMs);
}

void tellUser(const juce::String& message)
{
    // The system's own box: it needs no message loop of the framework's, and comes to the front
    // although the launch has no window of its own.
    ::MessageBoxW(nullptr, message.toWideCharPointer(), juce::String(JUCE_APPLICATION_NAME_STRING).toWideCharPointer(),
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

void sessionEndBlockReason(void* window, const juce::String& reason)
{
    // Only the thread that made the window may set its reason: the message thread.
    const auto hwnd = static_cast<HWND>(window);
    if (reason.isEmpty())
        ::ShutdownBlockReasonDestroy(hwnd);
    else
        ::ShutdownBlockReasonCreate(hwnd, reason.toWideCharPointer());
}
}

namespace platform
{
// ---- The end of the session -----------------------------------------------------------------

bool sessionEndCanBeRefused()
{
    return true;
}

// ---- Paths -------------------------------------------------------------------------------

// Relative paths count from the working directory, as the system resolves them.
bool pathExists(const wchar_t* path)
{
    return path != nullptr && path[0] != 0 && ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const wchar_t* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    return path != nullptr && path[0] != 0 && ::GetFileAttributesExW(path, GetFileExInfoStandard, &data)
           && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

juce::String getExecutablePath()
{
    // The length is not known beforehand; a cut-off result fills the buffer exactly.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), (DWORD) buffer.size());
        if (length == 0)
            return {};
        if (length < buffer.size())
            return juce::String(buffer.data());
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

// ---- Time and tones ----------------------------------------------------------------------

void sleepMs(unsigned ms)
{
    ::Sleep(ms);
}

// ---- Text --------------------------------------------------------------------------------

int narrowToWide(const char* narrow, wchar_t* wide, int wideLength)
{
    if (wide == nullptr || wideLength <= 0)
        return 0;
    if (narrow == nullptr)
        narrow = "";
    const int written = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, wide, wideLength);
    if (written > 0)
        return written;

    // Too long for the buffer: the conversion fails whole, so convert it all and keep what fits.
    const int needed = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, nullptr, 0);
    if (needed <= 0)
    {
        wide[0] = 0;
        return 1;
    }
    std::vector<wchar_t> whole((size_t) needed);
    ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, whole.data(), needed);
    const int kept = wideLength - 1;
    std::copy(whole.begin(), whole.begin() + kept, wide);
    wide[kept] = 0;
    return wideLength;
}

// ---- Files -------------------------------------------------------------------------------

int wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode)
{
    if (file == nullptr)
        return EINVAL;
    *file = nullptr;
    if (path == nullptr || mode == nullptr || path[0] == 0 || mode[0] == 0)
        return EINVAL;
    // Modes are plain ASCII; msvcrt would skip what it does not know and open the file anyway.
    for (std::size_t i = 0; mode[i] != 0; ++i)
        if (i >= 15 || mode[i] < 0x20 || mode[i] > 0x7E)
            return EINVAL;
    if (isDirectory(path))
        return EACCES;
    // Narrow names would be read in the ANSI code page, so the wide path goes through as it is.
    const errno_t error = ::_wfopen_s(file, path, mode);
    if (error != 0)
    {
        *file = nullptr;
        return error;
    }
    return *file != nullptr ? 0 : EINVAL;
}

bool flushToDisk(FILE* file, const wchar_t*)
{
    if (file == nullptr || std::fflush(file) != 0)
        return false;
    // The file's cache goes to the disk; NTFS journals the directory entry itself.
    const auto handle = (HANDLE) ::_get_osfhandle(::_fileno(file));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) != 0;
}

int64_t fileLength(FILE* file)
{
    if (::_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    const int64_t length = ::_ftelli64(file);
    if (length < 0 || ::_fseeki64(file, 0, SEEK_SET) != 0)
        return -1;
    return length;
}
}
