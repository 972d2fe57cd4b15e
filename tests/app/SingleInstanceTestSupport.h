#pragma once
// What the tests of one copy per user share on every system: a handler that records what the first
// copy is handed, the strings a later launch may carry, and the checks of a hand-over, whether the
// copies meet on a socket or a pipe.

#include "AppTestSupport.h"
#include "app/ToolStart.h"
#include "platform/Platform.h"
#include "platform/SingleInstance.h"
#include "support/RecordingListener.h"

#include <gtest/gtest.h>

#include <functional>

namespace singleinstancetest
{
using platform::SingleInstance;
using Claim = SingleInstance::Claim;

struct Received
{
    juce::StringArray strings;
    bool allOnMessageThread = true;

    std::function<void(const juce::String&)> handler()
    {
        return [this](const juce::String& text) {
            strings.add(text);
            allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        };
    }
};

// Quotes and spaces, nothing at all, the autosave preset's name, text beyond ASCII with a tab and
// a newline, and a string far larger than the system's buffer between the copies.
inline juce::StringArray parametersOfEveryKind()
{
    return {
        "\"my preset\" x",
        "",
        "******AutoSave******",
        juce::CharPointer_UTF8("Gr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x93 \"a b\"\tc\nd"),
        juce::String::repeatedString("0123456789", 30000),
    };
}

// A later launch for each string hands it over to the first copy, which listens into received:
// the strings arrive whole and in order.
inline void expectHandedOver(const juce::File& directory, const juce::StringArray& sent, const Received& received)
{
    for (const auto& parameters : sent)
    {
        SingleInstance later("tool", directory);
        EXPECT_EQ(later.claim(parameters), Claim::handedOver);
    }
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(received.strings, sent);
}

// A first copy still starting (not yet listening), and one that has stopped listening while it
// ends, answers no later launch: the launch gives up.
inline void expectNoAnswerUnlessListening(SingleInstance& first, const juce::File& directory)
{
    EXPECT_EQ(SingleInstance("tool", directory).claim("x", 300), Claim::noAnswer);
    first.startListening([](const juce::String&) {});
    first.stopListening();
    EXPECT_EQ(SingleInstance("tool", directory).claim("x", 300), Claim::noAnswer);
}

// A parameter string longer than a hand-off carries is not sent at all, and the launch says so
// (it used to be sent, dropped by the first copy, and the launch said nobody answered); one of
// exactly the longest length goes through whole.
inline void expectTooLongParametersNotSent(const juce::File& directory, Received& received)
{
    const auto longest = juce::String::repeatedString("x", (int) SingleInstance::maxParameterBytes);
    EXPECT_EQ(SingleInstance("tool", directory).claim(longest + "y", 2000), Claim::tooLong);
    // Two bytes of UTF-8 each: the limit counts bytes, not characters.
    const auto wide = juce::String::repeatedString(juce::CharPointer_UTF8("\xc3\xa9"),
                                                   (int) SingleInstance::maxParameterBytes / 2 + 1);
    EXPECT_EQ(SingleInstance("tool", directory).claim(wide, 2000), Claim::tooLong);
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(received.strings.isEmpty());

    EXPECT_EQ(SingleInstance("tool", directory).claim(longest), Claim::handedOver);
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(received.strings, juce::StringArray { longest });
}

// A first copy that later launches cannot reach says why: getHandOffProblem() names the thing
// that stands in the way, and the window started on that copy shows it in its log.
inline void expectTheLogSaysWhyNoHandOff(SingleInstance& first, const juce::String& inTheWay)
{
    const auto problem = first.getHandOffProblem();
    EXPECT_TRUE(problem.contains(inTheWay)) << problem;
    ASSERT_TRUE(problem.isNotEmpty());
    apptest::RunningApplication running({}, &first);
    ASSERT_TRUE(testsupport::deliverPosted());
    const auto log = apptest::logText(running.mainComponent());
    EXPECT_TRUE(log.contains(problem + "\n")) << log;
}

// A later launch with these parameters, as the tool's start makes it: its exit code, whether it
// went on to run the framework (a window of its own), and the message boxes it showed the user.
struct Launch
{
    int exitCode = 0;
    bool frameworkRan = false;
    juce::StringArray boxes;
};

inline Launch launchWith(const juce::String& parameters)
{
    Launch launch;
    platform::setMessageBoxHandler([&launch](const juce::String& text) { launch.boxes.add(text); });
    launch.exitCode = app::handOverOrRun(parameters, [&launch] {
        launch.frameworkRan = true;
        return 0;
    });
    platform::setMessageBoxHandler(nullptr);
    return launch;
}
}
