// The lock and the backup that an earlier tool, which kept them in the system's temporary
// directory, left there when its update was interrupted: the user comes to this tool to repair the
// device. The user's own files there are moved into the work directory at the click on Execute and
// the device's data is written back; files of another user, or that others may write, links and
// FIFOs are named and never used; a move that cannot be made stops before anything is sent.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"

#include <functional>
#include <optional>

#if ! defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tooltest;

namespace
{
constexpr size_t regionOffset = 0x40000;
constexpr size_t regionLength = 0x20000;
// The small-file branch with a lock found: the device's region read and checked against the
// leftovers, no backup read and no lock made.
constexpr size_t jobsWithALock = 23;
// The small-file branch without a lock: a new backup read, checked and put in place, then the lock.
constexpr size_t jobsWithoutALock = 27;

const juce::String earlierLockText = "QVD backup lock!";

// The texts of the labels a dialog shows (its question's stays hidden in a notice).
juce::String shownText(juce::Component& root)
{
    juce::String text;
    if (auto* label = dynamic_cast<juce::Label*>(&root); label != nullptr && label->isVisible())
        text << label->getText() << "\n";
    for (auto* child : root.getChildren())
        if (child->isVisible())
            text << shownText(*child);
    return text;
}

class EarlierToolsFiles : public ToolWithDevice
{
protected:
    juce::File earlier(const char* name) const { return temp.getSystemTemporaryDirectory().getChildFile(name); }

    Bytes region() const { return device->flashBytes(regionOffset, regionLength); }

    // The temporary directory as Linux has it: every account's, each keeping its own files.
    void makeTemporaryDirectory() const
    {
        ASSERT_TRUE(temp.getSystemTemporaryDirectory().createDirectory());
#if ! defined(_WIN32)
        ::chmod(temp.getSystemTemporaryDirectory().getFullPathName().toRawUTF8(), 01777);
#endif
    }

    // What the earlier tool's update left when it was interrupted: its lock, its backup of the
    // device's region, and the region as the interruption left it.
    void leaveInterruptedUpdate(const Bytes& backup, const Bytes& regionLeft)
    {
        makeTemporaryDirectory();
        ASSERT_TRUE(earlier("qvd_update.lock").replaceWithText(earlierLockText));
        testsupport::writeFileBytes(earlier("qvd_backup.tmp"), backup);
        device->setFlashBytes(regionOffset, regionLeft);
    }

    // Clicks Execute, says YES, and keeps the text of every "Message" dialog that follows (each
    // answered OK) until the sequence has ended.
    juce::StringArray updateAndReadTheDialogs(const juce::String& screenshot, int dialogs)
    {
        juce::StringArray said;
        std::vector<std::unique_ptr<testsupport::ModalAnswer>> answers;
        for (int i = 0; i < dialogs; ++i)
        {
            answers.push_back(std::make_unique<testsupport::ModalAnswer>(testsupport::clickButton("OK"), "Message"));
            answers.back()->beforeAnswer = [&said, screenshot, i](juce::Component& window) {
                said.add(shownText(window).trimEnd());
                if (screenshot.isNotEmpty())
                    testsupport::saveScreenshot(window, screenshot + "-" + juce::String(i + 1) + ".png");
            };
        }
        confirmUpdate();
        // A sequence that started has ended; one that did not start never raised the flag.
        EXPECT_TRUE(testsupport::pumpUntil([&] { return ! tool->updateInProgress; }, 60000)) << status();
        EXPECT_TRUE(testsupport::pumpUntil([&] { return said.size() == dialogs; })) << said.joinIntoString("\n--\n");
        EXPECT_TRUE(testsupport::deliverPosted());
        return said;
    }

    juce::String moved() const
    {
        return "The lock \"qvd_update.lock\" and the backup \"qvd_backup.tmp\" of an interrupted update were moved "
               "from the temporary directory:\n"
               + temp.getSystemTemporaryDirectory().getFullPathName()
               + "\ninto the work directory, where this update uses them:\n" + temp.getDirectory().getFullPathName();
    }
};

// ---- The three ways an interrupted update of the earlier tool leaves the region ---------------

struct Interrupted
{
    const char* name;
    std::function<Bytes(const Bytes& devicesOwn)> regionLeft;
};

void PrintTo(const Interrupted& row, std::ostream* os) { *os << row.name; }

class EarlierUpdateInterrupted : public EarlierToolsFiles, public ::testing::WithParamInterface<Interrupted>
{
};

TEST_P(EarlierUpdateInterrupted, TheDevicesOwnDataIsWrittenBackFromItsBackup)
{
    const auto& row = GetParam();
    const auto devicesOwn = region();
    leaveInterruptedUpdate(devicesOwn, row.regionLeft(devicesOwn));
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;

    const auto said = updateAndReadTheDialogs(juce::String("earlier-tools-files-moved-") + row.name, 1);
    EXPECT_EQ(said.joinIntoString("\n"), moved());
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsWithALock);
    EXPECT_EQ(region(), devicesOwn);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_TRUE(log().contains(moved())) << log();
    // Moved, not copied: the lock went with the completed update, the backup stays as a
    // completed update leaves it.
    EXPECT_FALSE(earlier("qvd_update.lock").exists());
    EXPECT_FALSE(earlier("qvd_backup.tmp").exists());
    EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
}

Bytes devicesOwnThenErased(const Bytes& devicesOwn, size_t count)
{
    Bytes region(regionLength, 0xFF);
    std::copy(devicesOwn.begin(), devicesOwn.begin() + (std::ptrdiff_t) count, region.begin());
    return region;
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryDirectory, EarlierUpdateInterrupted,
    ::testing::Values(Interrupted { "RegionErased", [](const Bytes&) { return Bytes(regionLength, 0xFF); } },
                      Interrupted { "RegionHalfWrittenBack",
                                    [](const Bytes& own) { return devicesOwnThenErased(own, regionLength / 2); } },
                      Interrupted { "ToolsProgramInTheRegion",
                                    [](const Bytes&) {
                                        Bytes region(regionLength, 0xFF);
                                        std::copy(deviceImage64K.data, deviceImage64K.data + deviceImage64K.size,
                                                  region.begin());
                                        return region;
                                    } }),
    testsupport::ByName());

// ---- Files the work files' rules refuse ---------------------------------------------------------

#if ! defined(_WIN32)
bool giveToNobody(const juce::File& file)
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::lchown(file.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid) == 0;
}
#endif

// Makes the file at the path what the rule refuses; a reason to skip when this system or user
// cannot.
struct Refused
{
    const char* name;
    std::function<juce::String(const juce::File& file, const juce::File& elsewhere)> make;
    const char* reason;
};

void PrintTo(const Refused& row, std::ostream* os) { *os << row.name; }

class RefusedInTheTemporaryDirectory : public EarlierToolsFiles, public ::testing::WithParamInterface<Refused>
{
};

// Another account's interrupted update, or files another account could have written or put in
// the place of this user's: taking them would write another unit's data into this device.
TEST_P(RefusedInTheTemporaryDirectory, TheyAreNamedAndNeverUsed)
{
    const auto& row = GetParam();
    const Bytes foreignBackup(regionLength, 0xA5);
    const auto devicesOwn = region();
    leaveInterruptedUpdate(foreignBackup, devicesOwn);
    for (const char* name : { "qvd_update.lock", "qvd_backup.tmp" })
    {
        const auto skip = row.make(earlier(name), picked.getChildFile(name));
        if (skip.isNotEmpty())
            GTEST_SKIP() << skip;
    }
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;

    const auto said = updateAndReadTheDialogs(juce::String("earlier-tools-files-refused-") + row.name, 1);
    juce::String expected = "Files of an interrupted update in the temporary directory were not used:";
    for (const char* name : { "qvd_update.lock", "qvd_backup.tmp" })
        expected << "\n" << earlier(name).getFullPathName() << "\n" << row.reason;
    EXPECT_EQ(said.joinIntoString("\n"), expected);
    // The update went on as without a lock: the region read is the device's own, and written back.
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsWithoutALock);
    EXPECT_EQ(region(), devicesOwn);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    for (const char* name : { "qvd_update.lock", "qvd_backup.tmp" })
        EXPECT_TRUE(earlier(name).exists() || earlier(name).isSymbolicLink()) << name << " is left where it was";
    EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), devicesOwn);
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryDirectory, RefusedInTheTemporaryDirectory,
    ::testing::Values(
        Refused { "AnotherUsersFiles",
                  [](const juce::File& file, const juce::File&) {
#if defined(_WIN32)
                      juce::ignoreUnused(file);
                      return juce::String("the temporary directory is the user's own on Windows");
#else
                      return giveToNobody(file) ? juce::String() : juce::String("only root may give a file away");
#endif
                  },
                  "It belongs to another user." },
        Refused { "FilesOthersMayWrite",
                  [](const juce::File& file, const juce::File&) {
#if defined(_WIN32)
                      juce::ignoreUnused(file);
                      return juce::String("Windows keeps no such mode");
#else
                      ::chmod(file.getFullPathName().toRawUTF8(), 0666);
                      return juce::String();
#endif
                  },
                  "Other users may write to it." },
        Refused { "Links",
                  [](const juce::File& file, const juce::File& elsewhere) {
                      // The link leads to files of the user's own: only the link is refused.
                      if (! file.moveFileTo(elsewhere) || ! elsewhere.createSymbolicLink(file, true))
                          return juce::String("no symbolic links here");
                      return juce::String();
                  },
                  "It is a symbolic link or another kind of link, which the tool does not follow." },
        Refused { "Fifos",
                  [](const juce::File& file, const juce::File&) {
#if defined(_WIN32)
                      juce::ignoreUnused(file);
                      return juce::String("Windows has no FIFOs among its files");
#else
                      file.deleteFile();
                      ::mkfifo(file.getFullPathName().toRawUTF8(), 0600);
                      return juce::String();
#endif
                  },
                  "It is not a regular file (a FIFO, a device, a socket or a folder)." }),
    testsupport::ByName());

// ---- A lock without its backup, and a move that cannot be made ----------------------------------

// The earlier tool's lock alone says its backup is lost: the update stops as for any lock without
// its backup, and the backup that this directory's last completed update left is never written
// back in its place.
TEST_F(EarlierToolsFiles, ALockWithoutItsBackupStopsBeforeAnythingIsErased)
{
    leaveInterruptedUpdate({}, Bytes(regionLength, 0xFF));
    ASSERT_TRUE(earlier("qvd_backup.tmp").deleteFile());
    const auto completedBackup = pattern(regionLength, 77);
    testsupport::writeFileBytes(workFile(workfiles::backupFile), completedBackup);
    const auto before = device->flashBytes(0, device->flashSize());
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000))) << rejectionText;
    const int framesBefore = device->receivedCount();

    const auto said = updateAndReadTheDialogs("earlier-tools-lock-alone", 2);
    ASSERT_EQ(said.size(), 2);
    EXPECT_EQ(said[0], "The lock \"qvd_update.lock\" of an interrupted update was moved from the temporary "
                       "directory, which holds no backup \"qvd_backup.tmp\" for it that can be used:\n"
                           + temp.getSystemTemporaryDirectory().getFullPathName() + "\ninto the work directory:\n"
                           + temp.getDirectory().getFullPathName());
    EXPECT_TRUE(said[1].startsWith("The backup \"qvd_backup.tmp\" of the interrupted update is missing.")) << said[1];
    EXPECT_EQ(status(), "Found an error can't be fixed in the last update.");
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_EQ(device->compareFlash(0, before), -1);
    EXPECT_TRUE(workFile(workfiles::lockFile).existsAsFile());
    EXPECT_FALSE(workFile(workfiles::backupFile).exists());
    EXPECT_FALSE(earlier("qvd_update.lock").exists());
}

// A lock that cannot leave the temporary directory would be taken again after this update: it is
// not taken, the dialog names it with the system's reason, and nothing is sent.
TEST_F(EarlierToolsFiles, AMoveThatCannotBeMadeStopsBeforeAnythingIsSent)
{
    leaveInterruptedUpdate(region(), Bytes(regionLength, 0xFF));
    const auto before = device->flashBytes(0, device->flashSize());
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000))) << rejectionText;
    const auto lock = earlier("qvd_update.lock").getFullPathName();
    platform::setFileCallHook([lock](platform::FileCall call, const juce::String& path) {
        if (call == platform::FileCall::remove && path == lock)
            return std::optional<platform::SystemAnswer>(platform::SystemAnswer { EPERM, "Operation not permitted", false });
        return std::optional<platform::SystemAnswer>();
    });
    const int framesBefore = device->receivedCount();

    const auto said = updateAndReadTheDialogs("earlier-tools-not-moved", 1);
    platform::setFileCallHook(nullptr);
    EXPECT_EQ(said.joinIntoString("\n"), "The files of an interrupted update cannot be moved into the work directory:\n"
                                             + lock + "\nOperation not permitted.\nThe update did not start; nothing "
                                             "was erased.");
    EXPECT_EQ(status(), "Device connected.");
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_EQ(device->compareFlash(0, before), -1);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    EXPECT_EQ(earlier("qvd_update.lock").loadFileAsString(), earlierLockText);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
}
}
