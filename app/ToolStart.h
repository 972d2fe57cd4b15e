#pragma once
// The tool's start: a later launch hands its parameters to the running copy and ends; the first
// runs the application object until it quits.

#include <juce_core/juce_core.h>

#include <functional>

namespace app
{
// The name of the running copy's lock and hand-off (see platform::SingleInstance).
constexpr const char* instanceName = "korven-update-tool";

// Everything main() does; returns the process's exit code. Each system has its own
// (ToolStartPosix.cpp, ToolStartWindows.cpp): where the parameters come from and how the
// system's quit request reaches the application differ.
int run(int argc, char* argv[]);

// The part of run() that is the same everywhere: hands `parameters` (the very string the
// framework gives initialise) to a running copy and returns, or becomes the first copy and runs
// the framework through frameworkMain. onMessageThreadFirst runs on the message thread as the
// framework creates the application object.
int handOverOrRun(const juce::String& parameters, const std::function<int()>& frameworkMain,
                  std::function<void()> onMessageThreadFirst = {});
}
