// A second launch of the real tool while the first runs: the running window here in the test,
// wired to its instance directory as the tool's start wires it, and a real second process of the
// built tool. The second process gets no display at all: had it gone on to open a window, it
// would have failed and said so.
#include "app/ToolStart.h"
#include "platform/SingleInstance.h"

#include "AppTestSupport.h"
#include "ToolProcess.h"
#include "support/OnDesktop.h"
#include "support/RecordingListener.h"
#include "support/TextCount.h"

#include <gtest/gtest.h>

namespace
{
const juce::String presetFailure = "Something error... Can't load preset.\n";

// A debug build of JUCE names its version on standard error as the program loads.
juce::String withoutVersionLine(const juce::String& text)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines(text))
        if (line.isNotEmpty() && ! line.startsWith("JUCE v"))
            lines.add(line);
    return lines.joinIntoString("\n");
}

class SecondLaunch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(instance.claim({}), platform::SingleInstance::Claim::primary);
        running = std::make_unique<apptest::RunningApplication>(juce::String(), &instance);
        ASSERT_TRUE(testsupport::deliverPosted());
    }

    void TearDown() override { running.reset(); }

    // The exit code of a second launch with these arguments, once its parameters are handled;
    // what it said on standard error goes to `said`, and must be nothing when not asked for.
    int launch(const std::vector<std::string>& arguments, juce::String* said = nullptr)
    {
        auto environment = place.environment;
        environment["DISPLAY"] = "";
        apptest::ToolProcess second(arguments, environment, output.get());
        const auto exitCode = second.waitForExit();
        if (said != nullptr)
            *said = withoutVersionLine(second.standardError());
        else
            EXPECT_TRUE(withoutVersionLine(second.standardError()).isEmpty()) << second.standardError();
        EXPECT_TRUE(testsupport::deliverPosted());
        return exitCode.value_or(-1);
    }

    MainComponent& component() { return running->mainComponent(); }

    testsupport::PrivateDirectory runtime, output;
    testsupport::ToolPlace place = testsupport::toolPlace(runtime.get());
    platform::SingleInstance instance { app::instanceName, place.instanceDirectory };
    std::unique_ptr<apptest::RunningApplication> running;
};

TEST_F(SecondLaunch, ItsParametersReachTheRunningWindowAsOneNameWithQuotes)
{
    // A preset stored under the exact string the framework builds from two arguments, the first
    // with a blank: quoted, the two joined by one blank.
    component().teNcsPage->setText("abc");
    component().savePreset(L"\"my preset\" x");
    component().teNcsPage->setText({});

    ASSERT_EQ(launch({ "my preset", "x" }), 0);
    EXPECT_EQ(component().teNcsPage->getText(), "abc");
    EXPECT_EQ(testsupport::countOf(apptest::logText(component()), presetFailure), 0);
    EXPECT_EQ(component().ibExecute->getButtonText(), "UPDATE");

    // The same words without the quotes are another name, which the store does not hold.
    ASSERT_EQ(launch({ "my", "preset", "x" }), 0);
    EXPECT_EQ(testsupport::countOf(apptest::logText(component()), presetFailure), 1);
}

// A launch from another session of the same user (ssh, su), with a runtime directory of its own:
// it used to find no running copy and start a second one beside the first.
TEST_F(SecondLaunch, FromAnotherSessionItsParametersReachTheRunningWindow)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the claim of one copy is the session's own on Windows";
#endif
    testsupport::PrivateDirectory otherSession;
    place.environment["XDG_RUNTIME_DIR"] = otherSession.get().getFullPathName().toStdString();
    ASSERT_EQ(launch({ "from", "ssh" }), 0);
    EXPECT_EQ(testsupport::countOf(apptest::logText(component()), presetFailure), 1);
    EXPECT_EQ(component().ibExecute->getButtonText(), "UPDATE");
}

TEST_F(SecondLaunch, WithoutParametersItChangesNothing)
{
    const int windows = testsupport::windowsOnDesktop();

    ASSERT_EQ(launch({}), 0);
    EXPECT_EQ(apptest::logText(component()), "Test!\n");
    EXPECT_EQ(component().ibExecute->getButtonText(), "Execute");
    EXPECT_EQ(testsupport::windowsOnDesktop(), windows);
}

// About a megabyte of parameters, more than a hand-off carries: the launch says they are too long,
// and the running window is left as it was. (The first copy used to drop them, and the launch then
// said that the running copy did not answer.)
TEST_F(SecondLaunch, WithParametersTooLongToHandOverItSaysSo)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Windows command line holds at most 32767 characters";
#endif
    // No single argument may exceed 128 KiB on Linux.
    const std::vector<std::string> arguments(10, std::string(110000, 'p'));
    juce::String said;
    EXPECT_EQ(launch(arguments, &said), 1);
    EXPECT_EQ(said, "KORVEN Update Tool is already running, but the parameters are too long to hand over to it "
                    "(1100009 bytes; at most 1048576).");
    EXPECT_EQ(apptest::logText(component()), "Test!\n");
    EXPECT_EQ(component().ibExecute->getButtonText(), "Execute");
}

// Once the first copy begins to quit, its message loop ends after the current message: a preset
// handed over then would never be applied, while the launch that sent it was told it was. The
// first stops taking hand-offs as it begins to quit, so that a later launch finds nobody to hand
// over to: it says so, or starts on its own once the first has gone.
TEST_F(SecondLaunch, OnceTheFirstBeginsToQuitNothingIsHandedOverToIt)
{
    running->application().carriesOutQuitRequests = true;
    running->application().systemRequestedQuit();
    EXPECT_EQ(running->application().messageLoopsEnded, 1);

    platform::SingleInstance later(app::instanceName, place.instanceDirectory);
    EXPECT_EQ(later.claim("late preset", 300), platform::SingleInstance::Claim::noAnswer);
    EXPECT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(testsupport::countOf(apptest::logText(component()), presetFailure), 0);
}
}
