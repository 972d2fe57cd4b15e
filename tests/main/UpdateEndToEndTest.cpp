// The tool's main road against the emulated programmer: found, detected, identity read, a file
// chosen and confirmed, the device updated and verified, in the small-file branch (the region at
// 0x40000 saved and written back) and the large-file branch (the file covers it).
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"

using namespace tooltest;

namespace
{
struct JobRow
{
    int type;
    int windowFrom; // tenths of a percent, as the link announces it; -1: the job announces none
    int windowTo;
};

const std::vector<JobRow> smallFileJobs = {
    // The identity is kept; the region is read twice, and the new backup takes the old one's place,
    // and the lock is made, only when the two reads agree and the region is not what an update
    // interrupted elsewhere left in it.
    { JOB_SEND_DRIVER, 0, 1000 },       { JOB_KEEP_IDENTITY, -1, -1 },
    { JOB_READ_TO_FILE, 0, 35 },        { JOB_READ_TO_FILE, 35, 70 },
    { JOB_COMPARE_FILES, -1, -1 },      { JOB_CHECK_BACKUP, -1, -1 },      { JOB_PUT_BACKUP_IN_PLACE, -1, -1 },
    { JOB_LOCK_FILE, -1, -1 },          { JOB_SEND_DRIVER, 70, 90 },        { JOB_ERASE_REGION, 90, 180 },     { JOB_PROGRAM_MEMORY, 180, 250 },
    { JOB_SEND_DRIVER, 250, 270 },      { JOB_SAVE_IO, -1, -1 },           { JOB_SEND_DRIVER, 270, 290 },
    { JOB_PROGRAM_MEMORY, 290, 300 },   { JOB_ERASE_FOR_FILE, 300, 370 },  { JOB_PROGRAM_FILE, 370, 460 },
    { JOB_ERASE_FOR_FILE, 460, 550 },   { JOB_PROGRAM_FILE, 550, 640 },    { JOB_ERASE_FOR_FILE, 640, 730 },
    { JOB_PROGRAM_FILE, 730, 820 },     { JOB_READ_TO_FILE, 820, 910 },    { JOB_COMPARE_FILES, -1, -1 },
    { JOB_SEND_DRIVER, 910, 930 },      { JOB_READ_TO_FILE, 930, 1000 },   { JOB_COMPARE_FILES, -1, -1 },
    // The lock goes once the region read back equals the backup.
    { JOB_LOCK_FILE, -1, -1 },
};

// With the lock and the backup of an interrupted small update: the region is read once and must be
// what that update leaves there, before the record of the lock's device is kept again.
const std::vector<JobRow> smallFileJobsWithALock = {
    { JOB_SEND_DRIVER, 0, 1000 },       { JOB_READ_TO_FILE, 0, 70 },       { JOB_CHECK_LEFTOVERS, -1, -1 },
    { JOB_KEEP_IDENTITY, -1, -1 },      { JOB_SEND_DRIVER, 70, 90 },       { JOB_ERASE_REGION, 90, 180 },
    { JOB_PROGRAM_MEMORY, 180, 250 },   { JOB_SEND_DRIVER, 250, 270 },     { JOB_SAVE_IO, -1, -1 },
    { JOB_SEND_DRIVER, 270, 290 },      { JOB_PROGRAM_MEMORY, 290, 300 },  { JOB_ERASE_FOR_FILE, 300, 370 },
    { JOB_PROGRAM_FILE, 370, 460 },     { JOB_ERASE_FOR_FILE, 460, 550 },  { JOB_PROGRAM_FILE, 550, 640 },
    { JOB_ERASE_FOR_FILE, 640, 730 },   { JOB_PROGRAM_FILE, 730, 820 },    { JOB_READ_TO_FILE, 820, 910 },
    { JOB_COMPARE_FILES, -1, -1 },      { JOB_SEND_DRIVER, 910, 930 },     { JOB_READ_TO_FILE, 930, 1000 },
    { JOB_COMPARE_FILES, -1, -1 },      { JOB_LOCK_FILE, -1, -1 },
};

const std::vector<JobRow> largeFileJobs = {
    { JOB_SEND_DRIVER, 0, 1000 },     { JOB_KEEP_IDENTITY, -1, -1 },    { JOB_ERASE_REGION, 0, 20 },      { JOB_PROGRAM_MEMORY, 20, 40 },
    { JOB_SEND_DRIVER, 40, 40 },      { JOB_SAVE_IO, -1, -1 },          { JOB_SEND_DRIVER, 40, 40 },
    { JOB_PROGRAM_MEMORY, 40, 45 },   { JOB_ERASE_FOR_FILE, 45, 260 },  { JOB_PROGRAM_FILE, 260, 500 },
    { JOB_ERASE_FOR_FILE, 500, 520 }, { JOB_PROGRAM_FILE, 520, 540 },   { JOB_ERASE_FOR_FILE, 540, 560 },
    { JOB_PROGRAM_FILE, 560, 580 },   { JOB_ERASE_FOR_FILE, 580, 600 }, { JOB_PROGRAM_FILE, 600, 620 },
    { JOB_READ_TO_FILE, 620, 990 },   { JOB_COMPARE_FILES, -1, -1 },
};

// The same, once the device is checked as the lock's: the lock goes before the region is erased,
// since from then on the file supplies the region.
const std::vector<JobRow> largeFileJobsWithALock = {
    { JOB_SEND_DRIVER, 0, 1000 },     { JOB_READ_TO_FILE, 0, 20 },      { JOB_CHECK_LEFTOVERS, -1, -1 },
    { JOB_KEEP_IDENTITY, -1, -1 },    { JOB_LOCK_FILE, -1, -1 },        { JOB_ERASE_REGION, 0, 20 },
    { JOB_PROGRAM_MEMORY, 20, 40 },   { JOB_SEND_DRIVER, 40, 40 },      { JOB_SAVE_IO, -1, -1 },
    { JOB_SEND_DRIVER, 40, 40 },      { JOB_PROGRAM_MEMORY, 40, 45 },   { JOB_ERASE_FOR_FILE, 45, 260 },
    { JOB_PROGRAM_FILE, 260, 500 },   { JOB_ERASE_FOR_FILE, 500, 520 }, { JOB_PROGRAM_FILE, 520, 540 },
    { JOB_ERASE_FOR_FILE, 540, 560 }, { JOB_PROGRAM_FILE, 560, 580 },   { JOB_ERASE_FOR_FILE, 580, 600 },
    { JOB_PROGRAM_FILE, 600, 620 },   { JOB_READ_TO_FILE, 620, 990 },   { JOB_COMPARE_FILES, -1, -1 },
};

struct Branch
{
    const char* name;
    size_t fileSize;
    const std::vector<JobRow>* jobs;
    std::vector<juce::String> filesLeft;
    // The work directory holds what a small update of this device interrupted right after its
    // lock leaves: the lock, the region as its backup, the identity record.
    bool leftoverLock = false;
};

void PrintTo(const Branch& branch, std::ostream* os) { *os << branch.name; }
}

class UpdateBranch : public ToolWithDevice, public ::testing::WithParamInterface<Branch>
{
};

TEST_P(UpdateBranch, ProgramsVerifiesAndLeavesOnlyItsBackup)
{
    const auto& branch = GetParam();
    // The system is told why the end of the session waits for exactly as long as the update runs.
    juce::StringArray reasons;
    platform::setSessionEndBlockReasonObserver([&](void*, const juce::String& reason) { reasons.add(reason); });
    const auto observed = juce::ScopeGuard { [] { platform::setSessionEndBlockReasonObserver(nullptr); } };
    startConnected();
    if (branch.leftoverLock)
        leaveLockOfThisDevice();
    const auto file = firmwareFile(branch.fileSize);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    ASSERT_TRUE(tool->ibExecute->isEnabled()) << tool->lblRomCheckResult->getText();
    EXPECT_TRUE(reasons.isEmpty());

    confirmUpdate();
    EXPECT_TRUE(tool->updateInProgress);
    EXPECT_TRUE(tool->progressBar->isVisible());
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_EQ(reasons, juce::StringArray("Updating the device: do not switch off"));
    ASSERT_TRUE(waitForStatus("Update completed successfully.", 120000)) << status() << "\n" << log();
    EXPECT_EQ(reasons, juce::StringArray("Updating the device: do not switch off", ""));

    // The jobs as tabled, each with its window.
    const auto& jobs = tool->jobQueue.getJobs();
    ASSERT_EQ(jobs.size(), branch.jobs->size());
    windows.resize(jobs.size(), { -1, -1 });
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        SCOPED_TRACE("job " + std::to_string(i + 1));
        EXPECT_EQ(jobs[i].type, (*branch.jobs)[i].type);
        EXPECT_EQ(windows[i].first, (*branch.jobs)[i].windowFrom);
        EXPECT_EQ(windows[i].second, (*branch.jobs)[i].windowTo);
    }

    // The bar never goes back within a job, and stays inside the job's window.
    for (size_t i = 0; i < progress.size(); ++i)
    {
        const auto& sample = progress[i];
        if (sample.phase == PROGRESS_WINDOW || sample.phase == PROGRESS_DONE)
            continue;
        EXPECT_GE(sample.value, sample.low - 1e-9) << "sample " << i << " of job " << sample.job + 1;
        EXPECT_LE(sample.value, sample.high + 1e-9) << "sample " << i << " of job " << sample.job + 1;
        for (size_t j = i; j-- > 0;)
        {
            if (progress[j].job != sample.job)
                break;
            if (progress[j].phase == PROGRESS_WINDOW || progress[j].phase == PROGRESS_DONE)
                continue;
            EXPECT_GE(sample.value, progress[j].value) << "sample " << i << " of job " << sample.job + 1;
            break;
        }
    }

    tool->progressBar->refreshNow();
    testsupport::saveScreenshot(*tool, juce::String("update-completed-") + branch.name + ".png");
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_EQ(filesLeft(), juce::StringArray(branch.filesLeft.data(), (int) branch.filesLeft.size()));
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_FALSE(tool->progressBar->isVisible());
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_TRUE(controlsOn());
}

INSTANTIATE_TEST_SUITE_P(
    SmallAndLarge, UpdateBranch,
    ::testing::Values(Branch { "SmallFile", 0x40000, &smallFileJobs, { "qvd_backup.tmp" } },
                      Branch { "LargeFile", 0x80000, &largeFileJobs, {} },
                      Branch { "SmallFileWithALeftoverLock", 0x40000, &smallFileJobsWithALock, { "qvd_backup.tmp" },
                               true },
                      Branch { "LargeFileWithALeftoverLock", 0x80000, &largeFileJobsWithALock, { "qvd_backup.tmp" },
                               true }),
    testsupport::ByName());
