#pragma once
// The built tool as a real process, and the turn that tests running it as the first copy take.
// Header only: the app tests and the start-up benchmark each say where the tool is (QVD_TOOL_PATH).

#include "support/ChildProcess.h"

namespace apptest
{
// The tool with these arguments and environment (as ChildProcess takes them), its standard output
// and error in new files in outputDirectory.
class ToolProcess : public testsupport::ChildProcess
{
public:
    ToolProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                const juce::File& outputDirectory)
        : ChildProcess(juce::File(QVD_TOOL_PATH), arguments, environment,
                       outputDirectory.getNonexistentChildFile("tool-out", ".txt"),
                       outputDirectory.getNonexistentChildFile("tool-err", ".txt"))
    {
    }
};

// Held by a test that runs the real tool as the first copy. On Windows the tool's lock and pipe
// are the user's, whatever the test's directories: such tests run one at a time.
class FirstCopyTurn
{
public:
    FirstCopyTurn()
    {
        if (! testsLock.enter(120000))
            reason = "another test kept the tool's turn for two minutes";
    }

    // Empty when the test may go on; else why not.
    juce::String unavailableReason() const { return reason; }

private:
    juce::InterProcessLock testsLock { "korven-update-tool-tests" };
    juce::String reason;
};
}
