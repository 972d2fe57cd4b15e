// The work directory and the work files' rules on Linux: where the directory lies, that it is made
// private and refused, with its name and what is wrong, when it is not the user's alone, and that
// a work file is never opened through a link, as a FIFO, or as another user's. Run as root, the
// cases of another user's files give them to "nobody"; elsewhere they are skipped.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "support/Watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

// An environment variable set (or removed, for null) while it lives.
class Environment
{
public:
    Environment(const char* variableName, const char* value) : name(variableName)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        hadValue = std::getenv(name) != nullptr;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Environment()
    {
        if (hadValue)
            ::setenv(name, saved.c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::string saved;
    bool hadValue = false;
};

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

    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, juce::String());
    EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + juce::String(path) + "\n" + c.whatIsWrong)
        << work.problem;
    EXPECT_FALSE(juce::File(juce::String(path)).getChildFile("qvd_in_use.lock").exists());
    EXPECT_FALSE(scratch.file("elsewhere").getChildFile("qvd_in_use.lock").exists());
}

INSTANTIATE_TEST_SUITE_P(
    NotTheUsersAlone, UnusableWorkDirectory,
    ::testing::Values(
        UnusableCase { "OthersMayEnter", [](const Scratch&, const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
                       "Other users have access to it (mode 755; it must be 700)." },
        UnusableCase { "TheGroupMayEnter",
                       [](const Scratch&, const std::string& path) {
                           return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0770) == 0;
                       },
                       "Other users have access to it (mode 770; it must be 700)." },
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
        EXPECT_EQ(problem.reason, juce::String(c.refusal));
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
}
