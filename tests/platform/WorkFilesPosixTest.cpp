// The work directory and the work files' rules on Linux: where the directory lies (never in a home
// of another user's), that it is made private and refused, with its name and what is wrong, when
// it is not the user's alone or a folder above it lets others swap it, that its lock holds on a
// file system without flock, and that a work file is never opened through a link, as a FIFO, or
// as another user's. Run as root, the cases of another user's files give them to "nobody";
// elsewhere they are skipped.
#include <gtest/gtest.h>

#include "platform/FileLockPosix.h"
#include "platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/HeardNotices.h"
#include "support/ScopedEnvironment.h"
#include "support/Watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A private scratch directory of its own for each test, removed afterwards; the tool's work
// directory goes back to its default (and lets go of any lock) at the end.
class Scratch
{
public:
    Scratch()
    {
        char name[] = "/tmp/qvd-workfiles-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            dir = juce::File(name);
    }
    ~Scratch()
    {
        platform::setWorkDirectoryOverride({});
        // What a test gave to another user, or made read-only, goes all the same: the test runs as
        // root whenever it could give anything away.
        dir.deleteRecursively();
    }
    juce::File file(const juce::String& name) const { return dir.getChildFile(name); }
    std::string path(const juce::String& name) const { return file(name).getFullPathName().toStdString(); }
    const juce::File& get() const { return dir; }

private:
    juce::File dir;
};

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

uid_t ownerOf(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_uid;
}

// Gives the path to the user "nobody"; false where this process may not (not root).
bool giveToNobody(const std::string& path)
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

using Environment = testsupport::ScopedEnvironment;

// ---- Where the work directory lies ------------------------------------------------------------

struct PlaceCase
{
    const char* name;
    const char* stateHome; // relative to the scratch directory; "=" and a text for a relative value; null: unset
    const char* expected;  // relative to the scratch directory
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class WorkDirectoryPlace : public ::testing::TestWithParam<PlaceCase>
{
};

// The XDG state directory: kept across reboots, and left alone by what cleans caches and
// temporary files. Made private on first use, with the folders above it that were missing.
TEST_P(WorkDirectoryPlace, IsTheUsersStateDirectoryMadePrivate)
{
    const auto& c = GetParam();
    Scratch scratch;
    platform::setWorkDirectoryOverride({});
    const auto home = scratch.path("home");
    const Environment homeVariable("HOME", home.c_str());
    std::string stateHome;
    if (c.stateHome != nullptr)
        stateHome = c.stateHome[0] == '=' ? std::string(c.stateHome + 1) : scratch.path(c.stateHome);
    const Environment stateVariable("XDG_STATE_HOME", c.stateHome != nullptr ? stateHome.c_str() : nullptr);

    const auto expected = scratch.file(c.expected).getFullPathName();
    EXPECT_EQ(platform::defaultWorkDirectory(), expected);
    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, expected);
    EXPECT_EQ(work.problem, juce::String());
    EXPECT_TRUE(S_ISDIR(modeOf(expected.toStdString())));
    // It and every folder made for it.
    for (auto made = juce::File(expected); made != scratch.get(); made = made.getParentDirectory())
        EXPECT_EQ(modeOf(made.getFullPathName().toStdString()) & 07777, 0700u) << made.getFullPathName();
}

INSTANTIATE_TEST_SUITE_P(
    XdgState, WorkDirectoryPlace,
    ::testing::Values(PlaceCase { "StateHomeSet", "state", "state/korven-update-tool" },
                      PlaceCase { "StateHomeUnset", nullptr, "home/.local/state/korven-update-tool" },
                      PlaceCase { "StateHomeRelativeIsIgnored", "=relative/state", "home/.local/state/korven-update-tool" }),
    [](const ::testing::TestParamInfo<PlaceCase>& param) { return std::string(param.param.name); });

// ---- The system's temporary directory -----------------------------------------------------------

// Where an earlier tool kept its lock and backup: $TMPDIR as the C library and the shell take it,
// /tmp when it is not an absolute path; a test's own directory wins over both.
TEST(TemporaryDirectory, IsTmpdirWhenItIsAnAbsolutePathAndTmpOtherwise)
{
    platform::setTemporaryDirectoryOverride({});
    const struct
    {
        const char* tmpdir;
        const char* expected;
    } cases[] = {
        { "/var/tmp/qvd", "/var/tmp/qvd" }, { "/var/tmp/qvd/", "/var/tmp/qvd" }, { "relative/tmp", "/tmp" },
        { "", "/tmp" },                     { nullptr, "/tmp" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tmpdir != nullptr ? c.tmpdir : "(unset)");
        const Environment tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(platform::temporaryDirectory(), c.expected);
    }
    const Environment tmpdir("TMPDIR", "/var/tmp/qvd");
    platform::setTemporaryDirectoryOverride("/srv/test-temporary");
    EXPECT_EQ(platform::temporaryDirectory(), "/srv/test-temporary");
    platform::setTemporaryDirectoryOverride({});
}

// ---- A work directory that is not the user's alone ---------------------------------------------

struct UnusableCase
{
    const char* name;
    // Makes what stands at the path; false when this process may not (the case is skipped).
    std::function<bool(const Scratch&, const std::string& path)> make;
    const char* whatIsWrong;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableWorkDirectory : public ::testing::TestWithParam<UnusableCase>
{
};

TEST_P(UnusableWorkDirectory, IsRefusedWithItsNameAndWhatIsWrongAndNothingIsMadeInIt)
{
    const auto& c = GetParam();
    Scratch scratch;
    const auto path = scratch.path("work");
    if (! c.make(scratch, path))
        GTEST_SKIP() << "only root may give a folder to another user";
    platform::setWorkDirectoryOverride(juce::String(path));
    const auto linkedMode = modeOf(scratch.path("elsewhere"));

    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, juce::String());
    EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + juce::String(path) + "\n" + c.whatIsWrong)
        << work.problem;
    EXPECT_FALSE(juce::File(juce::String(path)).getChildFile("qvd_in_use.lock").exists());
    EXPECT_FALSE(scratch.file("elsewhere").getChildFile("qvd_in_use.lock").exists());
    EXPECT_EQ(modeOf(scratch.path("elsewhere")), linkedMode) << "changed through the link";
}

INSTANTIATE_TEST_SUITE_P(
    NotTheUsersAlone, UnusableWorkDirectory,
    ::testing::Values(
        // Others may have put anything in it by now.
        UnusableCase { "OthersMayWrite",
                       [](const Scratch&, const std::string& path) {
                           return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0777) == 0;
                       },
                       "Other users have access to it (mode 777; it must be 700)." },
        // Not made private through the link: the folder it names keeps its mode.
        UnusableCase { "ALinkToAFolderOpenToOthers",
                       [](const Scratch& scratch, const std::string& path) {
                           return ::mkdir(scratch.path("elsewhere").c_str(), 0700) == 0
                                  && ::chmod(scratch.path("elsewhere").c_str(), 0755) == 0
                                  && ::symlink(scratch.path("elsewhere").c_str(), path.c_str()) == 0;
                       },
                       "It is a symbolic link, which the tool does not follow." },
        UnusableCase { "ALinkToAPrivateFolder",
                       [](const Scratch& scratch, const std::string& path) {
                           return ::mkdir(scratch.path("elsewhere").c_str(), 0700) == 0
                                  && ::symlink(scratch.path("elsewhere").c_str(), path.c_str()) == 0;
                       },
                       "It is a symbolic link, which the tool does not follow." },
        UnusableCase { "AFile",
                       [](const Scratch&, const std::string& path) {
                           return juce::File(juce::String(path)).replaceWithText("x");
                       },
                       "It is not a folder." },
        UnusableCase { "AnotherUsersPrivateFolder",
                       [](const Scratch&, const std::string& path) {
                           return ::mkdir(path.c_str(), 0700) == 0 && giveToNobody(path);
                       },
                       "It belongs to another user." }),
    [](const ::testing::TestParamInfo<UnusableCase>& param) { return std::string(param.param.name); });

// ---- The work files' rules ---------------------------------------------------------------------

// What stands where the work file goes, beside a file of the user's ("target") that a link may
// name.
enum class There
{
    linkToTarget,
    danglingLink,
    fifo,
    folder,
    fileOthersMayWrite,
    anotherUsersFile
};

struct RuleCase
{
    const char* name;
    There there;
    const wchar_t* mode;
    bool opens;          // true: opened, as a new regular file of the user's for "w"
    const char* refusal; // the reason given when it is refused
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class WorkFileRules : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(WorkFileRules, NoLinkIsFollowedNothingBlocksAndOnlyTheUsersRegularFilesAreUsed)
{
    const auto& c = GetParam();
    Scratch scratch;
    const auto work = scratch.path("qvd_backup.tmp");
    const auto target = scratch.path("users-own.txt");
    const juce::String targetText = "the user's own file";
    ASSERT_TRUE(juce::File(juce::String(target)).replaceWithText(targetText));

    bool made = true;
    switch (c.there)
    {
        case There::linkToTarget: made = ::symlink(target.c_str(), work.c_str()) == 0; break;
        case There::danglingLink: made = ::symlink(scratch.path("made-through-the-link").c_str(), work.c_str()) == 0; break;
        case There::fifo: made = ::mkfifo(work.c_str(), 0600) == 0; break;
        case There::folder: made = ::mkdir(work.c_str(), 0700) == 0; break;
        case There::fileOthersMayWrite:
            made = juce::File(juce::String(work)).replaceWithText("old") && ::chmod(work.c_str(), 0666) == 0;
            break;
        case There::anotherUsersFile:
            made = juce::File(juce::String(work)).replaceWithText("old") && ::chmod(work.c_str(), 0600) == 0;
            if (made && ! giveToNobody(work))
                GTEST_SKIP() << "only root may give a file to another user";
            break;
    }
    ASSERT_TRUE(made);

    // A FIFO opened the old way waits for a writer or reader that never comes: opening one end
    // of it here lets a blocked open go on, and the test fails instead of hanging.
    testsupport::Watchdog unblock(10000, [&] {
        const int fd = ::open(work.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    FILE* file = nullptr;
    const int error = platform::wfopen_s(&file, juce::String(work).toWideCharPointer(), c.mode);
    unblock.disarm();
    EXPECT_FALSE(unblock.hasFired()) << "the open waited for the other end of a FIFO";

    if (c.opens)
    {
        ASSERT_EQ(error, 0) << platform::lastFileProblem().reason;
        ASSERT_NE(file, nullptr);
        EXPECT_GE(std::fputs("written", file), 0);
        std::fclose(file);
        // A new regular file of the user's, for the user alone, holding what was written.
        EXPECT_TRUE(S_ISREG(modeOf(work)));
        EXPECT_EQ(modeOf(work) & 07777, 0600u);
        EXPECT_EQ(ownerOf(work), ::geteuid());
        EXPECT_EQ(juce::File(juce::String(work)).loadFileAsString(), "written");
    }
    else
    {
        EXPECT_NE(error, 0);
        EXPECT_EQ(file, nullptr);
        if (file != nullptr)
            std::fclose(file);
        const auto problem = platform::lastFileProblem();
        EXPECT_EQ(problem.path, juce::String(work));
        // What the user can do about a file others may write to is said with it.
        const auto fix = c.there == There::fileOthersMayWrite ? " (the command chmod go-w '" + work + "' fixes that)"
                                                               : std::string();
        EXPECT_EQ(problem.reason, juce::String(c.refusal) + fix);
    }
    // Nothing reached the user's file, and nothing was made where a link pointed.
    EXPECT_EQ(juce::File(juce::String(target)).loadFileAsString(), targetText);
    EXPECT_FALSE(scratch.file("made-through-the-link").exists());
}

constexpr const char* linkRefused = "it is a symbolic link or another kind of link, which the tool does not follow";
constexpr const char* notRegular = "it is not a regular file (a FIFO, a device, a socket or a folder)";

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkFileRules,
    ::testing::Values(
        // The backup written through a link to the user's file overwrote that file.
        RuleCase { "LinkToAUsersFileIsReplacedWhenWritten", There::linkToTarget, L"wb", true, nullptr },
        RuleCase { "LinkToAUsersFileIsNotRead", There::linkToTarget, L"rb", false, linkRefused },
        RuleCase { "LinkToAUsersFileIsNotAppendedTo", There::linkToTarget, L"ab", false, linkRefused },
        // A dangling lock link made its target, holding the lock's text.
        RuleCase { "DanglingLinkIsReplacedWhenWritten", There::danglingLink, L"w", true, nullptr },
        RuleCase { "DanglingLinkIsNotAppendedThrough", There::danglingLink, L"a", false, linkRefused },
        RuleCase { "FifoIsNotReadAndNotWaitedFor", There::fifo, L"rb", false, notRegular },
        RuleCase { "FifoIsNotWrittenAndNotWaitedFor", There::fifo, L"wb", false, notRegular },
        RuleCase { "FifoIsNotReadAndWrittenAndNotWaitedFor", There::fifo, L"r+b", false, notRegular },
        RuleCase { "FolderIsNotOpened", There::folder, L"wb", false, "it is a folder" },
        RuleCase { "FileOthersMayWriteIsNotRead", There::fileOthersMayWrite, L"rb", false, "other users may write to it" },
        RuleCase { "FileOthersMayWriteIsReplacedWhenWritten", There::fileOthersMayWrite, L"wb", true, nullptr },
        RuleCase { "AnotherUsersFileIsNotRead", There::anotherUsersFile, L"rb", false, "it belongs to another user" },
        RuleCase { "AnotherUsersFileIsReplacedWhenWritten", There::anotherUsersFile, L"wb", true, nullptr }),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

// A file the user chose is read through links (the user named it), but never waited for, and
// only when it is a regular file.
TEST(ChosenFileOpen, FollowsLinksButTakesOnlyRegularFilesWithoutWaiting)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.file("firmware.bin").replaceWithText("firmware"));
    ASSERT_EQ(::symlink(scratch.path("firmware.bin").c_str(), scratch.path("link.bin").c_str()), 0);
    ASSERT_EQ(::mkfifo(scratch.path("fifo.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(scratch.path("folder.bin").c_str(), 0700), 0);

    struct Case
    {
        const char* name;
        const char* reason; // null: opened
    };
    const Case cases[] = {
        { "link.bin", nullptr },
        { "fifo.bin", notRegular },
        { "folder.bin", "it is a folder" },
        { "missing.bin", "No such file or directory" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = scratch.path(c.name);
        testsupport::Watchdog unblock(10000, [&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
        FILE* file = nullptr;
        const int error = platform::openChosenFile(&file, juce::String(path).toWideCharPointer());
        unblock.disarm();
        EXPECT_FALSE(unblock.hasFired()) << "the open waited for a writer";
        if (c.reason == nullptr)
        {
            ASSERT_EQ(error, 0);
            char read[16] = {};
            EXPECT_EQ(std::fread(read, 1, sizeof(read), file), 8u);
            std::fclose(file);
        }
        else
        {
            EXPECT_NE(error, 0);
            EXPECT_EQ(platform::lastFileProblem().reason, juce::String(c.reason));
            if (file != nullptr)
                std::fclose(file);
        }
    }
}

// ---- Root started with another user's environment ----------------------------------------------

// Where the work directory of this process's user lies in the home the user database gives.
juce::String ownStateDirectory()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return juce::File(juce::CharPointer_UTF8(entry != nullptr ? entry->pw_dir : "/"))
        .getChildFile(".local/state/korven-update-tool")
        .getFullPathName();
}

struct ForeignHomeCase
{
    const char* name;
    const char* stateHome; // in the other user's home; null: unset
    const char* passedOver; // the variable the log names
};

void PrintTo(const ForeignHomeCase& c, std::ostream* os) { *os << c.name; }

class ForeignHome : public ::testing::TestWithParam<ForeignHomeCase>
{
};

// sudo -E, or any root launch that keeps the user's environment: root made ~/.local,
// ~/.local/state and the work directory in the user's home, owned by root, and the user's own
// programs and next run of the tool were refused there. The work directory is in the home the
// user database gives the process's user, and nothing is made in another user's.
TEST_P(ForeignHome, TheWorkDirectoryIsInTheProcessUsersOwnHome)
{
    const auto& c = GetParam();
    Scratch scratch;
    platform::setWorkDirectoryOverride({});
    const auto home = scratch.path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    if (! giveToNobody(home))
        GTEST_SKIP() << "only root may give a folder to another user";
    const Environment homeVariable("HOME", home.c_str());
    const auto stateHome = c.stateHome != nullptr ? home + "/" + c.stateHome : std::string();
    const Environment stateVariable("XDG_STATE_HOME", c.stateHome != nullptr ? stateHome.c_str() : nullptr);

    testsupport::HeardNotices notices;
    EXPECT_EQ(platform::defaultWorkDirectory(), ownStateDirectory());
    const auto heard = notices.get().joinIntoString("\n");
    EXPECT_TRUE(heard.contains(juce::String(c.passedOver) + " (" + (c.stateHome != nullptr ? stateHome : home) + ")"))
        << heard;

    // Asked for there all the same, it is refused, naming the folder, and nothing is made.
    const auto inTheirHome = juce::String(home) + "/.local/state/korven-update-tool";
    platform::setWorkDirectoryOverride(inTheirHome);
    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, juce::String());
    EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + inTheirHome + "\nThe folder " + juce::String(home)
                                + " above it belongs to another user, who could put a folder of their own in its place.");
    EXPECT_EQ(juce::File(juce::String(home)).getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
}

INSTANTIATE_TEST_SUITE_P(RootWithAUsersEnvironment, ForeignHome,
                         ::testing::Values(ForeignHomeCase { "HomeOfAnotherUser", nullptr, "HOME" },
                                           ForeignHomeCase { "StateHomeInAnotherUsersHome", ".local/state",
                                                             "XDG_STATE_HOME" }),
                         [](const ::testing::TestParamInfo<ForeignHomeCase>& param) { return std::string(param.param.name); });

// ---- The tool's own folder, open to others ---------------------------------------------------------

// Made by hand, or under umask 002 where each user has a group of their own: the folder is the
// user's own and no link, so it is made private, and the log says so.
TEST(OwnFolderOpenToOthers, IsMadePrivateAndTheLogSaysSo)
{
    for (const mode_t mode : { 0755, 0775, 0750, 0711 })
    {
        char octal[8] = {};
        std::snprintf(octal, sizeof(octal), "%o", (unsigned) mode);
        SCOPED_TRACE(octal);
        Scratch scratch;
        const auto path = scratch.path("work");
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        platform::setWorkDirectoryOverride(juce::String(path));
        testsupport::HeardNotices notices;

        const auto work = platform::workDirectory();
        EXPECT_EQ(work.problem, juce::String());
        EXPECT_EQ(work.path, juce::String(path));
        EXPECT_EQ(modeOf(path) & 07777, 0700u);
        EXPECT_EQ(notices.get(), juce::StringArray { "The work directory " + juce::String(path) + " had mode "
                                                     + juce::String(octal)
                                                     + ", which let other users in; it was set to 700." });
    }
}

// ---- A folder above it that others may change -------------------------------------------------------

struct AboveCase
{
    const char* name;
    mode_t mode;
    bool toNobody;
    bool throughLink; // the path names it through a link
    const char* whatIsWrong; // after the folder's name; null: the work directory is used
};

void PrintTo(const AboveCase& c, std::ostream* os) { *os << c.name; }

class FolderAbove : public ::testing::TestWithParam<AboveCase>
{
};

// Only the work directory itself used to be looked at: under a folder that other accounts may
// write to without the sticky bit, they could swap it during an update.
TEST_P(FolderAbove, ThatLetsOthersSwapTheWorkDirectoryIsNamedAndNothingIsMade)
{
    const auto& c = GetParam();
    Scratch scratch;
    const auto above = scratch.path("above");
    ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    if (c.toNobody && ! giveToNobody(above))
        GTEST_SKIP() << "only root may give a folder to another user";
    auto base = above;
    if (c.throughLink)
    {
        base = scratch.path("link");
        ASSERT_EQ(::symlink(above.c_str(), base.c_str()), 0);
    }
    const auto path = juce::String(base) + "/state/korven-update-tool";
    platform::setWorkDirectoryOverride(path);

    const auto work = platform::workDirectory();
    if (c.whatIsWrong != nullptr)
    {
        EXPECT_EQ(work.path, juce::String());
        EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + path + "\nThe folder " + juce::String(above)
                                    + c.whatIsWrong);
        EXPECT_EQ(juce::File(juce::String(above)).getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    }
    else
    {
        EXPECT_EQ(work.problem, juce::String());
        EXPECT_EQ(work.path, path);
    }
}

constexpr const char* othersMayWriteAbove =
    " above it may be written to by other users (mode 777, without the sticky bit), who could put a folder of their "
    "own in its place.";

INSTANTIATE_TEST_SUITE_P(
    Parents, FolderAbove,
    ::testing::Values(AboveCase { "OthersMayWrite", 0777, false, false, othersMayWriteAbove },
                      AboveCase { "OthersMayWriteThroughALink", 0777, false, true, othersMayWriteAbove },
                      AboveCase { "OfAnotherUser", 0755, true, false,
                                  " above it belongs to another user, who could put a folder of their own in its place." },
                      // As /tmp: others may remove only their own.
                      AboveCase { "StickyLikeTmp", 01777, false, false, nullptr },
                      // A group of the user's own, under umask 002.
                      AboveCase { "TheGroupMayWrite", 0775, false, false, nullptr }),
    [](const ::testing::TestParamInfo<AboveCase>& param) { return std::string(param.param.name); });

// ---- A file system without flock ----------------------------------------------------------------

// Answers flock for every file under the directory as a file system without it does, every time,
// while it lives.
class NoFlockUnder
{
public:
    NoFlockUnder(const juce::File& directory, int error)
    {
        platform::posix::setFlockAnswer([prefix = directory.getFullPathName() + "/", error](const juce::String& path) {
            return path.startsWith(prefix) ? error : 0;
        });
    }
    ~NoFlockUnder() { platform::posix::setFlockAnswer(nullptr); }
};

std::string thisHost()
{
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

// What the lock file holds while this process holds the lock.
juce::String heldByThisProcess() { return "host " + thisHost() + "\npid " + std::to_string(::getpid()) + "\n"; }

// A private work directory in the scratch directory.
juce::File privateWork(const Scratch& scratch)
{
    const auto work = scratch.file("work");
    EXPECT_TRUE(work.createDirectory());
    ::chmod(work.getFullPathName().toRawUTF8(), 0700);
    return work;
}

struct FlockCase
{
    const char* name;
    int error;
    bool fallsBack; // false: refused with the system's reason
};

void PrintTo(const FlockCase& c, std::ostream* os) { *os << c.name; }

class FlockAnswer : public ::testing::TestWithParam<FlockCase>
{
};

// An NFS home without its lock daemon, or some FUSE file systems: every update was refused with
// "cannot be locked (No locks available)". The lock file, made with O_EXCL, is the lock there,
// and it names this host and process.
TEST_P(FlockAnswer, WithoutFlockTheLockIsAFileThatNamesThisHostAndProcess)
{
    const auto& c = GetParam();
    Scratch scratch;
    const auto work = privateWork(scratch);
    const auto lock = work.getChildFile("qvd_in_use.lock");
    const NoFlockUnder noFlock(scratch.get(), c.error);
    platform::setWorkDirectoryOverride(work.getFullPathName());

    const auto found = platform::workDirectory();
    if (! c.fallsBack)
    {
        EXPECT_EQ(found.problem, "The work directory cannot be used:\n" + work.getFullPathName() + "\nIts lock file "
                                     + lock.getFullPathName() + " cannot be locked ("
                                     + juce::String(std::strerror(c.error)) + ").");
        return;
    }
    ASSERT_EQ(found.problem, juce::String());
    EXPECT_EQ(found.path, work.getFullPathName());
    EXPECT_TRUE(lock.loadFileAsString().startsWith(heldByThisProcess())) << lock.loadFileAsString();
    EXPECT_EQ(modeOf(lock.getFullPathName().toStdString()) & 07777, 0600u);

    // Another copy finds it taken; it goes with the directory.
    platform::posix::HeldLock other;
    EXPECT_EQ(platform::posix::takeLock(lock.getFullPathName().toStdString(), other).outcome,
              platform::posix::LockAttempt::Outcome::held);
    platform::setWorkDirectoryOverride({});
    EXPECT_FALSE(lock.exists());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FlockAnswer,
                         ::testing::Values(FlockCase { "NfsWithoutLockDaemon", ENOLCK, true },
                                           FlockCase { "FuseWithoutFlock", ENOSYS, true },
                                           FlockCase { "NotSupported", EOPNOTSUPP, true },
                                           FlockCase { "AnyOtherFailure", EINVAL, false }),
                         [](const ::testing::TestParamInfo<FlockCase>& param) { return std::string(param.param.name); });

// Another copy that still runs keeps its lock; once its process has ended (killed, so that
// nothing removed the file), the next copy takes the lock over. Run as this test again in a
// child process that holds the directory until it is killed.
TEST(FileSystemWithoutFlock, ALiveCopysLockIsKeptADeadOnesIsTakenOver)
{
    const char* const stageVariable = "QVD_NO_FLOCK_WORK_DIR";
    if (const char* stage = std::getenv(stageVariable))
    {
        const auto work = juce::File(juce::String(juce::CharPointer_UTF8(stage)));
        const NoFlockUnder noFlock(work.getParentDirectory(), ENOLCK);
        platform::setWorkDirectoryOverride(work.getFullPathName());
        ASSERT_EQ(platform::workDirectory().problem, juce::String());
        ASSERT_TRUE(work.getSiblingFile("taken").create());
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    Scratch scratch;
    const auto work = privateWork(scratch);
    const auto lock = work.getChildFile("qvd_in_use.lock");
    const NoFlockUnder noFlock(scratch.get(), ENOLCK);
    {
        testsupport::ChildProcess other(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                                        { "--gtest_filter=FileSystemWithoutFlock.ALiveCopysLockIsKeptADeadOnesIsTakenOver" },
                                        { { stageVariable, work.getFullPathName().toStdString() } },
                                        scratch.file("other.txt"));
        for (int waited = 0; waited < 6000 && ! scratch.file("taken").exists() && other.isRunning(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(scratch.file("taken").exists()) << other.output();

        platform::setWorkDirectoryOverride(work.getFullPathName());
        EXPECT_EQ(platform::workDirectory().problem, "The work directory cannot be used:\n" + work.getFullPathName()
                                                         + "\nAnother copy of KORVEN Update Tool is using it.");
        EXPECT_FALSE(lock.loadFileAsString().startsWith(heldByThisProcess()));
    } // killed and reaped: its process number runs no more

    const auto taken = platform::workDirectory();
    EXPECT_EQ(taken.problem, juce::String());
    EXPECT_TRUE(lock.loadFileAsString().startsWith(heldByThisProcess())) << lock.loadFileAsString();
}

struct LeftCase
{
    const char* name;
    std::function<std::string()> content;
    bool takenOver; // false: refused, naming the computer and the file
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class LockLeftBehind : public ::testing::TestWithParam<LeftCase>
{
};

// Where the file is the lock, what a copy left in it decides: a process of another computer
// cannot be asked whether it still runs, so the user is told which one and what to do.
TEST_P(LockLeftBehind, IsTakenOverOnlyWhenItsProcessIsKnownToBeGone)
{
    const auto& c = GetParam();
    Scratch scratch;
    const auto work = privateWork(scratch);
    const auto lock = work.getChildFile("qvd_in_use.lock");
    const auto left = c.content();
    ASSERT_TRUE(lock.replaceWithText(left, false, false, "\n"));
    const NoFlockUnder noFlock(scratch.get(), EOPNOTSUPP);
    platform::setWorkDirectoryOverride(work.getFullPathName());

    const auto found = platform::workDirectory();
    if (c.takenOver)
    {
        EXPECT_EQ(found.problem, juce::String());
        EXPECT_TRUE(lock.loadFileAsString().startsWith(heldByThisProcess())) << lock.loadFileAsString();
    }
    else
    {
        EXPECT_EQ(found.problem, "The work directory cannot be used:\n" + work.getFullPathName()
                                     + "\nAnother copy of KORVEN Update Tool, on the computer \"other-computer\", is "
                                       "using it (when none runs there any more, delete its lock file "
                                     + lock.getFullPathName() + ").");
        EXPECT_EQ(lock.loadFileAsString(), juce::String(left));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Left, LockLeftBehind,
    ::testing::Values(LeftCase { "OnAnotherComputer", [] { return std::string("host other-computer\npid 1\nstarted 1\n"); },
                                 false },
                      // This process's number, but not this process: the number was given again.
                      LeftCase { "ByAProcessWhoseNumberWasGivenAgain",
                                 [] { return "host " + thisHost() + "\npid " + std::to_string(::getpid()) + "\nstarted 1\n"; },
                                 true },
                      // Its copy ended between making it and writing it.
                      LeftCase { "NeverWritten", [] { return std::string(); }, true }),
    [](const ::testing::TestParamInfo<LeftCase>& param) { return std::string(param.param.name); });
}
