// The UPDATE's decision on the lock and the backup that an interrupted update left, the
// confirmation that nothing happens without, and the progress and failure messages as the
// main component shows them.
#include "main/ToolFixture.h"
#include "support/ByName.h"

using namespace tooltest;

namespace
{
// The region as an earlier, interrupted update saved it (not what the device holds now).
Bytes oldBackup() { return pattern(0x20000, 7); }
}

class UpdateLeftovers : public ToolWithDevice
{
protected:
    void leave(bool lock, bool backup)
    {
        if (lock)
            workFile(workfiles::lockFile).replaceWithText("QVD backup lock!");
        if (backup)
            workFile(workfiles::backupFile).replaceWithData(oldBackup().data(), oldBackup().size());
    }
};

TEST_F(UpdateLeftovers, LockAndBackupOfAnInterruptedUpdateWriteTheOldBackupBack)
{
    startConnected();
    leave(true, true);
    const auto file = firmwareFile(0x40000);
    ASSERT_TRUE(runUpdate(file)) << status() << "\n" << log();

    // No new backup read, no new lock: 20 jobs, the first two driver downloads.
    const auto& jobs = tool->jobQueue.getJobs();
    ASSERT_EQ(jobs.size(), 20u);
    EXPECT_EQ(jobs[1].type, JOB_SEND_DRIVER);
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const FlashJob& job) { return job.type == JOB_LOCK_FILE; }),
              1);
    EXPECT_EQ(device->compareFlash(0, converted(file)), -1);
    EXPECT_EQ(device->compareFlash(0x40000, oldBackup()), -1);
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), oldBackup());
    EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
}

TEST_F(UpdateLeftovers, LockWithoutBackupStopsBeforeAnyJob)
{
    startConnected();
    leave(true, false);
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    const int framesBefore = device->receivedCount();
    const auto controlsBefore = controlStates();
    confirmUpdate();
    testsupport::pumpFor(300);

    EXPECT_EQ(status(), "Found an error can't be fixed in the last update.");
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_FALSE(tool->progressBar->isVisible());
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_EQ(controlStates(), controlsBefore);
    // Job 1 waits unstarted; the device hears nothing.
    EXPECT_EQ(tool->jobQueue.getJobs().size(), 1u);
    EXPECT_EQ(tool->jobQueue.getCurrentJob(), nullptr);
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_TRUE(workFile(workfiles::lockFile).existsAsFile());
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
}

TEST_F(UpdateLeftovers, LargeFileDeletesALeftoverLockAndLeavesTheBackup)
{
    startConnected();
    leave(true, true);
    const auto file = firmwareFile(0x80000);
    ASSERT_FALSE(chooseFile(file));
    confirmUpdate();
    // The lock goes before any job runs.
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), 17u);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), oldBackup());
}

// ---- The confirmation ----------------------------------------------------------------------

struct Refusal
{
    const char* name;
    std::function<testsupport::ModalAction()> action;
};

void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

class UpdateNotConfirmed : public ToolWithDevice, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(UpdateNotConfirmed, NothingChanges)
{
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    testsupport::pumpFor(50);
    const auto logBefore = log();
    const auto statusBefore = status();
    const auto jobsBefore = tool->jobQueue.getJobs().size();
    const int framesBefore = device->receivedCount();
    const auto controlsBefore = controlStates();

    ASSERT_TRUE(clickExecute(GetParam().action()));
    testsupport::pumpFor(200);

    EXPECT_EQ(log(), logBefore);
    EXPECT_EQ(status(), statusBefore);
    EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsBefore);
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_EQ(controlStates(), controlsBefore);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
    EXPECT_TRUE(tool->ibFile->isEnabled());
    EXPECT_TRUE(filesLeft().contains("tmpwrite.bin"));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

INSTANTIATE_TEST_SUITE_P(
    NoEscapeClose, UpdateNotConfirmed,
    ::testing::Values(Refusal { "No", [] { return testsupport::clickButton("NO"); } },
                      Refusal { "Escape", [] { return testsupport::pressKey(testsupport::escapeKey()); } },
                      Refusal { "CloseButton", [] { return testsupport::clickCloseButton(); } }),
    testsupport::ByName());

// ---- Progress and failure messages as posted ---------------------------------------------

class PostedMessages : public ToolWithDevice
{
protected:
    void post(int code, int param1, int param2 = 0, int param3 = 0)
    {
        tool->postMessage(new CCustomMessage(code, param1, param2, param3, nullptr));
        ASSERT_TRUE(testsupport::deliverPosted());
    }
};

TEST_F(PostedMessages, ProgressMapsIntoTheWindowAndAnEmptyTotalShowsItsEnd)
{
    startConnected();
    post(MSG_PROGRESS, PROGRESS_WINDOW, 300, 550);
    post(MSG_PROGRESS, PROGRESS_WRITE, 1, 2);
    EXPECT_DOUBLE_EQ(tool->progressValue.load(), 0.425);

    // Nothing to count: the window is done, and nothing is divided by zero.
    post(MSG_PROGRESS, PROGRESS_READ, 0, 0);
    EXPECT_DOUBLE_EQ(tool->progressValue.load(), 0.55);
    post(MSG_PROGRESS, PROGRESS_ERASE, 5, 0);
    EXPECT_DOUBLE_EQ(tool->progressValue.load(), 0.55);

    post(MSG_PROGRESS, PROGRESS_DONE, 1, 4);
    EXPECT_DOUBLE_EQ(tool->progressValue.load(), 0.55);
}

TEST_F(PostedMessages, AFailureWithoutTextOutsideAnUpdateKeepsTheStatus)
{
    startConnected();
    tool->lblStatus->setText("Something else.", juce::dontSendNotification);
    post(MSG_JOB_FINISHED, 1, JOB_FAIL_NONE);
    EXPECT_EQ(status(), "Something else.");

    // Within an UPDATE the same failure is said.
    tool->updateInProgress = true;
    post(MSG_JOB_FINISHED, 1, JOB_FAIL_NONE);
    EXPECT_EQ(status(), "Update failed.");
    EXPECT_FALSE(tool->updateInProgress);
}
