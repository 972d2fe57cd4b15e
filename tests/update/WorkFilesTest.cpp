// Work-file paths in the temporary directory, the 260-character limit of the fixed path
// buffers, and the clean-up that spares the lock and the backup.
#include <gtest/gtest.h>

#include "support/TempDirectory.h"
#include "update/WorkFiles.h"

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
}
