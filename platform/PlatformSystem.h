#pragma once
// What Platform.cpp asks of the operating system once the tests' hooks have had their say; one
// file per system defines these (PlatformPosix.cpp, PlatformWindows.cpp). Not for the tool's
// other code, which calls Platform.h.

#include "platform/Platform.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>

namespace platform::system
{
// The work directory where the system keeps a user's application state; empty when there is
// none.
juce::String defaultWorkDirectory();

// The system's temporary directory, as the system names it; empty when it names none.
juce::String temporaryDirectory();

// Makes the work directory when it is missing, then checks it. Empty when it can be used,
// otherwise what is wrong with it ("it belongs to another user"), without its name.
juce::String prepareWorkDirectory(const juce::String& directory);

// One attempt at the exclusive lock on the file at lockPath (made when missing, never through a
// link), without waiting; it is kept in `handle` until unlockWorkDirectory. Error 0 when it is
// held now; otherwise the reason says why not, and heldByAnother whether another program holds
// the file for a moment only (Windows: a sharing violation, as from a virus scanner), which is
// tried again as any work file is.
SystemAnswer lockWorkDirectory(const juce::String& lockPath, intptr_t& handle);
void unlockWorkDirectory(intptr_t handle);
// The text for a lock that another process holds.
constexpr const char* lockHeldText = "another copy of KORVEN Update Tool is using it";

// Tells the tool's log what the platform layer did on its own (a mode it set right, a setting it
// could not use), once per process; kept until a handler is set (platform::setNoticeHandler).
void notice(const juce::String& text);

// A C runtime mode taken apart.
struct OpenMode
{
    bool read = false;
    bool write = false;
    bool createAnew = false; // "w": whatever was there goes first
    bool append = false;
    bool binary = false;
    char text[16] = {}; // the mode itself, for the C runtime
};

// One attempt at opening a file under the rules of platform::wfopen_s (followLinks false) or of
// platform::openChosenFile (true, reading only). On success *file is set and the answer's
// error is 0.
SystemAnswer openFile(const wchar_t* path, const OpenMode& mode, bool followLinks, FILE** file);

// One attempt at deleting a file or link; a missing one is no error.
SystemAnswer removeFile(const wchar_t* path);

// The C runtime's text for an errno value.
juce::String errnoText(int error);

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t tickCount();

// Plays the tone, or waits for its duration when no tone can be played.
void tone(unsigned frequencyHz, unsigned durationMs);

// Shows a launch's message where its user sees it without a window of the tool's.
void tellUser(const juce::String& message);

// Gives the window the reason it holds the end of the session up, or takes it away (empty).
void sessionEndBlockReason(void* window, const juce::String& reason);
}

namespace platform
{
// The reasons the rules give, the same on every system.
namespace refusal
{
constexpr const char* link = "it is a symbolic link or another kind of link, which the tool does not follow";
constexpr const char* notRegular = "it is not a regular file (a FIFO, a device, a socket or a folder)";
constexpr const char* folder = "it is a folder";
constexpr const char* otherOwner = "it belongs to another user";
constexpr const char* othersMayWrite = "other users may write to it";
}
}
