#pragma once
// The operating-system services the tool relies on: the Windows calls themselves on Windows
// (PlatformWindows.cpp), the same behaviour on JUCE and the C++ library elsewhere
// (PlatformPosix.cpp). Each function keeps the behaviour the rest of the tool expects of
// the system call it stands for; tests can observe or steer the ones that touch the outside
// world (time, tones, message boxes, the work directory, files another program holds).

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace platform
{
// ---- Paths -------------------------------------------------------------------------------
// Separator the tool puts between a directory and a file name ('\\' on Windows, '/' here).
#if defined(_WIN32)
constexpr wchar_t pathSeparator = L'\\';
#else
constexpr wchar_t pathSeparator = L'/';
#endif

// Longest path the tool stores: fixed buffers of 260 wide characters including the terminator.
constexpr int maxPath = 260;

// ---- The work directory --------------------------------------------------------------------
// The folder of the tool's work files (the lock and the backup of an update among them, which
// must outlive a failure): a folder of the user's own that survives a reboot and the system's
// cleaners, never the temporary directory. By default $XDG_STATE_HOME/korven-update-tool
// (~/.local/state/korven-update-tool when that is not set) on Linux, and
// %LOCALAPPDATA%\korven-update-tool on Windows.
constexpr const char* workDirectoryName = "korven-update-tool";

// The file in the work directory that the running copy keeps locked: a second copy of the tool
// (of the same user) finds it taken and leaves the first copy's work files alone.
constexpr const wchar_t* workDirectoryLockName = L"qvd_in_use.lock";

struct WorkDirectory
{
    // Without a trailing separator; empty when the directory cannot be used.
    juce::String path;
    // What is wrong, naming the directory; empty when it can be used.
    juce::String problem;
};

// The work directory, checked at every call: made when it is missing (mode 0700 on Linux, with
// the folders above it that are missing), then it must be a folder and no link, and on Linux the
// user's own with no access for others (one others may enter but not write to is made private),
// under no folder that others could swap it in. Then this process takes the exclusive lock in it,
// if it does not hold it yet, and keeps it until the process ends; another copy that holds it
// makes the directory unusable for this one. Nothing is cached but the lock.
WorkDirectory workDirectory();

// Where the work directory is when no test moved it; empty when the system names no such place
// (no home folder). On Linux never in a folder of another user's: a HOME or XDG_STATE_HOME there
// (root started with a user's environment) gives way to the home the user database names.
juce::String defaultWorkDirectory();

// Tests use a directory of their own; an empty text restores the default. A lock this process
// holds on another directory is given up.
void setWorkDirectoryOverride(const juce::String& directory);

// ---- The system's temporary directory -------------------------------------------------------
// Where the system puts temporary files, without a trailing separator: GetTempPathW on Windows,
// $TMPDIR when it is an absolute path and /tmp otherwise elsewhere. The tool keeps nothing there;
// it only looks there for what an earlier tool, which kept its lock and backup there, left.
// Empty when the system names none.
juce::String temporaryDirectory();

// Tests use a directory of their own; an empty text restores the system's.
void setTemporaryDirectoryOverride(const juce::String& directory);

// What the platform layer did on its own about the work directory that its user may want to read
// about later (a folder's mode it set right, a HOME or LOCALAPPDATA it could not use): each text
// once per process, handed to the handler (the tool's log), or kept until one is set. Null: kept.
void setNoticeHandler(std::function<void(const juce::String& text)> handler);

// True when something (a file or a directory) exists at the path.
bool pathExists(const wchar_t* path);

// True when the path names a directory.
bool isDirectory(const wchar_t* path);

// The running executable's full path.
juce::String getExecutablePath();

// ---- Time and tones ----------------------------------------------------------------------
// Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
uint32_t getTickCount();

// Tests replace the tick source to make printed durations predictable; null restores it.
void setTickSource(std::function<uint32_t()> source);

// Plays a tone of the given frequency and duration on the default audio output when there is
// one, otherwise only waits for its duration. Blocks until the tone is over.
void beep(unsigned frequencyHz, unsigned durationMs);

// Tests observe every beep here (frequency, duration); when set, no tone plays and no time
// passes. Null restores the real tone.
void setBeepObserver(std::function<void(unsigned frequencyHz, unsigned durationMs)> observer);

// Suspends the calling thread for the given milliseconds.
void sleepMs(unsigned ms);

// ---- Message box -------------------------------------------------------------------------
// A modal information box with an empty title, the message and an "OK" button. Called on any
// other thread than the message thread, the box is shown there without waiting for the user.
void showMessageBox(const juce::String& message);

// Tests capture message boxes here instead of opening a window; null restores the window.
void setMessageBoxHandler(std::function<void(const juce::String&)> handler);

// A message to the user from a launch that ends before it has a window of its own: a line on
// standard error on Linux, where the launch's messages have always gone; a message box of the
// system's own on Windows, where a windowed program has no console and the framework may not run
// yet. The box waits for the user. A handler set above takes the message instead, on any system.
void tellUserWithoutWindow(const juce::String& message);

// ---- The end of the session -----------------------------------------------------------------
// True where the system asks the tool before it ends the session (log-off, shut-down, the restart
// after a system update) and takes a refusal: Windows' WM_QUERYENDSESSION, which the framework
// answers with whether the tool is quitting. Linux ends the session's programs with SIGTERM and,
// soon after, SIGKILL, whatever they do.
bool sessionEndCanBeRefused();

// While an update runs, the reason the tool holds the end of the session up, which Windows shows
// the user ("This app is preventing shutdown"); an empty reason removes it. `window` is the tool's
// top-level native window (null: none yet); called on the message thread. Nothing on Linux.
void setSessionEndBlockReason(void* window, const juce::String& reason);

// Tests observe the reasons here instead of the system (Wine does not keep them); null restores
// the system.
void setSessionEndBlockReasonObserver(std::function<void(void* window, const juce::String& reason)> observer);

// ---- Text --------------------------------------------------------------------------------
// Narrow (8-bit) text to wide text, terminator included: ASCII arrives unchanged, other bytes
// are read in the ANSI code page on Windows (MultiByteToWideChar) and as Latin-1 elsewhere.
// Writes at most wideLength characters and always terminates the output when wideLength > 0.
// Returns the characters written including the terminator.
int narrowToWide(const char* narrow, wchar_t* wide, int wideLength);

// Bounded copies into fixed wide buffers. They return 0 on success. When the result does not
// fit (or an argument is null) they return a non-zero error, leave an empty string in dest
// (when dest and size allow) and never write past dest[size - 1]: a path is refused, not cut.
int wcscpy_s(wchar_t* dest, std::size_t size, const wchar_t* src);
int wcscat_s(wchar_t* dest, std::size_t size, const wchar_t* src);

// ---- Files -------------------------------------------------------------------------------
// Opens a work file with a C runtime mode ("rb", "wb", "w", "r+b", "ab"...). The rules hold for
// every work file, present and future, so they live here and nowhere else:
//  - a link is never followed (the last part of the path), and nothing blocks: a FIFO or a
//    device is opened without waiting for a writer or reader, and then refused;
//  - only a regular file is read or written, on Linux only one of the user's own that no one
//    else may write to;
//  - a mode that writes from the start ("w...") creates the file anew: a regular file or a link
//    of that name is removed first, anything else there is refused.
// Returns 0 and sets *file, or a non-zero error (an errno value) and sets *file to null; then
// lastFileProblem() says why. A file another program holds for a moment (Windows: a sharing
// violation or access denied, as a virus scanner or an indexer that opens a file just written
// causes) is tried again for up to about a second and a half.
int wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);

// Opens a file the user chose, for reading raw bytes: links are followed (the user chose the
// name), but it is opened without blocking and must be a regular file. Same results as above.
int openChosenFile(FILE** file, const wchar_t* path);

// Deletes a file, or a link itself (never what it points to). 0 when it is gone or was never
// there; otherwise an error, and lastFileProblem() says why. Retried like an open while another
// program holds the file.
int deleteFile(const wchar_t* path);

// Why a file call failed, for the user: the file and the system's reason (or the rule that
// refused it).
struct FileProblem
{
    juce::String path;
    juce::String reason;
    // The disk, or the user's share of it, is full.
    bool full = false;
};

// Why this thread's last failing wfopen_s, openChosenFile or deleteFile failed.
FileProblem lastFileProblem();

// A message for the user about a file call that failed: what could not be done, then the file,
// then the system's reason, one per line (the tool's dialog breaks long paths only at lines).
juce::String describe(const juce::String& what, const FileProblem& problem);

// The problem of a read, write or flush of the open file at path that failed with the C
// runtime's error (errno).
FileProblem fileProblem(const juce::String& path, int error);

// A work file's whole content, opened under wfopen_s's rules. False, with `problem` saying why,
// when it cannot be opened, is too large to address (2 GiB or more) or gives fewer bytes than its
// length: a part of a file must never stand for the whole.
bool readWholeFile(const wchar_t* path, std::unique_ptr<uint8_t[]>& data, int& size, FileProblem& problem);

// What the system answered one attempt of a file call, and whether another program holds the
// file for a moment (only Windows says so).
struct SystemAnswer
{
    int error = 0;
    juce::String reason;
    bool heldByAnother = false;
};

enum class FileCall
{
    open,
    remove
};

// The attempts a file call makes while another program holds the file, and the pause between
// them: about a second and a half in all.
constexpr int heldFileAttempts = 30;
constexpr unsigned heldFilePauseMs = 50;

// Tests answer attempts of file calls in the system's place (what Windows answers while a virus
// scanner holds a file, on any system): the hook is asked before each attempt, and a failure it
// returns is taken as the system's; nothing lets the system answer. Null removes the hook.
void setFileCallHook(std::function<std::optional<SystemAnswer>(FileCall call, const juce::String& path)> hook);

// Makes what was written to the open file reach the disk before it returns: the C runtime's
// buffer, the system's cache and, where the system keeps it apart, the directory entry of the
// file at path (null skips it). False when any step fails. A backup or lock file that a power cut
// right after could leave short or missing would mislead the next update.
bool flushToDisk(FILE* file, const wchar_t* path);

// The open file's length, found by seeking to its end, with the position left at its start; -1
// when a seek or the position fails. 64-bit: the user may drop a file of any size.
int64_t fileLength(FILE* file);

// Converts a wide, zero-terminated path into a juce::String.
juce::String toString(const wchar_t* text);
}
