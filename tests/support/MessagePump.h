#pragma once
// Runs the JUCE message loop from a test until a condition holds or a time limit passes.

#include <juce_events/juce_events.h>

#include <functional>

namespace testsupport
{
// Pumps the message loop in short slices until `done` returns true; false when `timeoutMs`
// passed first. The limit only guards against a hang; tests never assert on the time taken.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// Pumps the message loop for `ms` milliseconds (lets queued messages and timers run).
void pumpFor(int ms);
}
