#pragma once
// The operating-system services the tool relies on: the Windows calls themselves on Windows
// (PlatformWindows.cpp), the same behaviour on JUCE and the C++ library elsewhere
// (PlatformPosix.cpp). Each function keeps the behaviour the rest of the tool expects of
// the system call it stands for; tests can observe or steer the ones that touch the outside
// world (time, tones, message boxes, the temporary directory).

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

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

// Writes the temporary directory, with a trailing separator, into buffer (at most bufferLength
// characters including the terminator). Returns the number of characters written without the
// terminator, or 0 on failure (buffer too small, no directory), leaving buffer untouched.
unsigned getTempPath(unsigned bufferLength, wchar_t* buffer);

// Tests point the temporary directory elsewhere; an empty text restores the system's.
void setTempDirectoryOverride(const juce::String& directory);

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
// Opens a file named by a wide path with a C runtime mode ("rb", "wb", "w"...). Returns 0 and
// sets *file on success; otherwise returns a non-zero error and sets *file to null. A directory
// is refused with EACCES in every mode, as the system call refuses it.
int wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);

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
