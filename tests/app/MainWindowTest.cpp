// The application object and its window, run in-process on the virtual display.
#include "AppTestSupport.h"

#include "support/OnDesktop.h"
#include "support/RecordingListener.h"
#include "support/Screenshots.h"
#include "support/TextCount.h"
#include "update/WorkFiles.h"

#include <gtest/gtest.h>

namespace
{
using apptest::RunningApplication;

const juce::String presetFailure = "Something error... Can't load preset.\n";

TEST(MainWindow, StartsAsTheToolsFixedSizeWindowCentredOnTheScreen)
{
    RunningApplication running({});
    auto& window = running.window();
    ASSERT_TRUE(testsupport::deliverPosted());

    EXPECT_EQ(running.application().getApplicationName(), "KORVEN Update Tool");
    EXPECT_EQ(running.application().getApplicationVersion(), "2.03");
    // One copy per user is the tool's own claim's to decide, never the framework's machine-wide
    // lock.
    EXPECT_TRUE(running.application().moreThanOneInstanceAllowed());
    EXPECT_EQ(window.getName(), "KORVEN Update Tool (v2.03)");
    EXPECT_EQ(window.getBackgroundColour(), juce::Colour(0xFFD3D3D3));

    ASSERT_NE(window.mainComponent, nullptr);
    EXPECT_EQ(window.getContentComponent(), window.mainComponent);
    EXPECT_EQ(window.mainComponent->getWidth(), 572);
    EXPECT_EQ(window.mainComponent->getHeight(), 284);
    // The window fits its content: nothing of the main component is cut off.
    EXPECT_TRUE(window.getLocalBounds().contains(window.mainComponent->getBoundsInParent()));

    EXPECT_NE(window.getMinimiseButton(), nullptr);
    EXPECT_NE(window.getCloseButton(), nullptr);
    EXPECT_EQ(window.getMaximiseButton(), nullptr);
    EXPECT_FALSE(window.isUsingNativeTitleBar());
    EXPECT_FALSE(window.isResizable());
    EXPECT_TRUE(window.isOnDesktop());
    EXPECT_TRUE(window.isVisible());

    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    const auto offCentre = window.getScreenBounds().getCentre() - display->userArea.getCentre();
    EXPECT_LE(std::abs(offCentre.x), 1);
    EXPECT_LE(std::abs(offCentre.y), 1);

    // Without parameters no preset is applied: the action button keeps its first caption and
    // the log shows only the start line.
    EXPECT_EQ(window.mainComponent->ibExecute->getButtonText(), "Execute");
    EXPECT_EQ(apptest::logText(*window.mainComponent), "Test!\n");
    EXPECT_EQ(window.mainComponent->lblStatus->getText(), "Connecting to device...\n");

    // Drawn by the test itself: under Wine a real window keeps its first picture.
    const auto shot = testsupport::saveScreenshot(window, "app_started.png");
    EXPECT_TRUE(shot.existsAsFile());
}

TEST(MainWindow, UserCannotResizeOrMaximiseIt)
{
    RunningApplication running({});
    auto& window = running.window();
    const int width = window.getWidth(), height = window.getHeight();

    // A drag at the bottom-right corner and at the right edge (the frame moves the window), and
    // a double click on the title bar (which maximises a window that has a maximise button).
    apptest::drag(window, { window.getWidth() - 2, window.getHeight() - 2 },
                  { window.getWidth() + 150, window.getHeight() + 120 });
    apptest::drag(window, { window.getWidth() - 1, window.getHeight() / 2 },
                  { window.getWidth() + 150, window.getHeight() / 2 });
    apptest::doubleClick(window, { window.getWidth() / 2, window.getTitleBarHeight() / 2 });

    EXPECT_EQ(window.getWidth(), width);
    EXPECT_EQ(window.getHeight(), height);
    EXPECT_FALSE(window.isFullScreen());
    EXPECT_EQ(window.mainComponent->getWidth(), 572);
    EXPECT_EQ(window.mainComponent->getHeight(), 284);
}

TEST(MainWindow, CloseIsIgnoredWhileAnUpdateRunsAndQuitsAfterwards)
{
    RunningApplication running({});
    auto& window = running.window();
    auto* closeButton = window.getCloseButton();
    ASSERT_NE(closeButton, nullptr);
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);

    window.mainComponent->updateInProgress = true;
    apptest::click(*closeButton);
    // What the window manager sends for its own close (keyboard, taskbar).
    peer->handleUserClosingWindow();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(running.application().quitRequests, 0);
    EXPECT_TRUE(window.isOnDesktop());

    // The update ends, whether it succeeded or failed.
    window.mainComponent->updateInProgress = false;
    apptest::click(*closeButton);
    EXPECT_EQ(running.application().quitRequests, 1);
    peer->handleUserClosingWindow();
    EXPECT_EQ(running.application().quitRequests, 2);
}

// The system's quit request at log-off or shut-down (WM_QUERYENDSESSION on Windows, SIGTERM on
// Linux). Outside an update the tool quits and deletes its work files. During one, a device left
// half updated may have no firmware: Windows is refused (the session waits and the user is shown
// why, until the update ends); Linux does not wait for an answer, and the tool quits there, but
// keeps whatever the repair may need.
struct SessionEndCase
{
    const char* name;
    bool duringUpdate;
};

class SessionEnd : public ::testing::TestWithParam<SessionEndCase>
{
};

TEST_P(SessionEnd, QuitsOutsideAnUpdateAndNeverCutsOneShort)
{
    std::vector<std::pair<void*, juce::String>> reasons;
    platform::setSessionEndBlockReasonObserver([&](void* window, const juce::String& reason) {
        reasons.emplace_back(window, reason);
    });
    {
        RunningApplication running({});
        running.application().carriesOutQuitRequests = true;
        auto& component = running.mainComponent();
        ASSERT_NE(running.window().getPeer(), nullptr);
        void* const window = running.window().getPeer()->getNativeHandle();
        if (GetParam().duringUpdate)
            component.setUpdateInProgress(true);

        const auto workFile = [](const char* name) { return juce::File(workfiles::path(juce::String(name).toWideCharPointer())); };
        const char* const workFiles[] = { "tmpwrite.bin", "qvd_tmp_read.tmp", "qvd_read_version.bin" };
        const char* const updateFiles[] = { "qvd_update.lock", "qvd_backup.tmp" }; // only the update removes them
        for (const auto* name : workFiles)
            ASSERT_TRUE(workFile(name).replaceWithText("work"));
        for (const auto* name : updateFiles)
            ASSERT_TRUE(workFile(name).replaceWithText("kept"));

        const auto mayEnd = apptest::requestSessionEnd(running);
        ASSERT_TRUE(testsupport::deliverPosted());
        const bool refused = GetParam().duringUpdate && platform::sessionEndCanBeRefused();
        EXPECT_EQ(running.application().messageLoopsEnded, refused ? 0 : 1);
        if (refused)
        {
            ASSERT_TRUE(mayEnd.has_value());
            EXPECT_FALSE(*mayEnd) << "the session may end in the middle of an update";
        }
        for (const auto* name : workFiles)
            EXPECT_EQ(workFile(name).existsAsFile(), GetParam().duringUpdate) << name;
        for (const auto* name : updateFiles)
            EXPECT_TRUE(workFile(name).existsAsFile()) << name;

        using Reasons = std::vector<std::pair<void*, juce::String>>;
        if (GetParam().duringUpdate)
        {
            EXPECT_EQ(reasons, (Reasons { { window, "Updating the device: do not switch off" } }));
            component.setUpdateInProgress(false);
            EXPECT_EQ(reasons, (Reasons { { window, "Updating the device: do not switch off" }, { window, "" } }));
        }
        else
        {
            EXPECT_TRUE(reasons.empty());
        }
    }
    platform::setSessionEndBlockReasonObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, SessionEnd,
                         ::testing::Values(SessionEndCase { "OutsideAnUpdate", false }, SessionEndCase { "DuringAnUpdate", true }),
                         [](const ::testing::TestParamInfo<SessionEndCase>& param) { return std::string(param.param.name); });

struct ParameterCase
{
    const char* parameters;
    int failureLines;
    const char* executeCaption;
};

class StartParameters : public ::testing::TestWithParam<ParameterCase>
{
};

// The whole parameter string is one preset name; the store is empty, so any name but the
// reserved one fails once, and either way the action buttons get their mode captions.
TEST_P(StartParameters, AreAppliedAsOnePresetName)
{
    const auto& c = GetParam();
    RunningApplication running(juce::CharPointer_UTF8(c.parameters));
    auto& component = running.mainComponent();
    ASSERT_TRUE(testsupport::deliverPosted());

    EXPECT_EQ(testsupport::countOf(apptest::logText(component), presetFailure), c.failureLines);
    EXPECT_EQ(component.ibExecute->getButtonText(), c.executeCaption);
    EXPECT_EQ(component.btnRead->getButtonText(), "Read");
}

INSTANTIATE_TEST_SUITE_P(MainWindow, StartParameters,
                         ::testing::Values(ParameterCase { "", 0, "Execute" },
                                           ParameterCase { "\"my preset\" x y", 1, "UPDATE" },
                                           ParameterCase { "******AutoSave******", 0, "UPDATE" }));

TEST(MainWindow, AnotherInstancesEmptyParametersChangeNothing)
{
    RunningApplication running({});
    auto& component = running.mainComponent();
    ASSERT_TRUE(testsupport::deliverPosted());

    running.application().anotherInstanceStarted({});
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(apptest::logText(component), "Test!\n");
    EXPECT_EQ(component.ibExecute->getButtonText(), "Execute");

    running.application().anotherInstanceStarted("a b");
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(testsupport::countOf(apptest::logText(component), presetFailure), 1);
    EXPECT_EQ(component.ibExecute->getButtonText(), "UPDATE");
}

TEST(MainWindow, ShutdownTakesTheWindowOffTheDesktop)
{
    const int before = testsupport::windowsOnDesktop();
    {
        RunningApplication running("name");
        EXPECT_EQ(testsupport::windowsOnDesktop(), before + 1);
        running.application().shutdown();
        EXPECT_EQ(running.application().getMainWindow(), nullptr);
        EXPECT_EQ(testsupport::windowsOnDesktop(), before);
        // Parameters that arrive after the window went are dropped.
        running.application().anotherInstanceStarted("late");
    }
    EXPECT_TRUE(testsupport::deliverPosted());
}
}
