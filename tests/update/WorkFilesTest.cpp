// Work-file paths in the work directory, the 260-character limit of the fixed path buffers, and
// the clean-up that spares the lock, the backup, and everything of another copy's.
#include <gtest/gtest.h>

#include <memory>

#include "support/TempDirectory.h"
#include "support/TestSystem.h"
#include "update/WorkFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
class WorkFiles : public ::testing::Test
{
protected:
    testsupport::ScopedTempDirectory temp;
};

// The system's separator: '\\' on Windows.
const juce::String separator = juce::String::charToString((juce::juce_wchar) platform::pathSeparator);

TEST_F(WorkFiles, PathIsTheWorkDirectoryTheSeparatorAndTheName)
{
    const juce::String expected = temp.getDirectory().getFullPathName() + separator + "qvd_read_version.bin";
    EXPECT_EQ(workfiles::path(workfiles::versionFile), expected);

    wchar_t buffer[platform::maxPath];
    ASSERT_TRUE(workfiles::path(workfiles::versionFile, buffer, platform::maxPath));
    EXPECT_EQ(platform::toString(buffer), expected);
}

// The longest work path of a job ends in "/qvd_read_version.bin" (21 characters): a directory
// of 238 characters still fits a 260-character buffer, one of 239 does not and is refused whole.
TEST_F(WorkFiles, FixedBufferTakesAWholePathOrNothing)
{
    for (int directoryLength : { 238, 239 })
    {
        SCOPED_TRACE(directoryLength);
        const juce::String base = temp.getDirectory().getFullPathName() + separator;
        const juce::File longDirectory(base + juce::String::repeatedString("d", directoryLength - base.length()));
        ASSERT_EQ(longDirectory.getFullPathName().length(), directoryLength);
        ASSERT_TRUE(longDirectory.createDirectory());
        ASSERT_TRUE(testsupport::makePrivate(longDirectory));
        platform::setWorkDirectoryOverride(longDirectory.getFullPathName());

        const juce::String whole = workfiles::path(workfiles::versionFile);
        EXPECT_EQ(whole, longDirectory.getFullPathName() + separator + "qvd_read_version.bin") << "never cut";

        wchar_t buffer[platform::maxPath];
        buffer[0] = L'x';
        const bool fits = workfiles::path(workfiles::versionFile, buffer, platform::maxPath);
        EXPECT_EQ(fits, directoryLength == 238);
        EXPECT_EQ(platform::toString(buffer), fits ? whole : juce::String());
    }
}

// Every work file's path goes into the same fixed buffers, the identity read's at connection
// first: the directory is measured against the longest name ("qvd_read_version.bin", 20
// characters), not against the converted file's. 238 characters still fit, 239 are refused whole.
TEST_F(WorkFiles, TheDirectoryMustFitItsLongestWorkFile)
{
    const juce::String longest = platform::toString(workfiles::longestName());
    for (const auto* name : workfiles::allNames)
        EXPECT_LE(platform::toString(name).length(), longest.length()) << platform::toString(name);
    const int fits = platform::maxPath - 1 - 1 - longest.length();
    ASSERT_EQ(fits, 238) << "a longer work-file name moves the limit";

    for (int directoryLength : { fits, fits + 1, platform::maxPath - 1 - 1 - 12 })
    {
        SCOPED_TRACE(directoryLength);
        const juce::String base = temp.getDirectory().getFullPathName() + separator;
        const juce::File longDirectory(base + juce::String::repeatedString("d", directoryLength - base.length()));
        ASSERT_TRUE(longDirectory.createDirectory());
        ASSERT_TRUE(testsupport::makePrivate(longDirectory));
        platform::setWorkDirectoryOverride(longDirectory.getFullPathName());

        juce::String problem;
        const auto directory = workfiles::directoryThatFits(problem);
        if (directoryLength == fits)
        {
            EXPECT_EQ(directory, longDirectory.getFullPathName());
            EXPECT_EQ(problem, juce::String());
            continue;
        }
        // Refused, although "tmpwrite.bin" would still fit at 246.
        const auto longestPath = longDirectory.getFullPathName() + separator + longest;
        EXPECT_EQ(directory, juce::String());
        EXPECT_EQ(problem, "The path of the work directory is too long for its files: "
                               + juce::String(longestPath.length())
                               + " characters with the longest file name, and the tool takes at most 259.\n"
                               + longestPath);
    }
}

// The list that the length is measured against holds every work file's name in WorkFiles.h, those
// added later among them.
TEST(WorkFileNames, EveryNameInTheHeaderIsMeasured)
{
    const juce::File header(juce::String(QVD_SOURCE_DIR) + "/update/WorkFiles.h");
    if (! header.existsAsFile())
        GTEST_SKIP() << "the sources are not where the build was made";
    juce::StringArray listed;
    for (const auto* name : workfiles::allNames)
        listed.add(platform::toString(name));

    int found = 0;
    for (const auto& line : juce::StringArray::fromLines(header.loadFileAsString()))
    {
        if (! line.trim().startsWith("constexpr const wchar_t*") || ! line.contains("L\""))
            continue;
        const auto name = line.fromFirstOccurrenceOf("L\"", false, false).upToFirstOccurrenceOf("\"", false, false);
        EXPECT_TRUE(listed.contains(name)) << name << " is not in workfiles::allNames";
        ++found;
    }
    EXPECT_EQ(found, listed.size());
}

TEST_F(WorkFiles, DeleteRemovesTheThreeTemporaryFilesAndKeepsLockAndBackup)
{
    for (const wchar_t* name : { workfiles::romFile, workfiles::lockFile, workfiles::backupFile,
                                 workfiles::readBackFile, workfiles::versionFile })
        ASSERT_TRUE(juce::File(workfiles::path(name)).replaceWithText("content"));
    const auto other = temp.getFile("unrelated.bin");
    ASSERT_TRUE(other.replaceWithText("keep"));

    deleteTempWorkFiles();

    EXPECT_FALSE(temp.getFile("tmpwrite.bin").exists());
    EXPECT_FALSE(temp.getFile("qvd_tmp_read.tmp").exists());
    EXPECT_FALSE(temp.getFile("qvd_read_version.bin").exists());
    EXPECT_TRUE(temp.getFile("qvd_update.lock").existsAsFile());
    EXPECT_TRUE(temp.getFile("qvd_backup.tmp").existsAsFile());
    EXPECT_TRUE(other.existsAsFile());

    // Nothing left to delete is no error.
    deleteTempWorkFiles();
    EXPECT_TRUE(temp.getFile("qvd_backup.tmp").existsAsFile());
}

// A second copy that starts while the first updates must leave the first copy's files alone: the
// clean-up deletes only in a directory whose lock it holds, and a path there is refused while
// another copy holds it.
TEST_F(WorkFiles, NothingIsTouchedWhileAnotherCopyHoldsTheDirectory)
{
    for (const wchar_t* name : { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile })
        ASSERT_TRUE(temp.getFile(platform::toString(name)).replaceWithText("the first copy's"));
    platform::setWorkDirectoryOverride({});
    auto firstCopy = std::make_unique<testsupport::HeldByAnotherProcess>(temp.getFile("qvd_in_use.lock"));
    ASSERT_TRUE(firstCopy->holds());
    platform::setWorkDirectoryOverride(temp.getDirectory().getFullPathName());

    deleteTempWorkFiles();
    for (const auto* name : { "tmpwrite.bin", "qvd_tmp_read.tmp", "qvd_read_version.bin" })
        EXPECT_TRUE(temp.getFile(name).existsAsFile()) << name;
    juce::String problem;
    EXPECT_EQ(workfiles::path(workfiles::backupFile, problem), juce::String());
    EXPECT_TRUE(problem.endsWith("\nAnother copy of KORVEN Update Tool is using it.")) << problem;
    // Nor what an earlier tool left in the temporary directory: it is the first copy's to take.
    const auto earlier = temp.getSystemTemporaryDirectory();
    ASSERT_TRUE(earlier.createDirectory());
    ASSERT_TRUE(earlier.getChildFile("qvd_update.lock").replaceWithText("QVD backup lock!"));
    ASSERT_TRUE(earlier.getChildFile("qvd_backup.tmp").replaceWithText("the device's data"));
    const auto found = workfiles::takeOverEarlierFiles(workfiles::directory());
    EXPECT_FALSE(found.lockMoved);
    EXPECT_TRUE(found.refused.empty());
    EXPECT_TRUE(earlier.getChildFile("qvd_update.lock").existsAsFile());
    EXPECT_TRUE(earlier.getChildFile("qvd_backup.tmp").existsAsFile());
    EXPECT_FALSE(temp.getFile("qvd_update.lock").exists());

    // Once the first copy has gone, they are this copy's to clean.
    firstCopy.reset();
    deleteTempWorkFiles();
    for (const auto* name : { "tmpwrite.bin", "qvd_tmp_read.tmp", "qvd_read_version.bin" })
        EXPECT_FALSE(temp.getFile(name).exists()) << name;
}

// A work file that a link, a FIFO or a folder stands for: its length is not had through it, and
// only what the rules refuse is named (nothing there, or a folder, is simply no file).
TEST_F(WorkFiles, UsableLengthIsHadOnlyUnderTheRules)
{
    ASSERT_TRUE(temp.getFile("qvd_backup.tmp").replaceWithText("0123456789"));
    ASSERT_TRUE(temp.getFile("folder").createDirectory());
    juce::String problem;
    EXPECT_EQ(workfiles::usableLength(temp.getFile("qvd_backup.tmp").getFullPathName(), problem), 10);
    EXPECT_EQ(problem, juce::String());
    EXPECT_EQ(workfiles::usableLength(temp.getFile("missing").getFullPathName(), problem), -1);
    EXPECT_EQ(problem, juce::String());
    EXPECT_EQ(workfiles::usableLength(temp.getFile("folder").getFullPathName(), problem), -1);
    EXPECT_EQ(problem, juce::String());

    const auto link = temp.getFile("qvd_update.lock");
    if (! temp.getFile("qvd_backup.tmp").createSymbolicLink(link, true))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(workfiles::usableLength(link.getFullPathName(), problem), -1);
    EXPECT_TRUE(problem.startsWith("The work file cannot be used:\n" + link.getFullPathName() + "\nIt is a symbolic link"))
        << problem;
}

// The identity record holds both blocks, and only a record of exactly that size is one. A record
// that already says what is kept is left as it is: it may be the only copy of an erased device's
// identity, and a rewrite cut by a power failure would lose it.
TEST_F(WorkFiles, TheIdentityRecordIsKeptWholeAndRewrittenOnlyWhenItChanges)
{
    const auto recordPath = workfiles::path(workfiles::identityFile);
    const juce::File record(recordPath);
    uint8_t a[deviceIdLength], b[deviceIdLength], readA[deviceIdLength], readB[deviceIdLength];
    for (int i = 0; i < deviceIdLength; ++i)
    {
        a[i] = (uint8_t) (0x10 + i);
        b[i] = (uint8_t) (0x80 + i);
    }
    EXPECT_FALSE(workfiles::readKeptIdentity(readA, readB)) << "no record yet";
    const auto small = workfiles::RecordedBranch::smallFile;
    platform::FileProblem problem;

    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, small, problem));
    ASSERT_EQ(record.getSize(), 2 * deviceIdLength + 1);
    ASSERT_TRUE(workfiles::readKeptIdentity(readA, readB));
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), readA));
    EXPECT_TRUE(std::equal(std::begin(b), std::end(b), readB));

    const juce::Time longAgo(2001, 0, 1, 0, 0);
    ASSERT_TRUE(record.setLastModificationTime(longAgo));
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, small, problem));
    EXPECT_EQ(record.getLastModificationTime(), longAgo) << "the same record is not written again";

    b[0] ^= 0xFF;
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, small, problem));
    ASSERT_TRUE(workfiles::readKeptIdentity(readA, readB));
    EXPECT_EQ(readB[0], b[0]);

    for (size_t size : { (size_t) 0, (size_t) 23, (size_t) 25 })
    {
        SCOPED_TRACE(size);
        testsupport::writeFileBytes(record, std::vector<uint8_t>(size, 0x11));
        EXPECT_FALSE(workfiles::readKeptIdentity(readA, readB));
    }

    EXPECT_TRUE(workfiles::deleteKeptIdentity());
    EXPECT_FALSE(record.exists());
    EXPECT_TRUE(workfiles::deleteKeptIdentity()) << "none left is no failure";
    EXPECT_FALSE(workfiles::keepIdentity(temp.getFile("missing").getChildFile("record").getFullPathName().toWideCharPointer(),
                                         a, b, small, problem));
}

// The record says which branch kept it. The previous version's record, the two blocks alone, is
// still the record of its device; the update that keeps the same blocks leaves it as it is, since
// what it says without a branch is what that update does (see interruptedBranch).
TEST_F(WorkFiles, TheRecordSaysItsBranchAndOneWithoutABranchIsStillRead)
{
    const auto recordPath = workfiles::path(workfiles::identityFile);
    const juce::File record(recordPath);
    uint8_t a[deviceIdLength], b[deviceIdLength];
    for (int i = 0; i < deviceIdLength; ++i)
    {
        a[i] = (uint8_t) (0x20 + i);
        b[i] = (uint8_t) (0x90 + i);
    }
    platform::FileProblem problem;
    workfiles::KeptIdentity kept;

    for (const auto branch : { workfiles::RecordedBranch::largeFile, workfiles::RecordedBranch::smallFile })
    {
        ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, branch, problem));
        ASSERT_TRUE(workfiles::readKeptIdentity(kept));
        EXPECT_EQ(kept.branch, branch) << "a change of branch alone is written";
        EXPECT_EQ(testsupport::readFileBytes(record).back(), (uint8_t) branch);
    }

    std::vector<uint8_t> old(2 * (size_t) deviceIdLength);
    std::memcpy(old.data(), a, sizeof(a));
    std::memcpy(old.data() + deviceIdLength, b, sizeof(b));
    testsupport::writeFileBytes(record, old);
    ASSERT_TRUE(workfiles::readKeptIdentity(kept));
    EXPECT_EQ(kept.branch, workfiles::RecordedBranch::unknown);
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), kept.blockA));
    EXPECT_TRUE(std::equal(std::begin(b), std::end(b), kept.blockB));
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, workfiles::RecordedBranch::largeFile,
                                        problem));
    EXPECT_EQ(testsupport::readFileBytes(record), old);

    // Other blocks are another device's: the record is written anew, with its branch.
    b[1] ^= 0x01;
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b, workfiles::RecordedBranch::largeFile,
                                        problem));
    ASSERT_TRUE(workfiles::readKeptIdentity(kept));
    EXPECT_EQ(kept.branch, workfiles::RecordedBranch::largeFile);
    EXPECT_EQ(kept.blockB[1], b[1]);

    // A last byte that names no branch is no record.
    auto unknownBranch = testsupport::readFileBytes(record);
    unknownBranch.back() = 3;
    testsupport::writeFileBytes(record, unknownBranch);
    EXPECT_FALSE(workfiles::readKeptIdentity(kept));
}

// ---- What an earlier tool left in the temporary directory ----------------------------------------

// That tool kept its lock and backup in the system's temporary directory. Only a lock says that an
// update was interrupted (every update that completed left its backup there); whatever this
// directory's own completed update left must never stand beside a lock taken over.
class EarlierFiles : public WorkFiles
{
protected:
    juce::File earlier(const char* name) const { return temp.getSystemTemporaryDirectory().getChildFile(name); }
    juce::File work(const char* name) const { return temp.getFile(name); }

    const std::vector<uint8_t> earlierBackup = std::vector<uint8_t>(0x20000, 0x5C);
    const std::vector<uint8_t> completedBackup = std::vector<uint8_t>(0x20000, 0x3A);
};

struct Left
{
    const char* name;
    bool lock;
    bool backup;
};

class WhatWasLeft : public EarlierFiles, public ::testing::WithParamInterface<Left>
{
};

TEST_P(WhatWasLeft, OnlyALockIsTakenAndNeverBesideABackupNotItsOwn)
{
    const auto& left = GetParam();
    ASSERT_TRUE(temp.getSystemTemporaryDirectory().createDirectory());
    ASSERT_TRUE(! left.lock || earlier("qvd_update.lock").replaceWithText("QVD backup lock!"));
    if (left.backup)
        testsupport::writeFileBytes(earlier("qvd_backup.tmp"), earlierBackup);
    testsupport::writeFileBytes(work("qvd_backup.tmp"), completedBackup);

    const auto found = workfiles::takeOverEarlierFiles(workfiles::directory());
    EXPECT_EQ(found.temporaryDirectory, temp.getSystemTemporaryDirectory().getFullPathName());
    EXPECT_EQ(found.problem, juce::String());
    EXPECT_TRUE(found.refused.empty());
    EXPECT_EQ(found.lockMoved, left.lock);
    EXPECT_EQ(found.backupMoved, left.lock && left.backup);

    EXPECT_EQ(work("qvd_update.lock").loadFileAsString(), left.lock ? "QVD backup lock!" : "");
    EXPECT_FALSE(earlier("qvd_update.lock").exists());
    if (! left.lock)
    {
        EXPECT_EQ(testsupport::readFileBytes(work("qvd_backup.tmp")), completedBackup);
    }
    else if (left.backup)
    {
        EXPECT_EQ(testsupport::readFileBytes(work("qvd_backup.tmp")), earlierBackup);
    }
    else
    {
        EXPECT_FALSE(work("qvd_backup.tmp").exists()) << "a completed update's backup beside the lock taken";
    }
    // A backup is taken only with its lock; alone it stays where it is.
    EXPECT_EQ(earlier("qvd_backup.tmp").exists(), left.backup && ! left.lock);
}

INSTANTIATE_TEST_SUITE_P(Temporary, WhatWasLeft,
                         ::testing::Values(Left { "LockAndBackup", true, true }, Left { "LockAlone", true, false },
                                           Left { "BackupAlone", false, true }, Left { "Nothing", false, false }),
                         [](const ::testing::TestParamInfo<Left>& param) { return std::string(param.param.name); });

// The copies reach the disk before the originals go, the backup's before the lock's, so that the
// work directory never holds the lock without its backup; the lock there goes first, so that a
// lock is never left behind to be taken again. A lock that cannot leave the temporary directory
// is not taken: its copy goes again, and the update must not start.
TEST_F(EarlierFiles, TheBackupIsCopiedBeforeTheLockAndTheOriginalLockGoesFirst)
{
    ASSERT_TRUE(temp.getSystemTemporaryDirectory().createDirectory());
    std::vector<std::pair<platform::FileCall, juce::String>> calls;
    bool lockStays = true;
    platform::setFileCallHook([&](platform::FileCall call, const juce::String& path) {
        calls.emplace_back(call, path);
        if (lockStays && call == platform::FileCall::remove && path == earlier("qvd_update.lock").getFullPathName())
            return std::optional<platform::SystemAnswer>(platform::SystemAnswer { EACCES, "held for good", false });
        return std::optional<platform::SystemAnswer>();
    });
    auto leave = [&] {
        EXPECT_TRUE(earlier("qvd_update.lock").replaceWithText("QVD backup lock!"));
        testsupport::writeFileBytes(earlier("qvd_backup.tmp"), earlierBackup);
    };
    auto position = [&](platform::FileCall call, const juce::File& file) {
        const auto at = std::find(calls.begin(), calls.end(), std::make_pair(call, file.getFullPathName()));
        return at == calls.end() ? -1 : (int) (at - calls.begin());
    };

    leave();
    const auto kept = workfiles::takeOverEarlierFiles(workfiles::directory());
    EXPECT_FALSE(kept.lockMoved);
    EXPECT_EQ(kept.problem, "The files of an interrupted update cannot be moved into the work directory:\n"
                                + earlier("qvd_update.lock").getFullPathName() + "\nHeld for good.");
    EXPECT_FALSE(work("qvd_update.lock").exists());
    EXPECT_TRUE(earlier("qvd_update.lock").existsAsFile());
    EXPECT_EQ(testsupport::readFileBytes(earlier("qvd_backup.tmp")), earlierBackup);

    calls.clear();
    lockStays = false;
    const auto moved = workfiles::takeOverEarlierFiles(workfiles::directory());
    platform::setFileCallHook(nullptr);
    EXPECT_TRUE(moved.lockMoved && moved.backupMoved) << moved.problem;
    const int backupCopy = position(platform::FileCall::open, work("qvd_backup.tmp"));
    const int lockCopy = position(platform::FileCall::open, work("qvd_update.lock"));
    const int lockGone = position(platform::FileCall::remove, earlier("qvd_update.lock"));
    const int backupGone = position(platform::FileCall::remove, earlier("qvd_backup.tmp"));
    EXPECT_TRUE(backupCopy >= 0 && backupCopy < lockCopy && lockCopy < lockGone && lockGone < backupGone)
        << backupCopy << " " << lockCopy << " " << lockGone << " " << backupGone;
    EXPECT_EQ(testsupport::readFileBytes(work("qvd_backup.tmp")), earlierBackup);
    EXPECT_FALSE(earlier("qvd_backup.tmp").exists());
}
}
