// The tool's start-up as a user sees it: from starting the process to its main window shown
// (mapped and viewable on the X server). The built tool runs on a virtual display of its own,
// watched from outside; each run is one sample, reported as mean and median.
#include "../app/ToolProcess.h"
#include "support/XWindows.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp is handed this process's own environment, so Xvfb starts with the benchmark's
// variables.
extern char** environ;

namespace
{
// Xvfb on the first free display number, which it reports through -displayfd.
class VirtualDisplay
{
public:
    // On any failure (no pipe, no Xvfb, no report) name stays empty and pid stays at or below
    // zero; the caller checks only name.
    VirtualDisplay()
    {
        int report[2];
        if (::pipe(report) != 0)
            return;
        const std::string fd = std::to_string(report[1]);
        const char* argv[] = { "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, report[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
        // With pid at -1 the read loop below is skipped and the destructor does nothing.
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(report[1]);

        char digits[16] = {};
        size_t length = 0;
        // Reads one byte at a time up to the newline, end of file, or 15 characters, which leaves
        // room for the zeroed terminator.
        while (pid > 0 && length + 1 < sizeof(digits) && ::read(report[0], digits + length, 1) == 1
               && digits[length] != '\n')
            ++length;
        ::close(report[0]);
        // A report of "1\n" gives length 1 and name ":1".
        if (length > 0)
            name = ":" + std::string(digits, length);
    }

    ~VirtualDisplay()
    {
        // Waiting after SIGTERM reaps Xvfb, so the display number is free again once the benchmark
        // ends.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    std::string name;

private:
    pid_t pid = -1;
};

void ToolStartUntilWindowShown(benchmark::State& state)
{
    // Held over every repetition, so no test's first copy runs beside the measured one.
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
    {
        state.SkipWithError(turn.unavailableReason().toRawUTF8());
        return;
    }
    VirtualDisplay display;
    if (display.name.empty())
    {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    xwindows::Connection x(display.name.c_str());
    testsupport::PrivateDirectory runtime, stateHome;
    const std::map<std::string, std::string> environment {
        { "DISPLAY", display.name },
        { "XDG_RUNTIME_DIR", runtime.get().getFullPathName().toStdString() },
        { "XDG_STATE_HOME", stateHome.get().getFullPathName().toStdString() },
    };

    for (auto _ : state)
    {
        // The clock starts before the process exists, so the spawn itself is counted.
        const auto start = std::chrono::steady_clock::now();
        apptest::ToolProcess tool({}, environment, stateHome.get());
        // Polled every 0.5 ms, much finer than the tests' 10 ms, so a sample's error stays well
        // under a millisecond.
        const bool shown = ! xwindows::waitForWindows(x, tool, 30000, std::chrono::microseconds(500)).empty();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (! shown)
        {
            state.SkipWithError("the tool showed no window");
            break;
        }
        // Only start to window counts; the quit below is outside the sample.
        state.SetIterationTime(elapsed.count());

        ::kill(tool.getPid(), SIGTERM);
        // Waiting for the exit means the next iteration's tool again starts as the first copy.
        tool.waitForExit();
    }
}

BENCHMARK(ToolStartUntilWindowShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
}
