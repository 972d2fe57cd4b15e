// One copy per user on Windows: the first claim holds the mutex and serves the pipe, later ones
// hand their parameter string over whole, and nothing a crashed or silent first copy leaves
// blocks or hangs a later start. Each test's directory gives it a mutex and pipe of its own.
#include "SingleInstanceTestSupport.h"
#include "ToolProcess.h"

#include "app/ToolStart.h"
#include "platform/Platform.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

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

// Wine runs every process as one user: while this lives, whatever serves a pipe runs as `user`
// (another account's identifier, or none when it could not be read). It records each process
// a launch asked about.
class ServerRunsAs
{
public:
    explicit ServerRunsAs(const juce::String& user)
    {
        SingleInstance::setProcessUserLookup([this, user](unsigned long processId) {
            const std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(processId);
            return user;
        });
    }
    ~ServerRunsAs() { SingleInstance::setProcessUserLookup(nullptr); }

    std::vector<unsigned long> askedAbout() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }

private:
    mutable std::mutex mutex;
    std::vector<unsigned long> asked;
};

// This process's user as a security identifier in text.
juce::String thisUser()
{
    HANDLE token = nullptr;
    if (! ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    juce::HeapBlock<char> buffer(size);
    wchar_t* text = nullptr;
    juce::String sid;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)
        && ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
    {
        sid = juce::String(text);
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return sid;
}

const juce::String anotherAccount = "S-1-5-21-1004336348-1177238915-682003330-1002";

// Another account's program that created the pipe's name before the user's first copy started.
// It serves each launch as the first copy would: it takes the message, answers, takes the
// go-ahead and ends the connection; the launch would then end as if handed over.
class ForeignPipe
{
public:
    explicit ForeignPipe(const juce::String& pipePath)
        : path(pipePath),
          pipe(::CreateNamedPipeW(path.toWideCharPointer(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr))
    {
        if (pipe != INVALID_HANDLE_VALUE)
            server = std::thread([this] { serve(); });
    }

    ~ForeignPipe()
    {
        stop();
        if (pipe != INVALID_HANDLE_VALUE)
            ::CloseHandle(pipe);
    }

    bool created() const { return pipe != INVALID_HANDLE_VALUE; }

    // Every byte the launches sent, once the server has ended.
    juce::String taken()
    {
        stop();
        return juce::String::fromUTF8(static_cast<const char*>(received.getData()), (int) received.getSize());
    }

private:
    void serve()
    {
        while (! stopping)
        {
            if (! ::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
                break;
            char buffer[4096];
            DWORD got = 0;
            if (! stopping && ::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr))
            {
                received.append(buffer, got);
                const char answer = 0x06;
                DWORD written = 0;
                ::WriteFile(pipe, &answer, 1, &written, nullptr);
                ::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr);
            }
            ::DisconnectNamedPipe(pipe);
        }
        ended = true;
    }

    void stop()
    {
        if (! server.joinable())
            return;
        // The server waits for a connection: one that closes at once lets it see the stop.
        stopping = true;
        while (! ended)
        {
            const HANDLE unblock = ::CreateFileW(path.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                 OPEN_EXISTING, 0, nullptr);
            if (unblock != INVALID_HANDLE_VALUE)
                ::CloseHandle(unblock);
            ::Sleep(5);
        }
        server.join();
    }

    juce::String path;
    HANDLE pipe;
    std::thread server;
    std::atomic<bool> stopping { false }, ended { false };
    juce::MemoryBlock received;
};

// Waits until a pipe of that name takes connections (a tool starting in another process).
bool waitForPipe(const juce::String& path, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20)
    {
        if (::WaitNamedPipeW(path.toWideCharPointer(), 20))
            return true;
        ::Sleep(20);
    }
    return false;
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

TEST_F(SingleInstanceWindows, ParametersLongerThanAHandOffCarriesAreNotSent)
{
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim({}), Claim::primary);
    Received received;
    first.startListening(received.handler());
    expectTooLongParametersNotSent(directory.get(), received);
}

TEST_F(SingleInstanceWindows, APipeServedAsAnotherUserIsHandedNothing)
{
    // Another account has taken the pipe's name before the user's first copy starts: that copy
    // runs without the hand-off.
    SingleInstance first("tool", directory.get());
    ForeignPipe foreign(pipePath(first));
    ASSERT_TRUE(foreign.created());
    ASSERT_EQ(first.claim({}), Claim::primary);

    // Another account's user, and a user that cannot be read, are both not this user's.
    for (const auto& serverUser : { anotherAccount, juce::String() })
    {
        ServerRunsAs runsAs(serverUser);
        EXPECT_EQ(SingleInstance("tool", directory.get()).claim("my preset", 2000), Claim::notTheUsers)
            << "server user: " << serverUser;
        // The one process asked about is the one that serves the pipe: this test's.
        EXPECT_EQ(runsAs.askedAbout(), std::vector<unsigned long> { ::GetCurrentProcessId() });
    }
    EXPECT_EQ(foreign.taken(), "");

    // The first copy says why later launches do not reach it.
    expectTheLogSaysWhyNoHandOff(first, pipePath(first));
}

TEST_F(SingleInstanceWindows, TheUserOfTheToolServingThePipeIsAskedAndItsOwnUserIsHandedTheParameters)
{
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
        GTEST_SKIP() << turn.unavailableReason();

    // The built tool as the first copy, in a process of its own under the user's names.
    testsupport::PrivateDirectory runtime, state, output;
    apptest::ToolProcess tool({}, testsupport::toolPlace(runtime.get(), state.get()).environment, output.get());
    ASSERT_TRUE(tool.started());
    SingleInstance later(app::instanceName);
    ASSERT_TRUE(waitForPipe(pipePath(later), 30000)) << "the tool does not serve its pipe";

    {
        ServerRunsAs runsAs(anotherAccount);
        EXPECT_EQ(later.claim("my preset"), Claim::notTheUsers);
        EXPECT_EQ(runsAs.askedAbout(), std::vector<unsigned long> { (unsigned long) tool.getPid() });
    }
    // The system's answer: the tool runs as this user, and takes the parameters.
    EXPECT_EQ(later.claim({}), Claim::handedOver);
    EXPECT_TRUE(tool.isRunning());
}

TEST(SingleInstanceWindowsLaunch, ALaunchThatCannotHandOverTellsTheUserInAMessageBoxAndEnds)
{
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
        GTEST_SKIP() << turn.unavailableReason();

    // The user's first copy, under the names the tool's start uses, listens; what answers for it
    // is seen as another account's.
    SingleInstance first(app::instanceName);
    ASSERT_EQ(first.claim({}), Claim::primary);
    Received received;
    first.startListening(received.handler());
    ServerRunsAs runsAs(anotherAccount);

    const auto launch = launchWith("my preset");

    EXPECT_EQ(launch.exitCode, 1);
    EXPECT_FALSE(launch.frameworkRan);
    EXPECT_EQ(launch.boxes, juce::StringArray { "KORVEN Update Tool is already running, but what answers for it does "
                                                "not run as this user: the preset was not handed over." });
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(received.strings.isEmpty());
}

// A first copy run as administrator made the mutex, and its high integrity keeps a normal launch
// from opening it: CreateMutexW answers "access denied". That copy runs; the launch cannot reach
// it, so it says so and ends, instead of taking the answer for "no copy" and opening a second
// window. Here the mutex is made with a DACL that grants nobody anything, which a launch may not
// open either.
TEST(SingleInstanceWindowsLaunch, AMutexTheLaunchMayNotOpenIsACopyOutOfReach)
{
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
        GTEST_SKIP() << turn.unavailableReason();

    const auto pipeName = SingleInstance(app::instanceName).getSocketFile().getFileName();
    const auto mutexName = "Local\\" + pipeName.upToLastOccurrenceOf("-", false, false);
    PSECURITY_DESCRIPTOR nobodysAccess = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &nobodysAccess, nullptr));
    SECURITY_ATTRIBUTES attributes { sizeof(attributes), nobodysAccess, FALSE };
    HANDLE elevatedCopys = nullptr;
    // Made and held on a thread of its own, as another process holds it.
    std::thread([&] { elevatedCopys = ::CreateMutexW(&attributes, TRUE, mutexName.toWideCharPointer()); }).join();
    ::LocalFree(nobodysAccess);
    ASSERT_NE(elevatedCopys, nullptr);

    const HANDLE opened = ::OpenMutexW(SYNCHRONIZE, FALSE, mutexName.toWideCharPointer());
    if (opened != nullptr)
    {
        ::CloseHandle(opened);
        ::CloseHandle(elevatedCopys);
        GTEST_SKIP() << "this Windows (Wine) opens a mutex whose DACL grants nothing";
    }

    EXPECT_EQ(SingleInstance(app::instanceName).claim("my preset", 300), Claim::outOfReach);
    const auto launch = launchWith("my preset");
    ::CloseHandle(elevatedCopys);

    EXPECT_EQ(launch.exitCode, 1);
    EXPECT_FALSE(launch.frameworkRan);
    EXPECT_EQ(launch.boxes, juce::StringArray { "KORVEN Update Tool is already running with higher rights (as "
                                                "administrator), so this launch cannot hand its preset over to it." });
}

// The same over the answer itself, which Wine does not give: CreateMutexW's "access denied" is a
// copy out of reach, and the launch ends saying so; any other failure leaves the tool to run
// without the hand-off, as before.
TEST(SingleInstanceWindowsLaunch, TheMutexsAccessDeniedIsACopyOutOfReach)
{
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
        GTEST_SKIP() << turn.unavailableReason();
    struct Case
    {
        DWORD error;
        Claim claim;
        int exitCode;
        bool frameworkRuns;
        juce::StringArray boxes;
    };
    const Case cases[] = {
        { ERROR_ACCESS_DENIED, Claim::outOfReach, 1, false,
          { "KORVEN Update Tool is already running with higher rights (as administrator), so this launch cannot "
            "hand its preset over to it." } },
        { ERROR_INVALID_HANDLE, Claim::unavailable, 0, true, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE((int) c.error);
        juce::StringArray asked;
        SingleInstance::setMutexAnswer([&asked, &c](const juce::String& name) -> std::optional<unsigned long> {
            asked.add(name);
            return c.error;
        });
        EXPECT_EQ(SingleInstance(app::instanceName).claim("my preset", 300), c.claim);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_TRUE(asked[0].startsWith("Local\\korven-update-tool-S-1-")) << asked[0];

        const auto launch = launchWith("my preset");
        SingleInstance::setMutexAnswer(nullptr);
        EXPECT_EQ(launch.exitCode, c.exitCode);
        EXPECT_EQ(launch.frameworkRan, c.frameworkRuns);
        EXPECT_EQ(launch.boxes, c.boxes);
    }
}

// The mutex is made with a DACL of the user's alone, as the pipe is: whatever the process's
// default DACL says, no other account may open it.
TEST_F(SingleInstanceWindows, TheMutexGrantsTheUserAlone)
{
    SingleInstance first("tool", directory.get());
    ASSERT_EQ(first.claim({}), Claim::primary);
    const auto name = "Local\\" + first.getSocketFile().getFileName().upToLastOccurrenceOf("-", false, false);
    const HANDLE mutex = ::OpenMutexW(READ_CONTROL, FALSE, name.toWideCharPointer());
    ASSERT_NE(mutex, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &descriptor);
    ::CloseHandle(mutex);
    ASSERT_EQ(read, (DWORD) ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                      DACL_SECURITY_INFORMATION, &text, nullptr));
    const juce::String sddl(text);
    ::LocalFree(text);
    ::LocalFree(descriptor);

    // One entry, that allows, for this process's user.
    EXPECT_TRUE(sddl.startsWith("D:P(A;;")) << sddl;
    EXPECT_EQ(sddl.indexOf("("), sddl.lastIndexOf("(")) << sddl;
    EXPECT_TRUE(sddl.endsWith(";;;" + thisUser() + ")")) << sddl << " for " << thisUser();
}
}
