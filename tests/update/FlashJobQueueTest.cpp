// The job queue's bookkeeping, run with jobs that need no device: which job each runNext
// starts, the exhausted queue and appending after it, the firmware identity job, and the
// refusal of paths that do not fit the job's fixed field.
#include <gtest/gtest.h>

#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/RecordingListener.h"
#include "support/TempDirectory.h"
#include "update/FirmwareId.h"
#include "update/FlashJobQueue.h"

#include <memory>
#include <vector>

namespace
{
using testsupport::RecordedMessage;
using testsupport::recorded;

// Joins the text of every log-append message the log view got, in arrival order, so a test can
// compare the whole log as one string.
juce::String logTextOf(const testsupport::RecordingListener& listener)
{
    juce::String text;
    for (const auto& m : listener.messages)
        if (m.code == MSG_LOG_APPEND_TEXT)
            text << juce::String(m.text.c_str());
    return text;
}

// Counts the recorded messages with the given code, for example to check that each started job
// reported its end exactly once.
int countOf(const testsupport::RecordingListener& listener, int code)
{
    int n = 0;
    for (const auto& m : listener.messages)
        n += m.code == code ? 1 : 0;
    return n;
}

// A lock-file job of a mode other than 0 or 1 reports success and touches no file, so its
// mode can tag a job and show which one ran.
constexpr int tagBase = 100;

// The queue logs through log into logView and posts job messages to mainComponent; both are
// declared before queue, so they are built before it and destroyed after it.
class FlashJobQueueTest : public ::testing::Test
{
protected:
    FlashJobQueueTest()
    {
        // The destructor detaches the editor again before logView goes away.
        log.setEditor(&logView);
        // A firmware-id message carries a heap record; putting it into a unique_ptr in records
        // makes the fixture its owner, so it is freed when the test ends.
        mainComponent.takeOtherPayload = [this](const CCustomMessage& m, RecordedMessage&) {
            if (m.code == MSG_FIRMWARE_ID_READ)
                records.emplace_back(static_cast<FirmwareIdRecord*>(m.payload));
        };
    }

    ~FlashJobQueueTest() override { log.setEditor(nullptr); }

    // The path does not exist, and the mode is at least 100, so the job touches no file and its
    // mode carries the tag.
    void addTagged(int tag) { queue.addLockFileJob(L"/nonexistent/qvd_update.lock", tagBase + tag); }

    // The tag of the job that runs now, or -1 when none does.
    int currentTag() const
    {
        const FlashJob* job = queue.getCurrentJob();
        // Example: tag 3 was added as mode 103, and 103 minus 100 gives back 3.
        return job == nullptr ? -1 : job->lockMode - tagBase;
    }

    void settle() { ASSERT_TRUE(testsupport::deliverPosted()); }

    testsupport::ScopedTempDirectory temp;
    testsupport::RecordingListener mainComponent;
    testsupport::RecordingListener logView;
    std::vector<std::unique_ptr<FirmwareIdRecord>> records;
    LogWriter log;
    FlashJobQueue queue { &log, &mainComponent };
};

TEST_F(FlashJobQueueTest, EmptyQueueIsExhaustedAndStartsNothing)
{
    EXPECT_EQ(queue.getCurrentJob(), nullptr);
    EXPECT_FALSE(queue.nextIsSendDriver());

    // runNext gives 1 when there is no job left to start and 0 when it started one.
    EXPECT_EQ(queue.runNext(), 1);
    EXPECT_EQ(queue.getCurrentJob(), nullptr);
    EXPECT_EQ(queue.getNextIndex(), 0);

    settle();
    EXPECT_TRUE(mainComponent.messages.empty());
}

TEST_F(FlashJobQueueTest, RunsJobsInOrderStaysExhaustedAndRunsJobsAppendedAfterwards)
{
    addTagged(0);
    addTagged(1);

    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(currentTag(), 0);
    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(currentTag(), 1);
    // Once past the end, further calls keep returning 1 and leave the next index at 2 instead of
    // moving it on.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(queue.runNext(), 1);
        EXPECT_EQ(queue.getCurrentJob(), nullptr);
        EXPECT_EQ(queue.getNextIndex(), 2);
    }

    // No clear: the index goes on from where it stopped.
    addTagged(2);
    addTagged(3);
    // Index 2 now points at the first appended job, so tags 2 and 3 run in turn.
    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(currentTag(), 2);
    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(currentTag(), 3);
    EXPECT_EQ(queue.runNext(), 1);

    settle();
    EXPECT_EQ(countOf(mainComponent, MSG_JOB_FINISHED), 4) << "each started job reported once";
}

TEST_F(FlashJobQueueTest, CurrentJobStaysPutWhileJobsAreAppended)
{
    // The identity file is missing, but the job still runs and later posts an error record, which
    // settle hands to records.
    queue.addReadFirmwareIdJob(temp.getFile("qvd_read_version.bin").getFullPathName().toWideCharPointer());
    ASSERT_EQ(queue.runNext(), 0);
    const FlashJob* running = queue.getCurrentJob();
    ASSERT_NE(running, nullptr);
    const juce::String path = platform::toString(running->path);

    // A thousand appends would grow the job list many times over, yet the running job's address
    // and path must stay the same.
    for (int i = 0; i < 1000; ++i)
        addTagged(i);

    EXPECT_EQ(queue.getCurrentJob(), running);
    EXPECT_EQ(platform::toString(running->path), path);
    settle();
}

TEST_F(FlashJobQueueTest, ClearForgetsJobsAndTheCurrentJob)
{
    addTagged(0);
    addTagged(1);
    ASSERT_EQ(queue.runNext(), 0);

    // clear also resets the next index, so the job added after it is at index 0 and is the next to
    // run.
    queue.clear();

    EXPECT_EQ(queue.getCurrentJob(), nullptr);
    EXPECT_EQ(queue.getNextIndex(), 0);
    EXPECT_TRUE(queue.getJobs().empty());
    addTagged(5);
    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(currentTag(), 5);
    settle();
}

// After one device-free job has run, the job at the next index decides.
TEST_F(FlashJobQueueTest, NextIsSendDriverLooksAtTheJobAtTheNextIndex)
{
    // The image is never sent here, so its zero content does not matter.
    static const uint8_t image[16] = {};
    struct Case
    {
        const char* name;
        int secondType; // JOB_NONE: the queue holds only the job that runs
        bool expected;
    };
    for (const Case& c : { Case { "exhausted", JOB_NONE, false },
                           Case { "driver from memory", JOB_SEND_DRIVER, true },
                           Case { "driver from a file", JOB_SEND_DRIVER_FILE, true },
                           Case { "flash test", JOB_TEST_FLASH, false } })
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty queue, so the second job is always at index 1.
        queue.clear();
        addTagged(0);
        if (c.secondType == JOB_SEND_DRIVER)
            queue.addSendDriverJob(image, sizeof(image), "S29GL064", 0.0f, 100.0f);
        if (c.secondType == JOB_TEST_FLASH)
            queue.addTestFlashJob("QVD828", "S29GL064", image, sizeof(image));
        if (c.secondType == JOB_SEND_DRIVER_FILE)
        {
            FlashJob fromFile;
            fromFile.type = JOB_SEND_DRIVER_FILE;
            queue.addJob(fromFile);
        }

        EXPECT_FALSE(queue.nextIsSendDriver()) << "the tagged job comes first";
        ASSERT_EQ(queue.runNext(), 0);
        // With the tagged job running, the next index is 1: a driver job there gives true, a flash
        // test gives false, and an empty slot gives false.
        EXPECT_EQ(queue.nextIsSendDriver(), c.expected);
    }
    settle();
}

TEST_F(FlashJobQueueTest, NamesAreCutToTheirFieldsAndANullPathIsEmpty)
{
    // Both names are kept to their first 17 characters, and a null image with size 0 gives test id
    // 0.
    queue.addTestFlashJob("AN_MCU_NAME_OF_MORE_THAN_17", "FLASH_NAME_OF_MORE_THAN_17", nullptr, 0);
    // A null path is stored as an empty path and is not flagged as too long.
    queue.addEraseForFileJob(nullptr, 1, 2, 3, 4, 5.0f, 6.0f);

    const auto& jobs = queue.getJobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_STREQ(jobs[0].mcuName, "AN_MCU_NAME_OF_MO");
    EXPECT_STREQ(jobs[0].flashName, "FLASH_NAME_OF_MOR");
    EXPECT_EQ(jobs[0].testId, 0);
    EXPECT_EQ(jobs[1].path[0], 0);
    EXPECT_FALSE(jobs[1].pathTooLong);
}

TEST_F(FlashJobQueueTest, FirmwareIdJobPostsTheRecordOfTheFile)
{
    // Bytes 0x80 and 0xFF are checked below to come out as 0x80 and 0xFF in the record, as
    // unsigned values.
    const auto identity = temp.writeFile("qvd_read_version.bin", { 'Q', 'V', 'D', 0x80, 1, 2, 3, 4, 5, 6, 7, 0xFF });
    queue.addReadFirmwareIdJob(identity.getFullPathName().toWideCharPointer());
    queue.addReadFirmwareIdJob(temp.getFile("missing.bin").getFullPathName().toWideCharPointer());

    ASSERT_EQ(queue.runNext(), 0);
    ASSERT_EQ(queue.runNext(), 0);
    settle();

    // Each job posts its record as a payload: the first from the 12-byte file, which has no
    // product name, and the second from the missing file, which holds "error".
    RecordedMessage withRecord = recorded(MSG_FIRMWARE_ID_READ);
    withRecord.hasPayload = true;
    EXPECT_EQ(mainComponent.messages, (std::vector<RecordedMessage> { withRecord, withRecord }));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ((int) records[0]->text[3], 0x80);
    EXPECT_EQ((int) records[0]->text[11], 0xFF);
    EXPECT_EQ(records[0]->textAt(FirmwareIdRecord::productNameStart), juce::String());
    EXPECT_EQ(records[1]->textAt(0), "error");
}

// A path of 260 characters or more does not fit a job: rather than run with a cut path (or run
// the first half of an update whose verification could not follow), nothing of the list runs.
struct LongPathCase
{
    const char* name;
    // Each case adds the too-long path through a different adder, or through addJob with a path
    // field that has no terminator.
    void (*add)(FlashJobQueue&, const wchar_t* path);
};

void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }

class FlashJobQueueLongPath : public FlashJobQueueTest, public ::testing::WithParamInterface<LongPathCase>
{
};

TEST_P(FlashJobQueueLongPath, RefusesTheWholeListWithALogLineAndAFailure)
{
    // A valid lock job comes first; the lock file must still be missing at the end, which shows
    // that nothing of the list ran.
    const juce::File lock = temp.getFile("qvd_update.lock");
    queue.addLockFileJob(lock.getFullPathName().toWideCharPointer(), 0);

    const juce::String base = temp.getDirectory().getFullPathName() + "/";
    // Pads the directory path with 'n's to exactly maxPath characters; with a 30-character prefix,
    // for example, 230 'n's make 260.
    const juce::String tooLong = base + juce::String::repeatedString("n", platform::maxPath - base.length());
    ASSERT_EQ(tooLong.length(), platform::maxPath);
    GetParam().add(queue, tooLong.toWideCharPointer());
    ASSERT_EQ(queue.getJobs().size(), 2u);
    EXPECT_TRUE(queue.getJobs()[1].pathTooLong);
    const FlashJob& refused = queue.getJobs()[1];
    EXPECT_FALSE((platform::toString(refused.path) + platform::toString(refused.secondPath)).contains("nnn"))
        << "never a cut path";

    // The refused list still counts as started (0), but no job becomes current.
    EXPECT_EQ(queue.runNext(), 0);
    EXPECT_EQ(queue.getCurrentJob(), nullptr);
    settle();

    EXPECT_FALSE(lock.exists()) << "the job before the refused one did not run either";
    // The refusal reports operation state 1 and then a finished job with failure 1, and nothing
    // else.
    EXPECT_EQ(mainComponent.messages,
              (std::vector<RecordedMessage> { recorded(MSG_OPERATION_STATE, 1, 0), recorded(MSG_JOB_FINISHED, 1, 0) }));
    EXPECT_EQ(logTextOf(logView), "A file path is too long (260 characters or more). Nothing was run.\n");
}

INSTANTIATE_TEST_SUITE_P(
    FlashJobQueueTest, FlashJobQueueLongPath,
    ::testing::Values(
        LongPathCase { "EraseForFile", [](FlashJobQueue& q, const wchar_t* p) { q.addEraseForFileJob(p, 0, 0, 0, 0, 0, 1); } },
        LongPathCase { "ProgramFile", [](FlashJobQueue& q, const wchar_t* p) { q.addProgramFileJob(p, 0, 0, 0, 0, 0, 1); } },
        LongPathCase { "ReadToFile", [](FlashJobQueue& q, const wchar_t* p) { q.addReadToFileJob(p, 0, 0, 0, 0, 1); } },
        LongPathCase { "CompareSource", [](FlashJobQueue& q, const wchar_t* p) { q.addCompareJob(p, 0, L"/tmp/x"); } },
        LongPathCase { "CompareReadBack", [](FlashJobQueue& q, const wchar_t* p) { q.addCompareJob(L"/tmp/x", 0, p); } },
        LongPathCase { "ReadFirmwareId", [](FlashJobQueue& q, const wchar_t* p) { q.addReadFirmwareIdJob(p); } },
        LongPathCase { "LockFile", [](FlashJobQueue& q, const wchar_t* p) { q.addLockFileJob(p, 1); } },
        LongPathCase { "WholeJobWithoutTerminator",
                       [](FlashJobQueue& q, const wchar_t*) {
                           // Every element of the path field is 'p', so no terminator is left and
                           // addJob must flag the job as too long.
                           FlashJob job;
                           job.type = JOB_LOCK_FILE;
                           job.lockMode = 1;
                           for (auto& c : job.path)
                               c = L'p';
                           q.addJob(job);
                       } }),
    testsupport::ByName());

TEST_F(FlashJobQueueTest, PathOf259CharactersRuns)
{
    const juce::String base = temp.getDirectory().getFullPathName() + "/";
    // One 'k' fewer than the refused case gives maxPath - 1 characters, the longest path accepted.
    const juce::File lock(base + juce::String::repeatedString("k", platform::maxPath - 1 - base.length()));
    ASSERT_EQ(lock.getFullPathName().length(), platform::maxPath - 1);
    queue.addLockFileJob(lock.getFullPathName().toWideCharPointer(), 0);

    EXPECT_EQ(queue.runNext(), 0);
    settle();

    // A job that runs normally posts only its own finish with 0, and no operation-state message.
    EXPECT_EQ(mainComponent.messages, (std::vector<RecordedMessage> { recorded(MSG_JOB_FINISHED, 0, 0) }));
    // A lock job of mode 0 writes this text into the file.
    EXPECT_EQ(lock.loadFileAsString(), "QVD backup lock!");
}
}
