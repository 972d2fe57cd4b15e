#pragma once
// The built tool as a real process: started with chosen arguments and environment, its output
// captured in files, waited for with a limit.

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace apptest
{
// The tool executable of this build.
juce::File toolExecutable();

class ToolProcess
{
public:
    // Variables in `environment` replace the inherited ones; an empty value removes one.
    ToolProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                const juce::File& outputDirectory);
    // Kills the process if it still runs.
    ~ToolProcess();

    bool started() const { return pid > 0; }
    pid_t getPid() const { return pid; }

    // The exit code once the process has ended (a signal gives 128 + its number); nothing when
    // it still runs after timeoutMs.
    std::optional<int> waitForExit(int timeoutMs = 30000);
    bool isRunning();

    juce::String standardError() const { return errorFile.loadFileAsString(); }

private:
    pid_t pid = -1;
    std::optional<int> exitCode;
    juce::File outputFile, errorFile;

    JUCE_DECLARE_NON_COPYABLE(ToolProcess)
};

// A fresh private directory (0700), removed with its content at the end: the runtime directory
// of a tool started by a test, so that its lock and socket meet neither other tests nor the
// user's running tool.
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

// Held by a test that runs the real tool as the first copy. The framework keeps one machine-wide
// lock for the tool, whatever the user or the socket directory: such tests run one at a time,
// and not at all while someone's own tool holds that lock.
class FirstCopyTurn
{
public:
    FirstCopyTurn();
    // Empty when the test may go on; else why not.
    juce::String unavailableReason() const { return reason; }

private:
    juce::InterProcessLock testsLock { "korven-update-tool-tests" };
    juce::String reason;
};
}
