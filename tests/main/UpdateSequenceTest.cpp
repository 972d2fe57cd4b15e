// The UPDATE's decision on the lock and the backup that an interrupted update left, the
// confirmation that nothing happens without, and the progress and failure messages as the
// main component shows them.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"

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
    // The region as the interrupted update left it: the tool's image.
    device->setFlashBytes(0x40000, Bytes(0x20000, 0xFF));
    device->setFlashBytes(0x40000, Bytes(deviceImage64K.data, deviceImage64K.data + deviceImage64K.size));
    startConnected();
    leave(true, true);
    const auto file = firmwareFile(0x40000);
    ASSERT_TRUE(runUpdate(file)) << status() << "\n" << log();

    // No new backup, no new lock: 23 jobs. The region is read once, to check that the device is
    // the lock's, before the identity is kept and the region erased.
    const auto& jobs = tool->jobQueue.getJobs();
    ASSERT_EQ(jobs.size(), 23u);
    EXPECT_EQ(jobs[1].type, JOB_READ_TO_FILE);
    EXPECT_EQ(jobs[2].type, JOB_CHECK_LEFTOVERS);
    EXPECT_EQ(jobs[3].type, JOB_KEEP_IDENTITY);
    EXPECT_EQ(jobs[4].type, JOB_SEND_DRIVER);
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const FlashJob& job) { return job.type == JOB_LOCK_FILE; }),
              1);
    EXPECT_EQ(device->compareFlash(0, converted(file)), -1);
    EXPECT_EQ(device->compareFlash(0x40000, oldBackup()), -1);
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), oldBackup());
    EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
}

// A lock beside no backup, or beside one that is not the whole region (a read that a power cut
// of the computer ended before it reached the disk), cannot be repaired: writing it back would
// leave the rest of the region erased.
struct UnusableBackup
{
    const char* name;
    std::function<void(const juce::File& backup)> leave;
    const char* why; // what the dialog says of the backup
};

void PrintTo(const UnusableBackup& row, std::ostream* os) { *os << row.name; }

class LockWithUnusableBackup : public UpdateLeftovers, public ::testing::WithParamInterface<UnusableBackup>
{
};

TEST_P(LockWithUnusableBackup, StopsBeforeAnyJob)
{
    startConnected();
    leave(true, false);
    GetParam().leave(workFile(workfiles::backupFile));
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    const int framesBefore = device->receivedCount();
    const auto controlsBefore = controlStates();
    // The status keeps its words; the dialog says why, since no control shows the log.
    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    juce::String said;
    ok.beforeAnswer = [&](juce::Component& window) {
        said = dialogText(window);
        testsupport::saveScreenshot(window, juce::String("backup-unusable-") + GetParam().name + ".png");
    };
    confirmUpdate();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
    testsupport::pumpFor(300);

    EXPECT_EQ(status(), "Found an error can't be fixed in the last update.");
    EXPECT_TRUE(said.contains("The backup \"qvd_backup.tmp\" of the interrupted update " + juce::String(GetParam().why)))
        << said;
    EXPECT_TRUE(log().contains(GetParam().why)) << log();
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

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LockWithUnusableBackup,
    ::testing::Values(
        UnusableBackup { "NoBackup", [](const juce::File&) {}, "is missing." },
        UnusableBackup { "EmptyBackup", [](const juce::File& backup) { backup.create(); },
                         "is cut short: 0 of 131072 bytes." },
        UnusableBackup { "HalfTheRegion",
                         [](const juce::File& backup) { testsupport::writeFileBytes(backup, pattern(0x10000, 7)); },
                         "is cut short: 65536 of 131072 bytes." },
        UnusableBackup { "OneByteShort",
                         [](const juce::File& backup) { testsupport::writeFileBytes(backup, pattern(0x1FFFF, 7)); },
                         "is cut short: 131071 of 131072 bytes." },
        UnusableBackup { "OneByteLong",
                         [](const juce::File& backup) { testsupport::writeFileBytes(backup, pattern(0x20001, 7)); },
                         "holds 131073 bytes instead of 131072." },
        UnusableBackup { "DirectoryOfThatName", [](const juce::File& backup) { backup.createDirectory(); },
                         "is missing." }),
    testsupport::ByName());

TEST_F(UpdateLeftovers, LargeFileDeletesALeftoverLockBeforeItsFirstEraseAndLeavesTheBackup)
{
    device->setFlashBytes(0x40000, Bytes(0x20000, 0xFF));
    startConnected();
    leave(true, true);
    const auto file = firmwareFile(0x80000);
    ASSERT_FALSE(chooseFile(file));
    confirmUpdate();
    // The lock stays until the device was checked as the lock's and its identity kept: an update
    // that fails before leaves it to the repair that it guards. From the first erase on the file
    // supplies the region, and the record says that a large file was interrupted.
    EXPECT_TRUE(workFile(workfiles::lockFile).existsAsFile());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    const auto& jobs = tool->jobQueue.getJobs();
    ASSERT_EQ(jobs.size(), 21u);
    EXPECT_EQ(jobs[2].type, JOB_CHECK_LEFTOVERS);
    EXPECT_EQ(jobs[3].type, JOB_KEEP_IDENTITY);
    EXPECT_EQ(jobs[4].type, JOB_LOCK_FILE);
    EXPECT_EQ(jobs[4].lockMode, 1);
    EXPECT_EQ(jobs[5].type, JOB_ERASE_REGION);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), oldBackup());
}

// ---- What is refused at the click, before the question -------------------------------------

class RefusedAtTheClick : public ToolWithDevice
{
protected:
    // Nothing went to the device or into the work directory, and no job list was built.
    void expectDeviceUntouched(int framesBefore, size_t jobsBefore)
    {
        EXPECT_EQ(device->receivedCount(), framesBefore);
        EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
        EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsBefore);
        EXPECT_FALSE(tool->updateInProgress);
        EXPECT_FALSE(workFile(workfiles::lockFile).exists());
        EXPECT_FALSE(workFile(workfiles::backupFile).exists());
    }
};

// Sizes that pass the identity check but leave a part of the file that the sequence erases and
// programs empty: the sequence would stop there, after it had rewritten the device's own region
// (and, for a large file, without a backup of it). The sizes around them still update.
struct SizeAtTheClick
{
    const char* name;
    size_t size;
    bool refused;
};

void PrintTo(const SizeAtTheClick& row, std::ostream* os) { *os << row.name; }

class FileSizeAtTheClick : public RefusedAtTheClick, public ::testing::WithParamInterface<SizeAtTheClick>
{
};

TEST_P(FileSizeAtTheClick, OnlySizesTheSequenceCanFinishAreUpdated)
{
    const auto& row = GetParam();
    startConnected();
    const auto file = firmwareFile(row.size);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    ASSERT_TRUE(tool->ibExecute->isEnabled());

    if (! row.refused)
    {
        confirmUpdate();
        ASSERT_TRUE(waitUntilIdle()) << status();
        EXPECT_EQ(status(), "Update completed successfully.") << log();
        // The erases take whole sectors of 128 KiB: the rest of the file's last one stays erased.
        auto expected = flashAfterUpdate(initialFlash, file);
        const size_t sectorEnd = (row.size + 0x1FFFF) & ~(size_t) 0x1FFFF;
        std::fill(expected.begin() + (std::ptrdiff_t) row.size, expected.begin() + (std::ptrdiff_t) sectorEnd, 0xFF);
        EXPECT_EQ(device->compareFlash(0, expected), -1);
        return;
    }

    const int framesBefore = device->receivedCount();
    const auto jobsBefore = tool->jobQueue.getJobs().size();
    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_EQ(status(), "The size of the update file is not correct.");
    expectDeviceUntouched(framesBefore, jobsBefore);
    EXPECT_TRUE(tool->ibFile->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FileSizeAtTheClick,
    ::testing::Values(SizeAtTheClick { "Small0x20000", 0x20000, true },
                      SizeAtTheClick { "Small0x30000", 0x30000, false },
                      SizeAtTheClick { "Small0x40000", 0x40000, false },
                      SizeAtTheClick { "Large0x40001", 0x40001, true },
                      SizeAtTheClick { "Large0x50000", 0x50000, true },
                      SizeAtTheClick { "Large0x60000", 0x60000, true },
                      SizeAtTheClick { "Large0x60001", 0x60001, false }),
    testsupport::ByName());

// The converted file must still be the one that was accepted: deleted by a finished sequence,
// or replaced since, it would be programmed in its place (or not at all, half-way through).
struct WorkFileChange
{
    const char* name;
    std::function<void(const juce::File& workFile)> change;
};

void PrintTo(const WorkFileChange& row, std::ostream* os) { *os << row.name; }

class WorkFileAtTheClick : public RefusedAtTheClick, public ::testing::WithParamInterface<WorkFileChange>
{
};

TEST_P(WorkFileAtTheClick, AWorkFileGoneOrResizedRunsNoJob)
{
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    GetParam().change(workFile(workfiles::romFile));
    const int framesBefore = device->receivedCount();
    const auto jobsBefore = tool->jobQueue.getJobs().size();

    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_EQ(status(), "Update failed.");
    expectDeviceUntouched(framesBefore, jobsBefore);
    // Only a file chosen again gives "Execute" back.
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_FALSE(romAccepted);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WorkFileAtTheClick,
    ::testing::Values(
        WorkFileChange { "Deleted", [](const juce::File& work) { work.deleteFile(); } },
        WorkFileChange { "Shorter",
                         [](const juce::File& work) { testsupport::writeFileBytes(work, converted(firmwareFile(0x30000))); } },
        WorkFileChange { "Longer",
                         [](const juce::File& work) { testsupport::writeFileBytes(work, converted(firmwareFile(0x80000))); } },
        WorkFileChange { "ADirectory",
                         [](const juce::File& work) {
                             work.deleteFile();
                             work.createDirectory();
                         } }),
    testsupport::ByName());

// A device whose flash answers only the third driver of the catalogue: every detection sees two
// flash tests fail, each of which gives the controls back.
class ExecuteAfterAnUpdate : public RefusedAtTheClick
{
protected:
    emulator::EmulatedProgrammer::Config deviceConfig() const override
    {
        auto config = ToolWithDevice::deviceConfig();
        config.flashModel = DriverCatalogue().getReference(2).flashName;
        config.flashSize = 64u * 1024 * 1024;
        return config;
    }
};

TEST_F(ExecuteAfterAnUpdate, StaysOffThroughADetectionUntilAFileIsChosenAgain)
{
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_TRUE(runUpdate(file)) << status() << "\n" << log();
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_FALSE(romAccepted);

    // The device detected again: "Execute" stays off at every message on the way.
    bool executeCameOn = false;
    const auto watch = tool->after;
    tool->after = [&](const CCustomMessage& message) {
        watch(message);
        executeCameOn = executeCameOn || tool->ibExecute->isEnabled();
    };
    const int testsBefore = device->countReceived(emulator::CMD_TEST_FLASH);
    tool->buttonClicked(tool->dbConnectStatus.get());
    ASSERT_TRUE(testsupport::pumpUntil([&] {
        return device->countReceived(emulator::CMD_TEST_FLASH) == testsBefore + 3 && idReadState == 0
               && status() == "Device connected.";
    })) << status() << "\n" << log();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_FALSE(executeCameOn);
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    // A click that reaches the handler all the same runs nothing: the converted file is gone.
    const int framesBefore = device->receivedCount();
    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_EQ(status(), "Update failed.");
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_EQ(device->compareFlash(0, converted(file)), -1);

    // Chosen again, the file updates the device again.
    ASSERT_TRUE(runUpdate(firmwareFile(0x40000, identityA(), identityB(), 2))) << status() << "\n" << log();
}

TEST_F(RefusedAtTheClick, NoUpdateStartsInTheMiddleOfTheIdentityReads)
{
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    holdIdentityReads();
    tool->buttonClicked(tool->dbConnectStatus.get());
    ASSERT_TRUE(waitForHeldRead()) << status() << "\n" << log();
    // The file was accepted before; a new choice now waits for the device's blocks.
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    const auto jobsBefore = tool->jobQueue.getJobs().size();
    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsBefore);
    EXPECT_EQ(tool->jobQueue.getCurrentJob()->type, JOB_READ_TO_FILE);

    releaseIdentityReads();
    ASSERT_TRUE(testsupport::pumpUntil([] { return idReadState == 0; }, 30000)) << log();
    EXPECT_TRUE(romAccepted);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
    EXPECT_EQ(status(), "Device connected.");
}

// The blocks changed since the file was accepted (another device's): the click compares the two
// again and refuses the file as a mismatch at its choice is refused, before the question.
TEST_F(RefusedAtTheClick, AFileThatNoLongerMatchesTheBlocksRunsNoJob)
{
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    ASSERT_TRUE(tool->ibExecute->isEnabled());
    deviceIdBlockA[0] ^= 0x01;
    const int framesBefore = device->receivedCount();
    const auto jobsBefore = tool->jobQueue.getJobs().size();

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    EXPECT_FALSE(clickAsksTheQuestion());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_EQ(tool->lblRomCheckResult->getText(), "The ROM is err.");
    expectDeviceUntouched(framesBefore, jobsBefore);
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
