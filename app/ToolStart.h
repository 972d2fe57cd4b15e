#pragma once
// The tool's start: a later launch hands its parameters to the running copy and ends; the first
// runs the application object until it quits.

namespace app
{
// The name of the lock and socket files of the running copy (see platform::SingleInstance).
constexpr const char* instanceName = "korven-update-tool";

// Everything main() does; returns the process's exit code.
int run(int argc, char* argv[]);
}
