// "Execute" driven from the keyboard in the real window: Tab until it has the focus, then Return.
// The question it asks is answered with the mouse.
#include "window/UserAtTheWindow.h"

#include "main/ToolFiles.h"
#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"
#include "update/WorkFiles.h"

#include <gtest/gtest.h>

using namespace windowtest;

namespace
{
const juce::String connectedText = "Device connected.";
const juce::String updatingText = "Updating....";

const juce::KeyPress returnKey(juce::KeyPress::returnKey);

class ExecuteByKeyboard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        user.startTool();
        ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
        ASSERT_TRUE(user.chooseFile(user.writePicked(picked)));
        ASSERT_TRUE(tool().ibExecute->isEnabled());
        ASSERT_TRUE(user.tabTo(*tool().ibExecute)) << "Tab never reached \"Execute\"";
    }

    MainComponent& tool() { return user.tool(); }

    juce::File workFile(const wchar_t* name) { return workDirectory.getChildFile(platform::toString(name)); }

    // The question windows on the screen.
    static int questionsShowing()
    {
        int count = 0;
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = desktop.getComponent(i); window->getName() == "Confirmation" && window->isShowing())
                ++count;
        return count;
    }

    testsupport::ScopedTempDirectory shared;
    const juce::File workDirectory = shared.getFile("tmp");
    UserAtTheWindow user { { workDirectory, true, true, "keyboard_" } };
    const Bytes picked = tooltest::firmwareFile(0x40000);
};

// Two Return presses before the tool has handled the first: on Linux the second click comes while
// the question of the first is open (on Windows, JUCE handles it once the first one's handler has
// returned). It asks nothing more; the one question's YES runs one update.
TEST_F(ExecuteByKeyboard, TwoReturnPressesInOneBatchAskOnce)
{
    auto& device = user.device();
    const auto before = device.flashBytes(0, tooltest::deviceContentSize);

    user.pressKeys({ returnKey, returnKey });
    // The answers wait in the message loop behind both clicks.
    int questionsWhenAnswered = -1;
    std::unique_ptr<testsupport::ModalAnswer> another;
    testsupport::ModalAnswer yes(testsupport::clickButton("YES", testsupport::Input::mouse), "Confirmation");
    yes.beforeAnswer = [&](juce::Component& question) {
        questionsWhenAnswered = questionsShowing();
        user.shotOf(question, "question");
        // A further question is answered NO, so that the test never waits on it.
        another = std::make_unique<testsupport::ModalAnswer>(testsupport::clickButton("NO", testsupport::Input::mouse),
                                                             "Confirmation");
        another->beforeAnswer = [&](juce::Component&) { user.shot("another_question_over_the_update"); };
    };

    ASSERT_TRUE(user.waitUntil([&] { return yes.wasGiven(); }));
    EXPECT_EQ(questionsWhenAnswered, 1) << "the second press asked again inside the first question";
    EXPECT_EQ(user.status(), updatingText);
    user.shot("updating");

    ASSERT_TRUE(user.waitUntil([&] { return user.status() != updatingText; }, 120000));
    EXPECT_EQ(user.status(), "Update completed successfully.");
    EXPECT_EQ(questionsShowing(), 0);
    EXPECT_FALSE(another != nullptr && another->wasGiven()) << "a second question was asked";
    EXPECT_EQ(device.compareFlash(0, flashAfterUpdate(before, picked)), -1);
    user.shot("completed");
}

// While the question is open, what the click checked changes; the YES checks again, as the click
// did, and nothing starts.
struct WhileAsked
{
    const char* name;
    std::function<void(const juce::File& convertedFile)> change;
};

void PrintTo(const WhileAsked& row, std::ostream* os) { *os << row.name; }

class ChangedWhileAsked : public ExecuteByKeyboard, public ::testing::WithParamInterface<WhileAsked>
{
};

TEST_P(ChangedWhileAsked, TheYesChecksAgainAndStartsNothing)
{
    auto& device = user.device();
    const int framesBefore = device.receivedCount();
    // An update run with the changed file would end in a notice; it must not keep the test.
    testsupport::ModalAnswer notice(testsupport::clickButton("OK", testsupport::Input::mouse), "Message");
    notice.beforeAnswer = [&](juce::Component& window) { user.shotOf(window, "notice"); };
    user.pressKeys({ returnKey });
    testsupport::ModalAnswer yes(testsupport::clickButton("YES", testsupport::Input::mouse), "Confirmation");
    yes.beforeAnswer = [&](juce::Component&) { GetParam().change(workFile(workfiles::romFile)); };
    // Returns once the click's handler has: whatever the YES started has begun.
    ASSERT_TRUE(user.waitUntil([&] { return yes.wasGiven(); }));

    EXPECT_EQ(user.status(), "Update failed.");
    EXPECT_FALSE(tool().updateInProgress);
    EXPECT_FALSE(tool().ibExecute->isEnabled()) << "only a file chosen again gives it back";
    EXPECT_EQ(device.receivedCount(), framesBefore) << "the update started";
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    user.shot(juce::String("refused_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    WorkFile, ChangedWhileAsked,
    ::testing::Values(WhileAsked { "Deleted", [](const juce::File& converted) { converted.deleteFile(); } },
                      WhileAsked { "Longer",
                                   [](const juce::File& converted) {
                                       testsupport::writeFileBytes(converted,
                                                                   tooltest::converted(tooltest::firmwareFile(0x80000)));
                                   } }),
    testsupport::ByName());
}
