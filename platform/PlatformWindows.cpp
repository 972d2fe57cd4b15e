// The platform layer on the Windows calls the tool was designed against, and the work directory
// in %LOCALAPPDATA% with its files opened through CreateFileW under the work files' rules.
#include "platform/Platform.h"
#include "platform/PlatformSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace platform
{
namespace
{
// The system's own text for an error, as Windows shows it, with its number.
juce::String windowsErrorText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    juce::String message = length > 0 && text != nullptr ? juce::String(text).trim() : juce::String();
    ::LocalFree(text);
    message = message.trimCharactersAtEnd(".");
    return (message.isNotEmpty() ? message + " " : juce::String()) + "(error " + juce::String((juce::int64) error)
           + ")";
}

// A failed call's answer: the C runtime's number for it, the system's text, and whether another
// program holds the file for a moment (a scanner or an indexer that opened a file just written,
// or a file whose deletion waits for its last handle).
SystemAnswer answerFor(DWORD error)
{
    int code = EIO;
    switch (error)
    {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: code = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: code = EACCES; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: code = EEXIST; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: code = ENOSPC; break;
        default: break;
    }
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
    return { code, windowsErrorText(error), held };
}

// Why the rules refuse the open handle, or null: only a file on a disk, no folder, no link.
const char* refusalOf(HANDLE handle)
{
    if (::GetFileType(handle) != FILE_TYPE_DISK)
        return refusal::notRegular;
    BY_HANDLE_FILE_INFORMATION information {};
    if (! ::GetFileInformationByHandle(handle, &information))
        return refusal::notRegular;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return refusal::link;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return refusal::folder;
    return nullptr;
}
}
}

namespace platform::system
{
juce::String defaultWorkDirectory()
{
    // %LOCALAPPDATA%, the user's own folder that is not roamed and that Storage Sense and Disk
    // Cleanup leave alone (unlike %TEMP%). The variable comes first, as the user sees and may
    // move it; the known folder serves a process started without it.
    juce::String local;
    // Its length first: a value too long to use is named in the log, not passed over in silence.
    std::vector<wchar_t> variable(::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0) + 1, 0);
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", variable.data(), (DWORD) variable.size());
    const juce::String value(variable.data());
    if (length > MAX_PATH && length < variable.size())
        notice("LOCALAPPDATA is longer than " + juce::String(MAX_PATH) + " characters (" + juce::String((int) length)
               + "), so the work directory is in the Local AppData folder instead. LOCALAPPDATA:\n" + value);
    else if (length > 0 && length < variable.size() && juce::File::isAbsolutePath(value))
        local = value;
    if (local.isEmpty())
    {
        PWSTR known = nullptr;
        if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)))
            local = juce::String(known);
        ::CoTaskMemFree(known);
    }
    if (local.isEmpty())
        return {};
    return juce::File(local).getChildFile(workDirectoryName).getFullPathName();
}

juce::String temporaryDirectory()
{
    // %TMP%, %TEMP% or the profile's folder, with a trailing backslash; 0 when it fails, and more
    // than the buffer when the buffer is too small.
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length >= MAX_PATH + 2)
        return {};
    return juce::String(buffer);
}

juce::String prepareWorkDirectory(const juce::String& directory)
{
    const auto* path = directory.toWideCharPointer();
    DWORD attributes = ::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return "it cannot be looked at (" + windowsErrorText(error) + ")";
        const auto made = juce::File(directory).createDirectory();
        if (made.failed())
            return "it cannot be created (" + made.getErrorMessage() + ")";
        attributes = ::GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return "it cannot be looked at (" + windowsErrorText(::GetLastError()) + ")";
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "it is a link (a junction or a symbolic link), which the tool does not follow";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return "it is not a folder";
    return {};
}

SystemAnswer lockWorkDirectory(const juce::String& lockPath, intptr_t& handle)
{
    // Opened without sharing: another copy's open fails for as long as this one runs.
    const HANDLE file = ::CreateFileW(lockPath.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        // A copy of the tool, or a scanner or an indexer that opened the file for a moment: only
        // one that keeps it past the retries is taken for a copy.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return { EACCES, lockHeldText, true };
        auto answer = answerFor(error);
        answer.reason = "its lock file " + lockPath + " cannot be opened (" + answer.reason + ")";
        return answer;
    }
    if (const auto* refused = refusalOf(file))
    {
        ::CloseHandle(file);
        return { EINVAL, "its lock file " + lockPath + " cannot be used: " + refused, false };
    }
    handle = (intptr_t) file;
    return {};
}

void unlockWorkDirectory(intptr_t handle)
{
    ::CloseHandle((HANDLE) handle);
}

SystemAnswer openFile(const wchar_t* path, const OpenMode& mode, bool followLinks, FILE** file)
{
    const DWORD attributes = ::GetFileAttributesW(path);
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    const bool isLink = exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A folder is refused before it is opened: its open answers "access denied", which would
    // be waited on as a file another program holds.
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && ! isLink)
        return { EISDIR, refusal::folder, false };
    if (isLink && ! followLinks && ! mode.createAnew)
        return { ELOOP, refusal::link, false };

    if (mode.createAnew && exists)
    {
        // Whatever had the name goes first, so that the file written is the one made here.
        const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path) : ::DeleteFileW(path);
        if (! removed && ::GetLastError() != ERROR_FILE_NOT_FOUND)
            return answerFor(::GetLastError());
    }

    DWORD access = 0;
    if (mode.read)
        access |= GENERIC_READ;
    if (mode.write)
        access |= mode.append && ! mode.read ? FILE_APPEND_DATA : GENERIC_WRITE;
    const DWORD disposition = mode.createAnew ? CREATE_NEW : (mode.append ? OPEN_ALWAYS : OPEN_EXISTING);
    // Shared as the C runtime shares its files; a link itself is opened, never what it names.
    const HANDLE handle = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return answerFor(::GetLastError());
    if (const auto* refused = refusalOf(handle))
    {
        ::CloseHandle(handle);
        return { EINVAL, refused, false };
    }

    int flags = mode.binary ? _O_BINARY : _O_TEXT;
    flags |= mode.read && mode.write ? _O_RDWR : (mode.write ? _O_WRONLY : _O_RDONLY);
    if (mode.append)
        flags |= _O_APPEND;
    const int fd = ::_open_osfhandle((intptr_t) handle, flags);
    if (fd < 0)
    {
        ::CloseHandle(handle);
        return { EMFILE, errnoText(EMFILE), false };
    }
    *file = ::_fdopen(fd, mode.text);
    if (*file == nullptr)
    {
        const int error = errno;
        ::_close(fd);
        return { error, errnoText(error), false };
    }
    return {};
}

SystemAnswer removeFile(const wchar_t* path)
{
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return { EISDIR, refusal::folder, false };
    // A link to a folder is removed as a folder; the folder it names stays.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path) : ::DeleteFileW(path);
    if (removed || ::GetLastError() == ERROR_FILE_NOT_FOUND)
        return {};
    return answerFor(::GetLastError());
}

juce::String errnoText(int error)
{
    // msvcrt keeps the text per thread.
    return juce::String(std::strerror(error));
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
