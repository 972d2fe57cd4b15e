// Work-file paths in the temporary directory, the 260-character limit of the fixed path
// buffers, and the clean-up that spares the lock and the backup.
#include <gtest/gtest.h>

#include "support/TempDirectory.h"
#include "update/WorkFiles.h"

#include <algorithm>
#include <iterator>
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

TEST_F(WorkFiles, PathIsTheTemporaryDirectoryTheSeparatorAndTheName)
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
        platform::setTempDirectoryOverride(longDirectory.getFullPathName());

        const juce::String whole = workfiles::path(workfiles::versionFile);
        EXPECT_EQ(whole, longDirectory.getFullPathName() + separator + "qvd_read_version.bin") << "never cut";

        wchar_t buffer[platform::maxPath];
        buffer[0] = L'x';
        const bool fits = workfiles::path(workfiles::versionFile, buffer, platform::maxPath);
        EXPECT_EQ(fits, directoryLength == 238);
        EXPECT_EQ(platform::toString(buffer), fits ? whole : juce::String());
    }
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

    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b));
    ASSERT_EQ(record.getSize(), 2 * deviceIdLength);
    ASSERT_TRUE(workfiles::readKeptIdentity(readA, readB));
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), readA));
    EXPECT_TRUE(std::equal(std::begin(b), std::end(b), readB));

    const juce::Time longAgo(2001, 0, 1, 0, 0);
    ASSERT_TRUE(record.setLastModificationTime(longAgo));
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b));
    EXPECT_EQ(record.getLastModificationTime(), longAgo) << "the same record is not written again";

    b[0] ^= 0xFF;
    ASSERT_TRUE(workfiles::keepIdentity(recordPath.toWideCharPointer(), a, b));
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
                                         a, b));
}
}
