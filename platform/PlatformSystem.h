#pragma once
// What Platform.cpp asks of the operating system once the tests' hooks have had their say; one
// file per system defines these (PlatformPosix.cpp, PlatformWindows.cpp). Not for the tool's
// other code, which calls Platform.h.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace platform::system
{
// The system's temporary directory, with or without a trailing separator; empty when there is
// none.
juce::String temporaryDirectory();

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t tickCount();

// Plays the tone, or waits for its duration when no tone can be played.
void tone(unsigned frequencyHz, unsigned durationMs);

// Shows a launch's message where its user sees it without a window of the tool's.
void tellUser(const juce::String& message);

// Gives the window the reason it holds the end of the session up, or takes it away (empty).
void sessionEndBlockReason(void* window, const juce::String& reason);
}
