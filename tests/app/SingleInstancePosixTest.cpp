// One copy per user: the first claim holds the lock and listens, later ones hand their
// parameter string over whole, and nothing a crashed or silent first copy leaves blocks or hangs
// a later start.
#include "SingleInstanceTestSupport.h"

#include "app/ToolStart.h"
#include "platform/FileLockPosix.h"
#include "platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/HeardNotices.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
using namespace singleinstancetest;

class SingleInstanceTest : public ::testing::Test
{
protected:
    testsupport::PrivateDirectory parent;
    juce::File directory = parent.get().getChildFile("instance");
};

using Environment = testsupport::ScopedEnvironment;

mode_t permissions(const juce::File& file)
{
    struct stat info {};
    ::lstat(file.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 07777;
}

// A connection that says nothing and never ends, as a hung sender would.
int connectSilently(const juce::File& socketFile)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    socketFile.getFullPathName().copyToUTF8(address.sun_path, sizeof(address.sun_path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirParameterStringsToTheFirstWhole)
{
    SingleInstance first("tool", directory);
    ASSERT_EQ(first.claim("ignored"), Claim::primary);
    EXPECT_EQ(permissions(directory), 0700u);
    EXPECT_TRUE(first.getLockFile().existsAsFile());

    Received received;
    first.startListening(received.handler());
    ASSERT_NO_FATAL_FAILURE(expectHandedOver(directory, parametersOfEveryKind(), received));
    EXPECT_TRUE(received.allOnMessageThread);
}

TEST_F(SingleInstanceTest, TheNextStartAfterACrashIsTheFirstCopy)
{
    // A crashed copy leaves its lock file and a socket file that nobody listens on.
    ::mkdir(directory.getFullPathName().toRawUTF8(), 0700);
    directory.getChildFile("tool.lock").create();
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        directory.getChildFile("tool.sock").getFullPathName().copyToUTF8(address.sun_path, sizeof(address.sun_path));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }

    SingleInstance next("tool", directory);
    ASSERT_EQ(next.claim({}), Claim::primary);
    Received received;
    next.startListening(received.handler());
    expectHandedOver(directory, { "after crash" }, received);
}

TEST_F(SingleInstanceTest, TheLockEndsWithTheFirstCopy)
{
    {
        SingleInstance first("tool", directory);
        ASSERT_EQ(first.claim({}), Claim::primary);
        first.startListening([](const juce::String&) {});
    }
    EXPECT_FALSE(directory.getChildFile("tool.sock").exists());
    SingleInstance second("tool", directory);
    EXPECT_EQ(second.claim("x"), Claim::primary);
}

TEST_F(SingleInstanceTest, ALaterLaunchGivesUpWhenTheFirstDoesNotTakeItsParameters)
{
    SingleInstance first("tool", directory);
    ASSERT_EQ(first.claim({}), Claim::primary);
    expectNoAnswerUnlessListening(first, directory);
}

TEST_F(SingleInstanceTest, ParametersALaterLaunchGaveUpOnAreNeverApplied)
{
    // A first copy that does not run (stopped by the system, or busy) while a later launch waits
    // for it: the connection and the whole string wait in the system's queue meanwhile.
    SingleInstance first("tool", directory);
    ASSERT_EQ(first.claim({}), Claim::primary);
    EXPECT_EQ(SingleInstance("tool", directory).claim("given up", 300), Claim::noAnswer);

    // Running again, it reads that string, but the launch has already said nobody answered.
    Received received;
    first.startListening(received.handler());
    expectHandedOver(directory, { "next" }, received);
}

TEST_F(SingleInstanceTest, AHungSenderDoesNotBlockTheNextLaunchOrTheStop)
{
    Received received;
    {
        SingleInstance first("tool", directory);
        ASSERT_EQ(first.claim({}), Claim::primary);
        first.startListening(received.handler());

        const int hung = connectSilently(first.getSocketFile());
        ASSERT_GE(hung, 0);
        EXPECT_EQ(SingleInstance("tool", directory).claim("next"), Claim::handedOver);
        EXPECT_TRUE(testsupport::deliverPosted());

        // The stop does not wait for a sender that never finishes.
        const int hungAgain = connectSilently(first.getSocketFile());
        ASSERT_GE(hungAgain, 0);
        ::close(hung);
        first.stopListening();
        ::close(hungAgain);
    }
    EXPECT_EQ(received.strings, juce::StringArray { "next" });
}

TEST_F(SingleInstanceTest, ParametersLongerThanAHandOffCarriesAreNotSent)
{
    SingleInstance first("tool", directory);
    ASSERT_EQ(first.claim({}), Claim::primary);
    Received received;
    first.startListening(received.handler());
    expectTooLongParametersNotSent(directory, received);
}

TEST_F(SingleInstanceTest, ADirectoryOthersCouldChangeIsNotUsed)
{
    const auto open = parent.get().getChildFile("open");
    ::mkdir(open.getFullPathName().toRawUTF8(), 0700);
    ::chmod(open.getFullPathName().toRawUTF8(), 0777);
    const auto link = parent.get().getChildFile("link");
    ::mkdir(directory.getFullPathName().toRawUTF8(), 0700);
    ASSERT_TRUE(directory.createSymbolicLink(link, true));

    for (const auto& place : { open, link, open.getChildFile("below") })
    {
        SingleInstance instance("tool", place);
        EXPECT_EQ(instance.claim("x"), Claim::unavailable) << place.getFullPathName();
        EXPECT_TRUE(instance.getHandOffProblem().contains(place.getFullPathName())) << instance.getHandOffProblem();
    }
}

// The claim lives in the work directory: a folder of the user's own that others may only enter
// is made private, as the work directory is, and one too deep for a socket's address (108 bytes)
// still takes hand-offs, through a descriptor of the folder.
TEST_F(SingleInstanceTest, TheUsersOwnFolderIsMadePrivateAndADeepOneStillTakesHandOffs)
{
    testsupport::HeardNotices notices;
    ::mkdir(directory.getFullPathName().toRawUTF8(), 0755);
    {
        SingleInstance first("tool", directory);
        ASSERT_EQ(first.claim({}), Claim::primary) << first.getHandOffProblem();
        EXPECT_EQ(permissions(directory), 0700u);
        EXPECT_EQ(notices.get().size(), 1);
    }

    auto deep = parent.get();
    for (int level = 0; deep.getFullPathName().length() < 200; ++level)
        deep = deep.getChildFile("folder-" + juce::String(level) + "-of-a-deep-work-directory");
    ASSERT_GT(std::strlen(deep.getChildFile("tool.sock").getFullPathName().toRawUTF8()), sizeof(sockaddr_un::sun_path));
    SingleInstance first("tool", deep);
    ASSERT_EQ(first.claim({}), Claim::primary);
    EXPECT_EQ(first.getHandOffProblem(), juce::String());
    Received received;
    first.startListening(received.handler());
    expectHandedOver(deep, { "from deep down" }, received);
    first.stopListening();
    EXPECT_FALSE(first.getSocketFile().exists());
}

// An NFS home without its lock daemon answers flock with ENOLCK: the claim is the lock file
// itself there, a later launch still finds it taken and hands over, and it goes with the copy.
TEST_F(SingleInstanceTest, WithoutFlockTheClaimHoldsAndHandsOver)
{
    struct NoFlock
    {
        explicit NoFlock(const juce::String& under)
        {
            platform::posix::setFlockAnswer([under](const juce::String& path) { return path.startsWith(under) ? ENOLCK : 0; });
        }
        ~NoFlock() { platform::posix::setFlockAnswer(nullptr); }
    } noFlock(parent.get().getFullPathName() + "/");
    {
        SingleInstance first("tool", directory);
        ASSERT_EQ(first.claim({}), Claim::primary) << first.getHandOffProblem();
        EXPECT_TRUE(first.getLockFile().loadFileAsString().startsWith("host ")) << first.getLockFile().loadFileAsString();
        Received received;
        first.startListening(received.handler());
        expectHandedOver(directory, { "on a network home" }, received);
    }
    EXPECT_FALSE(directory.getChildFile("tool.lock").exists());
    EXPECT_EQ(SingleInstance("tool", directory).claim("x"), Claim::primary);
}

TEST_F(SingleInstanceTest, AFirstCopyThatCannotListenSaysSoInItsLog)
{
    // Something that is not a socket stands where the socket goes, and cannot be removed.
    ::mkdir(directory.getFullPathName().toRawUTF8(), 0700);
    SingleInstance first("tool", directory);
    ASSERT_TRUE(first.getSocketFile().createDirectory());
    ASSERT_EQ(first.claim({}), Claim::primary);
    ASSERT_NO_FATAL_FAILURE(expectTheLogSaysWhyNoHandOff(first, first.getSocketFile().getFullPathName()));
    EXPECT_EQ(SingleInstance("tool", directory).claim("x", 300), Claim::noAnswer);
}

// A desktop session and an ssh or su session of the same user have runtime directories of their
// own: the claim used to live there, two copies ran side by side, and the second refused every
// update. It lives in the work directory, which every session of the user finds.
TEST_F(SingleInstanceTest, EverySessionOfTheUserFindsTheClaimInTheWorkDirectory)
{
    const Environment state("XDG_STATE_HOME", parent.get().getChildFile("state").getFullPathName());
    const auto work = parent.get().getChildFile("state").getChildFile(platform::workDirectoryName);
    EXPECT_EQ(SingleInstance::defaultDirectory("tool"), work);

    testsupport::PrivateDirectory desktopRuntime, sshRuntime;
    const Environment desktop("XDG_RUNTIME_DIR", desktopRuntime.get().getFullPathName());
    SingleInstance first("tool");
    ASSERT_EQ(first.claim({}), Claim::primary) << first.getHandOffProblem();
    EXPECT_EQ(first.getLockFile(), work.getChildFile("tool.lock"));
    Received received;
    first.startListening(received.handler());

    const Environment ssh("XDG_RUNTIME_DIR", sshRuntime.get().getFullPathName());
    EXPECT_EQ(SingleInstance("tool").claim("from the ssh session"), Claim::handedOver);
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(received.strings, juce::StringArray { "from the ssh session" });
}

// A copy started with more rights than the user's own launch (root's, through sudo, which keeps
// the user's runtime directory) leaves its lock file there, and the launch cannot open it: that
// copy runs, out of the launch's reach. The launch says so and ends, instead of opening a second
// window beside it. Run as root, the launch is this test again in a child process that has become
// "nobody", in a directory of nobody's holding root's lock; otherwise the lock is made unreadable.
TEST(SingleInstanceOutOfReach, ALockFileTheUserCannotOpenIsACopyWithMoreRights)
{
    const char* const stageVariable = "QVD_OUT_OF_REACH_DIR";
    auto launchOutOfReach = [](const juce::File& stateHome) {
        ::setenv("XDG_STATE_HOME", stateHome.getFullPathName().toRawUTF8(), 1);
        EXPECT_EQ(SingleInstance(app::instanceName).claim("my preset", 300), Claim::outOfReach);

        const auto launch = launchWith("my preset");
        EXPECT_EQ(launch.exitCode, 1);
        EXPECT_FALSE(launch.frameworkRan);
        EXPECT_EQ(launch.boxes, juce::StringArray { "KORVEN Update Tool is already running with higher rights (as "
                                                    "administrator), so this launch cannot hand its preset over to it." });
    };

    if (const char* stage = std::getenv(stageVariable))
    {
        // The child: the user's launch, as nobody.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setgid(nobody->pw_gid), 0);
        ASSERT_EQ(::setuid(nobody->pw_uid), 0);
        launchOutOfReach(juce::File(juce::CharPointer_UTF8(stage)));
        return;
    }

    // The user's state folder, with the work directory that holds root's claim.
    char name[] = "/tmp/qvd-out-of-reach-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const juce::File stateHome(name);
    const auto work = stateHome.getChildFile(platform::workDirectoryName);
    ASSERT_EQ(::mkdir(work.getFullPathName().toRawUTF8(), 0700), 0);
    const auto lock = work.getChildFile(juce::String(app::instanceName) + ".lock");
    const int fd = ::open(lock.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    if (::geteuid() != 0)
    {
        ASSERT_EQ(::chmod(lock.getFullPathName().toRawUTF8(), 0), 0);
        if (::access(lock.getFullPathName().toRawUTF8(), R_OK) != 0)
            launchOutOfReach(stateHome);
        stateHome.deleteRecursively();
        return;
    }

    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(name, nobody->pw_uid, nobody->pw_gid) != 0
        || ::chown(work.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid) != 0)
    {
        stateHome.deleteRecursively();
        GTEST_SKIP() << "no user \"nobody\" to launch as";
    }
    testsupport::PrivateDirectory output;
    const auto log = output.get().getChildFile("launch.txt");
    std::optional<int> exitCode;
    {
        testsupport::ChildProcess child(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                                        { "--gtest_filter=SingleInstanceOutOfReach.*" },
                                        { { stageVariable, name }, { "DISPLAY", "" } }, log);
        exitCode = child.waitForExit(60000);
    }
    stateHome.deleteRecursively();
    EXPECT_EQ(exitCode, 0) << log.loadFileAsString();
    EXPECT_TRUE(log.loadFileAsString().contains("[  PASSED  ] 1 test")) << log.loadFileAsString();
}
}
