// One copy per user on Windows: the first claim holds the mutex and serves the pipe, later ones
// hand their parameter string over whole, and nothing a crashed or silent first copy leaves
// blocks or hangs a later start. Each test's directory gives it a mutex and pipe of its own.
#include "SingleInstanceTestSupport.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

namespace
{
using namespace singleinstancetest;

class SingleInstanceWindows : public ::testing::Test
{
protected:
    testsupport::PrivateDirectory directory;
};

// The pipe's path: getSocketFile() names it (a juce::File cannot hold the "\\.\" prefix).
juce::String pipePath(const SingleInstance& instance)
{
    return "\\\\.\\pipe\\" + instance.getSocketFile().getFileName();
}

// A connection to the first copy's pipe that says nothing, as a hung launch would.
HANDLE connectSilently(const SingleInstance& instance)
{
    return ::CreateFileW(pipePath(instance).toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

TEST_F(SingleInstanceWindows, LaterLaunchesHandTheirParameterStringsToTheFirstWhole)
{
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim("ignored"), Claim::primary);
    Received received;
    first.startListening(received.handler());
    ASSERT_NO_FATAL_FAILURE(expectHandedOver(directory.get(), parametersOfEveryKind(), received));
    EXPECT_TRUE(received.allOnMessageThread);
}

TEST_F(SingleInstanceWindows, TheNamesAreTheUsersAndADirectorySetsThemApart)
{
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim({}), Claim::primary);
    const auto pipe = pipePath(first);
    EXPECT_TRUE(pipe.startsWith("\\\\.\\pipe\\tool-S-1-")) << pipe;
    const HANDLE connected = ::CreateFileW(pipe.toWideCharPointer(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(connected, INVALID_HANDLE_VALUE) << "no pipe of that name";
    ::CloseHandle(connected);
    EXPECT_EQ(first.getLockFile(), juce::File());

    // Another directory, or none, is another pair of names: both are first copies.
    testsupport::PrivateDirectory elsewhere;
    EXPECT_EQ(SingleInstance("tool", elsewhere.get()).claim({}), Claim::primary);
    EXPECT_EQ(SingleInstance::defaultDirectory("tool"), juce::File());
}

TEST_F(SingleInstanceWindows, TheNextStartAfterACrashIsTheFirstCopy)
{
    SingleInstance next("tool", directory.get());
    // The mutex carries the pipe's name less the session.
    const auto mutexName = "Local\\" + next.getSocketFile().getFileName().upToLastOccurrenceOf("-", false, false);

    // A crashed copy's thread ended while it held the mutex, and a handle keeps it in existence:
    // the mutex is abandoned.
    HANDLE crashed = nullptr;
    std::thread([&crashed, mutexName] {
        crashed = ::CreateMutexW(nullptr, TRUE, mutexName.toWideCharPointer());
    }).join();
    ASSERT_NE(crashed, nullptr);

    ASSERT_EQ(next.claim({}), Claim::primary);
    Received received;
    next.startListening(received.handler());
    ASSERT_NO_FATAL_FAILURE(expectHandedOver(directory.get(), { "after crash" }, received));
    ::CloseHandle(crashed);
}

TEST_F(SingleInstanceWindows, TheLockEndsWithTheFirstCopyAndHoldsAgainstThisProcessToo)
{
    {
        SingleInstance first("tool", directory.get());
        ASSERT_EQ(first.claim({}), Claim::primary);
        first.startListening([](const juce::String&) {});
        // A mutex can be taken again by the thread that holds it; a second claim on this very
        // thread must still find it taken.
        EXPECT_EQ(SingleInstance("tool", directory.get()).claim("x", 300), Claim::handedOver);
    }
    SingleInstance second("tool", directory.get());
    EXPECT_EQ(second.claim("x"), Claim::primary);
}

TEST_F(SingleInstanceWindows, ALaterLaunchGivesUpWhenTheFirstDoesNotTakeItsParameters)
{
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim({}), Claim::primary);
    expectNoAnswerUnlessListening(first, directory.get());
}

TEST_F(SingleInstanceWindows, ParametersALaterLaunchGaveUpOnAreNeverApplied)
{
    // A first copy that does not serve yet while a later launch waits for it: the launch's
    // message waits in the pipe meanwhile.
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim({}), Claim::primary);
    EXPECT_EQ(SingleInstance("tool", directory.get()).claim("given up", 300), Claim::noAnswer);

    Received received;
    first.startListening(received.handler());
    expectHandedOver(directory.get(), { "next" }, received);
}

TEST_F(SingleInstanceWindows, AHungSenderDoesNotBlockTheNextLaunchOrTheStop)
{
    Received received;
    {
        SingleInstance first("tool", directory.get());
        ASSERT_EQ(first.claim({}), Claim::primary);
        first.startListening(received.handler());

        const HANDLE hung = connectSilently(first);
        ASSERT_NE(hung, INVALID_HANDLE_VALUE);
        EXPECT_EQ(SingleInstance("tool", directory.get()).claim("next"), Claim::handedOver);
        EXPECT_TRUE(testsupport::deliverPosted());

        // The stop does not wait for a sender that never finishes.
        HANDLE hungAgain = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 500 && hungAgain == INVALID_HANDLE_VALUE; ++attempt)
        {
            hungAgain = connectSilently(first);
            if (hungAgain == INVALID_HANDLE_VALUE)
                ::Sleep(10);
        }
        ASSERT_NE(hungAgain, INVALID_HANDLE_VALUE);
        ::CloseHandle(hung);
        first.stopListening();
        ::CloseHandle(hungAgain);
    }
    EXPECT_EQ(received.strings, juce::StringArray { "next" });
}
}
