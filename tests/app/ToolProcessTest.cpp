// The built tool as the first copy: its start with and without a display, its one window as the
// X server sees it, and its two ways of quitting that delete the work files.
#include "ToolProcess.h"
#include "support/TextCount.h"
#include "support/Screenshots.h"
#include "support/XWindows.h"

#include <gtest/gtest.h>

#if ! defined(_WIN32)
#include <csignal>
#endif

namespace
{
using apptest::ToolProcess;

const char* const workFiles[] = { "tmpwrite.bin", "qvd_tmp_read.tmp", "qvd_read_version.bin" };
// The update's own files, which only the update removes.
const char* const keptFiles[] = { "qvd_backup.tmp", "qvd_update.lock" };

class ToolProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (turn.unavailableReason().isNotEmpty())
            GTEST_SKIP() << turn.unavailableReason();
    }

    std::map<std::string, std::string> environment() const { return place.environment; }

    apptest::FirstCopyTurn turn;
    testsupport::PrivateDirectory runtime, state, output;
    testsupport::ToolPlace place = testsupport::toolPlace(runtime.get(), state.get());
    xwindows::Connection x;
};

TEST_F(ToolProcessTest, WithoutADisplayItSaysSoInOneLineAndFails)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Windows session always has a desktop to show the window on";
#endif
    auto env = environment();
    env["DISPLAY"] = "";
    ToolProcess tool({}, env, output.get());
    const auto exitCode = tool.waitForExit();

    ASSERT_TRUE(exitCode.has_value());
    EXPECT_NE(*exitCode, 0);
    const auto message = "KORVEN Update Tool needs a graphical display (DISPLAY is not set or cannot be opened).";
    const auto lines = juce::StringArray::fromLines(tool.standardError().trim());
    EXPECT_EQ(lines.indexOf(message), lines.size() - 1) << tool.standardError();
    EXPECT_EQ(testsupport::countOf(tool.standardError(), message), 1);
    // It leaves nothing that would stand in the next start's way.
    EXPECT_FALSE(place.instanceDirectory.getChildFile("korven-update-tool.sock").exists());
}

// The framework's own one-copy lock is one file for the whole machine (/var/tmp/juceAppLock_<name>
// on Linux), which any account may hold: while another user's tool held it, this user's launch
// said "already running on this computer" and ended. One copy per user is the tool's own claim's
// business; the framework's lock decides nothing.
TEST_F(ToolProcessTest, StartsWhileTheFrameworksMachineWideLockIsHeld)
{
    ASSERT_TRUE(x.isOpen()) << "the test needs the display";
    juce::InterProcessLock anotherUsersCopy("juceAppLock_KORVEN Update Tool");
    ASSERT_TRUE(anotherUsersCopy.enter(0)) << "a KORVEN Update Tool of the framework's own kind runs here";

    ToolProcess tool({}, environment(), output.get());
    const auto windows = xwindows::waitForWindows(x, tool, testsupport::childHangMs, std::chrono::milliseconds(10));
    ASSERT_EQ(windows.size(), 1u) << tool.standardError();
    EXPECT_EQ(windows[0].title, "KORVEN Update Tool (v2.03)");
    ASSERT_TRUE(x.requestClose(windows[0].id));
    EXPECT_EQ(tool.waitForExit(), 0) << tool.standardError();
}

#if ! defined(_WIN32)
// A write into a pipe whose reader went away raises SIGPIPE, whose default ends the process: the
// tool ignores it from its start, so that such a write fails as a write and the tool goes on.
TEST_F(ToolProcessTest, ABrokenPipeDoesNotEndTheTool)
{
    ASSERT_TRUE(x.isOpen()) << "the test needs the display";
    ToolProcess tool({}, environment(), output.get());
    const auto windows = xwindows::waitForWindows(x, tool, testsupport::childHangMs, std::chrono::milliseconds(10));
    ASSERT_EQ(windows.size(), 1u) << tool.standardError();

    ASSERT_EQ(::kill(tool.getPid(), SIGPIPE), 0);
    // Were it not ignored, the signal would end the tool before it could take the close.
    ASSERT_TRUE(x.requestClose(windows[0].id));
    EXPECT_EQ(tool.waitForExit(), 0) << tool.standardError();
}
#endif

enum class QuitRequest
{
    windowClose,
    terminateSignal
};

class ToolQuit : public ToolProcessTest, public ::testing::WithParamInterface<QuitRequest>
{
};

TEST_P(ToolQuit, ShowsOneWindowAndItsQuitDeletesTheWorkFiles)
{
    ASSERT_TRUE(x.isOpen()) << "the test needs the display";
    ToolProcess tool({}, environment(), output.get());
    const auto windows = xwindows::waitForWindows(x, tool, testsupport::childHangMs, std::chrono::milliseconds(10));
    ASSERT_EQ(windows.size(), 1u) << tool.standardError();
    EXPECT_EQ(windows[0].title, "KORVEN Update Tool (v2.03)");
    EXPECT_GE(windows[0].width, 572);
    EXPECT_GE(windows[0].height, 284);

    // The window as the display shows it once the tool has drawn it: its first picture (under
    // Wine it stays the only one), with "Connecting to device..." on the status line.
    const auto shown = x.waitForPicture(windows[0].id, tool, testsupport::childHangMs);
    ASSERT_TRUE(shown.isValid()) << "the window shows no picture\n" << tool.standardError();
    testsupport::saveScreenshot(shown, juce::String("tool-window-") + (GetParam() == QuitRequest::windowClose
                                                                           ? "before-close.png"
                                                                           : "before-system-quit.png"));

    // A second launch hands over and ends; the first still shows exactly one window.
    ToolProcess second({}, environment(), output.get());
    EXPECT_EQ(second.waitForExit(), 0) << second.standardError();
    EXPECT_EQ(x.viewableWindowsOf(tool.getPid()).size(), 1u);

    // The start removed stale work files; these are the running tool's own.
    for (const auto* name : workFiles)
        ASSERT_TRUE(place.workDirectory.getChildFile(name).replaceWithText("work"));
    for (const auto* name : keptFiles)
        ASSERT_TRUE(place.workDirectory.getChildFile(name).replaceWithText("kept"));

    if (GetParam() == QuitRequest::windowClose)
        ASSERT_TRUE(x.requestClose(windows[0].id));
    else
        ASSERT_TRUE(x.requestSystemQuit(tool.getPid(), windows[0].id));

    EXPECT_EQ(tool.waitForExit(), 0) << tool.standardError();
    for (const auto* name : workFiles)
        EXPECT_FALSE(place.workDirectory.getChildFile(name).exists()) << name;
    for (const auto* name : keptFiles)
        EXPECT_TRUE(place.workDirectory.getChildFile(name).existsAsFile()) << name;
    EXPECT_FALSE(place.instanceDirectory.getChildFile("korven-update-tool.sock").exists());
}

INSTANTIATE_TEST_SUITE_P(ToolProcess, ToolQuit, ::testing::Values(QuitRequest::windowClose, QuitRequest::terminateSignal),
                         [](const ::testing::TestParamInfo<QuitRequest>& param) {
                             return param.param == QuitRequest::windowClose ? "WindowClose" : "TerminateSignal";
                         });
}
