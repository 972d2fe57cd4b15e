// The device's own region at 0x40000 through the UPDATE, where it can be lost without the tool
// noticing: a read of the backup answered late, a backup cut short after the lock trusted it, a
// large file between an interrupted small update and its repair, a lock that cannot be deleted.
#include "main/ToolFixture.h"
#include "support/Undeletable.h"
#include "support/ByName.h"
#include "support/Screenshots.h"

using namespace tooltest;

namespace
{
constexpr size_t regionOffset = 0x40000;
constexpr size_t regionLength = 0x20000;
constexpr int regionBlocks = (int) (regionLength / 4096);

// Jobs of the small-file branch without a leftover lock: the backup is read twice and the lock
// made only when the two reads agree.
constexpr size_t smallFileJobs = 24;
constexpr int compareOfTheTwoReads = 4;

struct LateAnswer
{
    const char* name;
    int block;        // the block of the backup read whose answer comes after the link's time-out
    bool trailer;     // read blocks carry the checksum trailer
    bool updateStops; // the two reads of the region differ: the update stops before it erases it
};

void PrintTo(const LateAnswer& row, std::ostream* os) { *os << row.name; }

// A late answer and the answer to the link's repeated request both arrive; every later block of
// that read is then one block behind, which no checksum can tell. A late last block is answered
// twice with the same bytes, the second answer reaching a read that is already over.
const LateAnswer lateAnswers[] = {
    { "NothingLate", -1, true, false },
    { "FirstBlockWithTrailer", 0, true, true },
    { "SixthBlockWithTrailer", 5, true, true },
    { "MiddleBlockWithTrailer", regionBlocks / 2, true, true },
    { "LastBlockWithTrailer", regionBlocks - 1, true, false },
    { "FirstBlockWithoutTrailer", 0, false, true },
    { "SixthBlockWithoutTrailer", 5, false, true },
    { "MiddleBlockWithoutTrailer", regionBlocks / 2, false, true },
    { "LastBlockWithoutTrailer", regionBlocks - 1, false, false },
};

class LateReadAnswer : public ToolWithDevice, public ::testing::WithParamInterface<LateAnswer>
{
protected:
    emulator::EmulatedProgrammer::Config deviceConfig() const override
    {
        auto config = ToolWithDevice::deviceConfig();
        config.fullSpeed = GetParam().trailer;
        config.identifyFlagByte = GetParam().trailer;
        return config;
    }
};

class RegionGuard : public ToolWithDevice
{
protected:
    Bytes region() const { return device->flashBytes(regionOffset, regionLength); }

    // Runs `action` just before the main component handles the success of the job that makes
    // the lock.
    void onceTheLockIsMade(std::function<void()> action)
    {
        auto done = std::make_shared<bool>(false);
        const auto watch = tool->before;
        tool->before = [this, action, done, watch](const CCustomMessage& message) {
            const auto* job = tool->jobQueue.getCurrentJob();
            if (! *done && message.code == MSG_JOB_FINISHED && message.param1 == 0 && job != nullptr
                && job->type == JOB_LOCK_FILE && job->lockMode == 0)
            {
                *done = true;
                action();
            }
            watch(message);
        };
    }
};
}

TEST_P(LateReadAnswer, TheRegionIsWrittenBackOnlyAsTheDeviceHeldIt)
{
    const auto& row = GetParam();
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    // The backup's read requests are the first read requests after the click.
    if (row.block >= 0)
        device->holdRepliesToNext(emulator::CMD_SET_ADDRESS, row.block);

    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    if (row.block >= 0)
    {
        EXPECT_TRUE(log().contains("Time out, retry...1")) << log();
    }

    if (row.updateStops)
    {
        EXPECT_EQ(status(), "The data read from flash is not correct.") << log();
        testsupport::saveScreenshot(*tool, juce::String("update-stopped-") + row.name + ".png");
        EXPECT_EQ(failedJob + 1, compareOfTheTwoReads);
        // Stopped before the region was erased: nothing on the device changed, and no lock
        // trusts the shifted backup.
        EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
        EXPECT_FALSE(workFile(workfiles::lockFile).exists());

        // Clicked again with the device answering in time, the update completes.
        device->clearFaults();
        ASSERT_TRUE(tool->ibExecute->isEnabled());
        confirmUpdate();
        ASSERT_TRUE(waitUntilIdle()) << status();
    }
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), smallFileJobs);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

INSTANTIATE_TEST_SUITE_P(BackupRead, LateReadAnswer, ::testing::ValuesIn(lateAnswers), testsupport::ByName());

// Another program, or a full disk, cuts the backup short after the lock trusted it: half of it
// written back must not pass for the whole region.
TEST_F(RegionGuard, ABackupCutShortAfterTheLockNeverEndsInSuccess)
{
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    const auto backup = workFile(workfiles::backupFile);
    onceTheLockIsMade([&] {
        const auto whole = testsupport::readFileBytes(backup);
        ASSERT_EQ(whole.size(), regionLength);
        testsupport::writeFileBytes(backup, Bytes(whole.begin(), whole.begin() + 0x10000));
    });

    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "The data read from flash is not correct.") << log();
    EXPECT_EQ(failureReason, JOB_FAIL_COMPARE);
    EXPECT_TRUE(workFile(workfiles::lockFile).existsAsFile());
}

// A small update interrupted with the tool's own program in the region, then a large file
// whose update fails before it completes: the lock of the first must survive the second, so
// that the small file, chosen again, writes the first backup back instead of saving the tool's
// program as the device's data.
TEST_F(RegionGuard, ALargeUpdateThatFailsKeepsTheLockOfTheUpdateItFollowed)
{
    const auto devicesOwn = region();
    const auto small = firmwareFile(0x40000);
    const auto large = firmwareFile(0x80000, identityA(), identityB(), 2);

    startConnected();
    ASSERT_FALSE(chooseFile(small)) << rejectionText;
    // The second erase of the sequence is the first one of the file.
    device->failNext(emulator::EmulatedProgrammer::Operation::Erase, 1, 2);
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    ASSERT_EQ(status(), "Update failed.") << log();
    ASSERT_TRUE(workFile(workfiles::lockFile).existsAsFile());
    ASSERT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), devicesOwn);
    ASSERT_NE(region(), devicesOwn);

    destroyTool();
    startConnected();
    ASSERT_FALSE(chooseFile(large)) << rejectionText;
    device->silenceFromNext(emulator::CMD_LOAD_DRIVER);
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(failedJob + 1, 1);
    EXPECT_EQ(status(), "Device disconnected. Quit this tool and try again.") << log();
    EXPECT_TRUE(workFile(workfiles::lockFile).existsAsFile());

    destroyTool();
    device->setSilent(false);
    startConnected();
    ASSERT_TRUE(runUpdate(small)) << status() << "\n" << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), 20u);
    EXPECT_EQ(region(), devicesOwn);
    EXPECT_TRUE(flashAsAfterCleanUpdate(small));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

// A large update that completed deletes a leftover lock as its last job; one it cannot delete
// fails the update as in the small-file branch, and stays.
TEST_F(RegionGuard, ALeftoverLockThatCannotBeDeletedFailsTheLargeUpdate)
{
    startConnected();
    const auto lock = workFile(workfiles::lockFile);
    lock.replaceWithText("QVD backup lock!");
    const auto held = testsupport::keepFromDeletion(lock);
    if (held == nullptr)
        GTEST_SKIP() << "the file system here cannot keep a file from being deleted";

    const auto file = firmwareFile(0x80000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Can't delete lock file!") << log();
    EXPECT_EQ(failedJob + 1, 18);
    EXPECT_EQ(failureReason, JOB_FAIL_DELETE_LOCK);
    EXPECT_TRUE(lock.existsAsFile());
    // The file itself is on the device; only the lock could not go.
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
}
