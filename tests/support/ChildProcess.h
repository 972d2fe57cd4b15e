#pragma once
// A program run as a child process of a test (the built tool, or the test binary itself for a
// scenario that ends its process's message loop): started with chosen arguments and environment,
// its output captured in files, waited for with a limit, killed if it still runs at the end.

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{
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
    pid_t getPid() const { return pid; }

    // The exit code once the process has ended (a signal gives 128 + its number); nothing when
    // it still runs after timeoutMs.
    std::optional<int> waitForExit(int timeoutMs = 30000);
    bool isRunning();

    juce::String output() const { return outputFile.loadFileAsString(); }
    juce::String standardError() const { return errorFile.loadFileAsString(); }

private:
    pid_t pid = -1;
    std::optional<int> exitCode;
    juce::File outputFile, errorFile;

    JUCE_DECLARE_NON_COPYABLE(ChildProcess)
};

// A fresh private directory (0700), removed with its content at the end: for instance the
// runtime directory of a tool started by a test, so that its lock and socket meet neither other
// tests nor the user's running tool.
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
