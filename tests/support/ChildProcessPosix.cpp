/*
 * Starts a test's child process with posix_spawn, with its standard streams set to /dev/null and
 * the output files, then polls waitpid until the child ends or a deadline passes. Once seen, the
 * exit code is kept for later waits and for isRunning. The destructor kills and reaps a child that
 * still runs. toolPlace and PrivateDirectory give a started tool directories of its own.
 */
#include "support/ChildProcess.h"

#include "platform/Platform.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport
{
ChildProcess::ChildProcess(const juce::File& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const juce::File& outputFile_,
                           const juce::File& errorFile_)
    : outputFile(outputFile_), errorFile(errorFile_ == juce::File() ? outputFile_ : errorFile_)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text(*entry);
        // The name is everything before the first '='. Any name in `environment` drops its
        // inherited entry, so an empty value removes the variable and a non-empty one is added
        // just once below.
        if (environment.count(text.substr(0, text.find('='))) == 0)
            variables.push_back(text);
    }
    for (const auto& [name, value] : environment)
        if (! value.empty())
            variables.push_back(name + "=" + value);

    const std::string path = program.getFullPathName().toStdString();
    std::vector<char*> argv { const_cast<char*>(path.c_str()) };
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.getFullPathName().toRawUTF8(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With no separate error file, descriptor 2 becomes a copy of the already opened descriptor 1,
    // so both streams share one file and one offset.
    if (errorFile == outputFile)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.getFullPathName().toRawUTF8(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number instead of setting errno; on failure pid is set back to
    // -1 so that started() is false.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    if (isRunning())
    {
        ::kill(pid, SIGKILL);
        // Reaps the killed child so it does not stay a zombie; the wait is bounded in case it does
        // not end.
        waitForExit(10000);
    }
}

bool ChildProcess::isRunning() { return started() && ! waitForExit(0).has_value(); }

std::optional<int> ChildProcess::waitForExit(int timeoutMs)
{
    if (exitCode.has_value() || ! started())
        return exitCode;

    // With timeoutMs 0 the deadline is already reached, so isRunning makes a single WNOHANG poll.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            // A signal gives 128 plus its number, so SIGKILL (9) from the destructor reads as 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode;
        }
        if (done < 0 || juce::Time::getMillisecondCounter() >= deadline)
            return std::nullopt;
        juce::Thread::sleep(5);
    }
}

ToolPlace toolPlace(const juce::File& runtimeDirectory, const juce::File& stateDirectory)
{
    // The claim lives in the work directory: without a state directory of its own, the tool keeps
    // both in the private runtime directory, away from the user's.
    const auto state = stateDirectory != juce::File() ? stateDirectory : runtimeDirectory;
    // Instance and work directory are the same: with no stateDirectory both are the runtime
    // directory's child named platform::workDirectoryName.
    const auto work = state.getChildFile(platform::workDirectoryName);
    return { work,
             work,
             { { "XDG_RUNTIME_DIR", runtimeDirectory.getFullPathName().toStdString() },
               { "XDG_STATE_HOME", state.getFullPathName().toStdString() } } };
}

PrivateDirectory::PrivateDirectory()
{
    // Made and named in one step: test processes run side by side, and two that picked the same
    // free name would share the directory (and one would delete it under the other).
    char name[] = "/tmp/korven-app-test-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700; on failure
    // `directory` stays a default File.
    if (::mkdtemp(name) != nullptr)
        directory = juce::File(name);
}

PrivateDirectory::~PrivateDirectory() { directory.deleteRecursively(); }
}
