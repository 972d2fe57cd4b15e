#pragma once
// A program run as a child process of a test (the built tool, or the test binary itself for a
// scenario that ends its process's message loop): started with chosen arguments and environment,
// its output captured in files, waited for with a limit, killed if it still runs at the end.
// posix_spawn and waitpid on Linux (ChildProcessPosix.cpp), CreateProcessW on Windows
// (ChildProcessWindows.cpp).

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{
// How long a child process (the tool, or the test binary) may take to start, to draw or to end
// before the test takes it for hung. A ThreadSanitizer build on a machine loaded several times
// over its cores takes many seconds for each: this limit is for hangs only.
constexpr int childHangMs = 120000;

class ChildProcess
{
public:
    // Variables in `environment` replace the inherited ones; an empty value removes one. Standard
    // input is empty; standard output goes to outputFile, and standard error to errorFile, or
    // into outputFile as well when there is no errorFile.
    ChildProcess(const juce::File& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, const juce::File& outputFile,
                 const juce::File& errorFile = {});
    // Kills the process if it still runs.
    ~ChildProcess();

    bool started() const { return pid > 0; }
    // The system's process identifier.
    pid_t getPid() const { return pid; }

    // The exit code once the process has ended (a signal gives 128 + its number; on Windows the
    // process's own exit code); nothing when it still runs after timeoutMs.
    std::optional<int> waitForExit(int timeoutMs = childHangMs);
    bool isRunning();

    juce::String output() const { return outputFile.loadFileAsString(); }
    juce::String standardError() const { return errorFile.loadFileAsString(); }

private:
    pid_t pid = -1;
    void* processHandle = nullptr; // Windows: the process, kept open until the object goes
    std::optional<int> exitCode;
    juce::File outputFile, errorFile;

    JUCE_DECLARE_NON_COPYABLE(ChildProcess)
};

// Where a tool that a test starts keeps its lock, its hand-off and its work files, apart from other
// tests and from the user's own tool: the instance directory that the test's own
// platform::SingleInstance takes to meet it, the tool's work directory, and the environment that
// sends the child there. On Linux the claim and its socket live in the work directory, in the
// state directory ($XDG_STATE_HOME), or in the runtime directory when no state directory is given
// (for launches that only hand over). On Windows the environment cannot move the lock and pipe,
// which are the user's: the test uses the default ones (tests that start the tool take turns), and
// %LOCALAPPDATA% holds the work directory; a default stateDirectory leaves the work directory
// where the user's tool has it.
struct ToolPlace
{
    juce::File instanceDirectory;
    juce::File workDirectory;
    std::map<std::string, std::string> environment;
};
ToolPlace toolPlace(const juce::File& runtimeDirectory, const juce::File& stateDirectory = {});

// A fresh private directory (0700; on Windows a new folder in the user's temporary directory),
// removed with its content at the end: for instance the runtime directory of a tool started by a
// test, so that its lock and socket meet neither other tests nor the user's running tool.
class PrivateDirectory
{
public:
    PrivateDirectory();
    ~PrivateDirectory();
    const juce::File& get() const { return directory; }

private:
    juce::File directory;
    JUCE_DECLARE_NON_COPYABLE(PrivateDirectory)
};
}
