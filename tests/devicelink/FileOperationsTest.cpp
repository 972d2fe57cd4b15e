// The file jobs of the update on real files: the compare verdicts, the compares that cannot
// reach a verdict, and the lock file.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "devicelink/Communication.h"
#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/RecordingListener.h"
#include "support/TempDirectory.h"
#include "support/TestSystem.h"

#include <cerrno>
#include <optional>
#include <vector>

namespace
{
using testsupport::RecordedMessage;
using testsupport::recorded;

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t) ((i * 7 + (i >> 8) * 13 + 3) & 0xFF);
    return bytes;
}

class FileOperations : public ::testing::Test
{
protected:
    FileOperations()
    {
        logWriter.setEditor(&logView);
        link.setLogWriter(&logWriter);
        link.setListener(&mainComponent);
    }

    ~FileOperations() override { logWriter.setEditor(nullptr); }

    // Every post of a file job happens before it returns.
    void waitForFinish() { ASSERT_TRUE(testsupport::deliverPosted()); }

    std::vector<RecordedMessage> finished() const { return linktest::only(mainComponent, { MSG_JOB_FINISHED }); }
    juce::String log() const { return linktest::logText(logView, true); }

    testsupport::ScopedTempDirectory temp;
    testsupport::RecordingListener mainComponent;
    testsupport::RecordingListener logView;
    LogWriter logWriter;
    Communication link;
};

// ---- Compare -------------------------------------------------------------------------------

struct CompareCase
{
    const char* name;
    size_t sourceSize;
    int offset;
    bool wordMode;
    size_t readBackStart;  // byte of the source where the read-back copy starts
    size_t readBackSize;   // bytes copied from the source (clipped at its end)
    size_t extraBytes;     // bytes appended after the copy
    long flipAt;           // index in the read-back of a byte made different, or -1
    const char* verdict;
    RecordedMessage result;
    int exactLength = 0;   // not 0: a copy of the device's region, which passes only whole
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

const RecordedMessage success = recorded(MSG_JOB_FINISHED, 0, 0);
const RecordedMessage compareFailed = recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);

class CompareVerdicts : public FileOperations, public ::testing::WithParamInterface<CompareCase>
{
};

TEST_P(CompareVerdicts, LogsTheVerdictInBoldAndReportsIt)
{
    const CompareCase& c = GetParam();
    const auto source = pattern(c.sourceSize);
    const size_t end = std::min(c.sourceSize, c.readBackStart + c.readBackSize);
    std::vector<uint8_t> readBack(source.begin() + (long) c.readBackStart, source.begin() + (long) end);
    readBack.insert(readBack.end(), c.extraBytes, 0x5A);
    if (c.flipAt >= 0)
        readBack[(size_t) c.flipAt] ^= 0x01;

    const auto sourceFile = temp.writeFile("tmpwrite.bin", source);
    const auto readBackFile = temp.writeFile("qvd_tmp_read.tmp", readBack);
    link.setUseWordAddress(c.wordMode);

    link.compareFiles(sourceFile.getFullPathName(), c.offset, readBackFile.getFullPathName(), c.exactLength);
    waitForFinish();

    EXPECT_EQ(log(), juce::String("Start comparing...\n<b>\n") + c.verdict + "</b>");
    EXPECT_EQ(finished(), std::vector<RecordedMessage> { c.result });
    EXPECT_EQ(mainComponent.messages.size(), 1u) << "a compare posts nothing but its result";
}

INSTANTIATE_TEST_SUITE_P(
    FileOperations, CompareVerdicts,
    ::testing::Values(
        CompareCase { "EqualFiles", 0x3000, 0, false, 0, 0x3000, 0, -1, "OK!\n", success },
        CompareCase { "RegionAtAnOffset", 0x50000, 0x40000, false, 0x40000, 0x10000, 0, -1, "OK!\n", success },
        CompareCase { "ReadBackLonger", 0x3000, 0, false, 0, 0x3000, 16, -1, "OK! (One file is longer.)\n", success },
        CompareCase { "ReadBackShorter", 0x3000, 0, false, 0, 0x2FFF, 0, -1, "FAIL!\n", compareFailed },
        CompareCase { "EmptyReadBack", 0x3000, 0, false, 0, 0, 0, -1, "FAIL!\n", compareFailed },
        CompareCase { "FirstByteDiffers", 0x3000, 0, false, 0, 0x3000, 0, 0, "FAIL!\n", compareFailed },
        CompareCase { "LastByteDiffers", 0x30000, 0, false, 0, 0x30000, 0, 0x2FFFF, "FAIL!\n", compareFailed },
        CompareCase { "DifferenceBeforeLongerTail", 0x3000, 0, false, 0, 0x3000, 8, 0x1234, "FAIL!\n", compareFailed },
        CompareCase { "WordModeDoublesTheOffset", 0x20000, 0x8000, true, 0x10000, 0x10000, 0, -1, "OK!\n", success },
        CompareCase { "ByteModeTakesTheOffsetAsIs", 0x20000, 0x10000, false, 0x10000, 0x10000, 0, -1, "OK!\n", success },
        CompareCase { "WholeRegion", 0x20000, 0, false, 0, 0x20000, 0, -1, "OK!\n", success, 0x20000 },
        CompareCase { "WholeRegionFromAShortBackup", 0x10000, 0, false, 0, 0x10000, 0x10000, -1, "FAIL!\n",
                      compareFailed, 0x20000 },
        CompareCase { "WholeRegionReadBackLonger", 0x20000, 0, false, 0, 0x20000, 16, -1, "FAIL!\n", compareFailed,
                      0x20000 },
        CompareCase { "WholeRegionBothShort", 0x10000, 0, false, 0, 0x10000, 0, -1, "FAIL!\n", compareFailed, 0x20000 },
        CompareCase { "WholeRegionDiffers", 0x20000, 0, false, 0, 0x20000, 0, 0x1FFFF, "FAIL!\n", compareFailed,
                      0x20000 },
        CompareCase { "WholeRegionInWordMode", 0x40000, 0, true, 0, 0x40000, 0, -1, "OK!\n", success, 0x20000 }),
    testsupport::ByName());

// A compare that cannot reach a verdict still ends its job, as a failed compare.
struct NoVerdictCase
{
    const char* name;
    bool sourceExists;
    bool readBackExists;
    size_t sourceSize;
    int offset;
    bool wordMode;
    const char* line;
};

void PrintTo(const NoVerdictCase& c, std::ostream* os) { *os << c.name; }

class CompareWithoutVerdict : public FileOperations, public ::testing::WithParamInterface<NoVerdictCase>
{
};

TEST_P(CompareWithoutVerdict, LogsWhyAndReportsAFailedCompare)
{
    const NoVerdictCase& c = GetParam();
    const auto sourceFile = temp.getFile("tmpwrite.bin");
    const auto readBackFile = temp.getFile("qvd_tmp_read.tmp");
    if (c.sourceExists)
        temp.writeFile("tmpwrite.bin", pattern(c.sourceSize));
    if (c.readBackExists)
        temp.writeFile("qvd_tmp_read.tmp", pattern(0x100));
    link.setUseWordAddress(c.wordMode);

    link.compareFiles(sourceFile.getFullPathName(), c.offset, readBackFile.getFullPathName());
    waitForFinish();

    EXPECT_EQ(log(), juce::String("Start comparing...\n") + c.line);
    EXPECT_EQ(finished(), std::vector<RecordedMessage> { compareFailed });
}

INSTANTIATE_TEST_SUITE_P(
    FileOperations, CompareWithoutVerdict,
    ::testing::Values(
        NoVerdictCase { "SourceMissing", false, true, 0x100, 0, false, "Can't open source file.\n" },
        NoVerdictCase { "ReadBackMissing", true, false, 0x100, 0, false, "Can't open source file.\n" },
        NoVerdictCase { "SourceShorterThanOffset", true, true, 0x100, 0x101, false,
                        "Write file length < Source offset!\n" },
        NoVerdictCase { "SourceShorterThanDoubledOffset", true, true, 0x100, 0x81, true,
                        "Write file length < Source offset!\n" }),
    testsupport::ByName());

// ---- Lock file -----------------------------------------------------------------------------

enum class Before
{
    Absent,
    LockFile,
    NonEmptyDirectory,
    NoParentDirectory
};

enum class After
{
    Absent,
    Lock,      // exactly the 16 characters of the lock
    Untouched, // the file as it was before
    Directory
};

struct LockCase
{
    const char* name;
    Before before;
    int mode;
    After after;
    RecordedMessage result;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockFile : public FileOperations, public ::testing::WithParamInterface<LockCase>
{
};

TEST_P(LockFile, ChangesTheFileAndReports)
{
    const LockCase& c = GetParam();
    const juce::String oldContent = "an older and longer lock file content";
    juce::File lock = temp.getFile("qvd_update.lock");
    if (c.before == Before::LockFile)
        lock.replaceWithText(oldContent);
    if (c.before == Before::NonEmptyDirectory)
    {
        lock.createDirectory();
        lock.getChildFile("inside").replaceWithText("x");
    }
    if (c.before == Before::NoParentDirectory)
        lock = temp.getFile("missing").getChildFile("qvd_update.lock");

    link.lockFile(lock.getFullPathName().toWideCharPointer(), c.mode);
    waitForFinish();

    EXPECT_EQ(finished(), std::vector<RecordedMessage> { c.result });
    EXPECT_EQ(log(), juce::String()) << "the lock file job logs nothing";
    switch (c.after)
    {
        case After::Absent: EXPECT_FALSE(lock.exists()); break;
        case After::Lock: EXPECT_EQ(lock.loadFileAsString(), "QVD backup lock!"); break;
        case After::Untouched: EXPECT_EQ(lock.loadFileAsString(), oldContent); break;
        case After::Directory: EXPECT_TRUE(lock.isDirectory()); break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileOperations, LockFile,
    ::testing::Values(
        LockCase { "CreateWhenAbsent", Before::Absent, 0, After::Lock, success },
        LockCase { "CreateRewritesAnOlderLock", Before::LockFile, 0, After::Lock, success },
        LockCase { "CreateInAMissingDirectoryFails", Before::NoParentDirectory, 0, After::Absent,
                   recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_CREATE_LOCK) },
        LockCase { "DeleteRemovesTheLock", Before::LockFile, 1, After::Absent, success },
        LockCase { "DeleteWhenAbsentSucceeds", Before::Absent, 1, After::Absent, success },
        LockCase { "DeleteOfANonEmptyDirectoryFails", Before::NonEmptyDirectory, 1, After::Directory,
                   recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_DELETE_LOCK) },
        LockCase { "OtherModeLeavesTheFileAlone", Before::LockFile, 2, After::Untouched, success }),
    testsupport::ByName());
}

namespace
{
// ---- The lock under the work files' rules, and another program's hold -----------------------

// A lock made through a link of its name made the link's target, holding the lock's text; a new
// lock replaces the link, and what it named stays as it was (or is never made).
TEST_F(FileOperations, ALockIsMadeAnewAndNeverThroughALinkOfItsName)
{
    const auto lock = temp.getFile("qvd_update.lock");
    const auto usersFile = temp.getFile("users-own.txt");
    const auto nowhere = temp.getFile("made-through-the-link");
    ASSERT_TRUE(usersFile.replaceWithText("the user's own"));

    for (const auto& target : { usersFile, nowhere })
    {
        SCOPED_TRACE(target.getFileName());
        lock.deleteFile();
        if (! target.createSymbolicLink(lock, true))
            GTEST_SKIP() << "no symbolic links here";

        link.lockFile(lock.getFullPathName().toWideCharPointer(), 0);
        waitForFinish();

        EXPECT_EQ(finished().back(), success);
        EXPECT_FALSE(lock.isSymbolicLink());
        EXPECT_EQ(lock.loadFileAsString(), "QVD backup lock!");
        EXPECT_EQ(usersFile.loadFileAsString(), "the user's own");
        EXPECT_FALSE(nowhere.exists());
    }
}

// The lock goes after the device was verified good: another program that holds it for a moment
// (a virus scanner) is waited for; one that holds it past the retries fails the job, which then
// names the file and the system's reason.
TEST_F(FileOperations, ALockAnotherProgramHoldsIsWaitedForThenNamed)
{
    const auto lock = temp.getFile("qvd_update.lock");
    const juce::String reason = "The process cannot access the file because it is being used by another process (error 32)";
    for (const int heldFor : { 3, -1 })
    {
        SCOPED_TRACE(heldFor);
        ASSERT_TRUE(lock.replaceWithText("QVD backup lock!"));
        int attempts = 0;
        platform::setFileCallHook([&](platform::FileCall, const juce::String&) {
            std::optional<platform::SystemAnswer> answer;
            if (heldFor < 0 || ++attempts <= heldFor)
                answer = platform::SystemAnswer { EACCES, reason, true };
            return answer;
        });
        link.lockFile(lock.getFullPathName().toWideCharPointer(), 1);
        platform::setFileCallHook(nullptr);
        waitForFinish();

        if (heldFor > 0)
        {
            EXPECT_EQ(finished().back(), success);
            EXPECT_FALSE(lock.exists());
            EXPECT_EQ(link.takeFileProblem(), juce::String());
        }
        else
        {
            EXPECT_EQ(finished().back(), recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_DELETE_LOCK));
            EXPECT_TRUE(lock.existsAsFile());
            EXPECT_EQ(link.takeFileProblem(),
                      "The lock file cannot be deleted:\n" + lock.getFullPathName() + "\n" + reason + ".");
            EXPECT_EQ(link.takeFileProblem(), juce::String()) << "taken once";
        }
    }
}

// A lock that could not be written whole (the disk filled up) would be taken by the next update
// for the mark of an interrupted one, and its backup written into whatever device comes next.
// Nothing has been erased when the lock is made: what the failed job wrote goes.
TEST_F(FileOperations, ALockThatCannotBeWrittenIsNotLeftBehind)
{
    const auto lock = temp.getFile("qvd_update.lock");
    {
        const testsupport::FileSizeLimit full(0);
        if (! full.active())
            GTEST_SKIP() << "needs a per-process limit on the size of written files (RLIMIT_FSIZE)";
        link.lockFile(lock.getFullPathName().toWideCharPointer(), 0);
    }
    waitForFinish();

    EXPECT_EQ(finished().back(), recorded(MSG_JOB_FINISHED, 1, JOB_FAIL_CREATE_LOCK));
    EXPECT_FALSE(lock.exists());
    EXPECT_TRUE(link.takeFileProblem().startsWith("The lock file cannot be written:\n" + lock.getFullPathName() + "\n"));
}
}
