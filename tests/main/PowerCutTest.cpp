// An UPDATE interrupted at every one of its jobs, by the device losing power or by the tool going
// away, must be repairable: a new tool against the same work directory and the powered-up
// device runs the UPDATE again with the same file and leaves the flash exactly as a clean update
// does. Each case first runs a clean update to learn where each job's traffic lies, then cuts.
//
// Every case writes its row of the outcome table into power-cut-outcomes/ beside the test
// binary (`cat power-cut-outcomes/*.txt` gives the table).
#include "main/ToolFixture.h"
#include "support/ByName.h"

#include <sstream>

using namespace tooltest;

namespace
{
enum class Cut
{
    devicePower, // the device loses power at the chosen frame (it and later frames are lost)
    tool         // the device handles the chosen frame, then the tool goes before the answer
};

struct CutCase
{
    std::string name;
    size_t fileSize;
    int job;  // 1-based, as in the job tables
    Cut cut;
    // The frame of the job (1-based) after which the cut comes; 0: the middle of the job.
    int carriedOut = 0;
    // The work directory holds what a small update interrupted right after its lock leaves: the
    // lock, the region as its backup and the device's identity record.
    bool leftoverLock = false;
};

void PrintTo(const CutCase& row, std::ostream* os) { *os << row.name; }

const char* jobTypeName(int type)
{
    switch (type)
    {
        case JOB_SEND_DRIVER: return "send driver";
        case JOB_TEST_FLASH: return "test flash";
        case JOB_ERASE_FOR_FILE: return "erase for file";
        case JOB_ERASE_REGION: return "erase region";
        case JOB_PROGRAM_FILE: return "program file";
        case JOB_PROGRAM_MEMORY: return "program memory";
        case JOB_READ_TO_FILE: return "read to file";
        case JOB_COMPARE_FILES: return "compare files";
        case JOB_SAVE_IO: return "save I/O";
        case JOB_LOCK_FILE: return "lock file";
        case JOB_KEEP_IDENTITY: return "keep identity";
        case JOB_CHECK_BACKUP: return "check backup";
        case JOB_CHECK_LEFTOVERS: return "check leftovers";
        case JOB_PUT_BACKUP_IN_PLACE: return "put backup in place";
        default: return "?";
    }
}

juce::File outcomeFile(const CutCase& row)
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile)
        .getParentDirectory()
        .getChildFile("power-cut-outcomes")
        .getChildFile(juce::String(row.name) + ".txt");
}

std::vector<CutCase> everyJob(const char* branch, size_t fileSize, int jobCount, bool leftoverLock = false)
{
    std::vector<CutCase> cases;
    for (int job = 1; job <= jobCount; ++job)
    {
        char name[64];
        std::snprintf(name, sizeof(name), "%sJob%02d", branch, job);
        cases.push_back({ name, fileSize, job, Cut::devicePower, 0, leftoverLock });
    }
    return cases;
}
}

class PowerCut : public ToolWithDevice, public ::testing::WithParamInterface<CutCase>
{
protected:
    // Where each job's frames start, relative to the click, and how many it sends, in a clean
    // update of the same file on the same kind of device.
    struct Reference
    {
        std::vector<int> start;
        std::vector<int> frames;
        std::vector<int> types;
    };

    Reference cleanRun(const Bytes& file, bool leftoverLock)
    {
        Reference reference;
        startConnected();
        if (leftoverLock)
            leaveLockOfThisDevice();
        if (! runUpdate(file))
        {
            ADD_FAILURE() << "the clean update failed: " << status() << "\n" << log();
            return reference;
        }
        reference.frames = framesPerJob();
        for (const auto& start : jobStartFrames)
            reference.start.push_back(start - jobStartFrames[0]);
        for (const auto& job : tool->jobQueue.getJobs())
            reference.types.push_back(job.type);

        // Back to where the clean run started: a device as before, no files of ours.
        destroyTool();
        for (const auto& left : temp.getDirectory().findChildFiles(juce::File::findFiles, false))
            left.deleteFile();
        replaceDevice();
        return reference;
    }

    void writeOutcome(const CutCase& row, const juce::String& jobType, const juce::String& where,
                      const juce::String& firstStatus, const juce::String& second)
    {
        const auto file = outcomeFile(row);
        file.getParentDirectory().createDirectory();
        std::ostringstream line;
        line << "| " << (row.fileSize <= 0x40000 ? "small" : "large") << " (0x" << std::hex << row.fileSize
             << std::dec << (row.leftoverLock ? ", leftover lock" : "") << ") | " << row.job << " | " << jobType << " | "
             << (row.cut == Cut::tool ? "tool closed: " : "power: ") << where << " | " << firstStatus << " | "
             << second << " |\n";
        file.replaceWithText(line.str());
    }
};

TEST_P(PowerCut, TheNextUpdateRepairsTheDevice)
{
    const auto& row = GetParam();
    const auto file = firmwareFile(row.fileSize);
    const auto reference = cleanRun(file, row.leftoverLock);
    ASSERT_EQ(reference.start.size(), reference.types.size()) << "the clean run did not finish";
    ASSERT_LE((size_t) row.job, reference.types.size());

    const size_t index = (size_t) row.job - 1;
    const int frames = reference.frames[index];
    // A job with traffic is cut once the device has carried out one of its frames (the middle
    // one of a transfer, the data block of a driver or a one-block program, the only one of an
    // erase or a test) and before it answers; a job without traffic of its own finds the device
    // already without power for the next frame.
    const int carriedOut = row.carriedOut > 0 ? row.carriedOut : frames <= 2 ? frames : frames / 2;
    ASSERT_LE(carriedOut, frames);
    juce::String where;
    if (frames == 0)
        where = "no traffic of its own: the next frame is lost";
    else
        where << "after frame " << carriedOut << " of " << frames << " was carried out, before its answer";

    // The interrupted update.
    startConnected();
    if (row.leftoverLock)
        leaveLockOfThisDevice();
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    const int cutFrame = device->receivedCount() + reference.start[index] + juce::jmax(0, carriedOut - 1);
    if (frames == 0)
        device->powerCutAtFrame(cutFrame);
    else
        device->silenceFromFrame(cutFrame);
    confirmUpdate();
    if (frames > 0)
    {
        ASSERT_TRUE(testsupport::pumpUntil([&] { return device->receivedCount() > cutFrame; }));
        if (row.cut == Cut::devicePower)
            device->powerCut();
    }

    if (row.cut == Cut::tool)
    {
        const auto lastStatus = status();
        destroyTool();
        device->setSilent(false);
        writeOutcome(row, jobTypeName(reference.types[index]), where, "(tool closed during: " + lastStatus + ")",
                     "pending");
    }
    else
    {
        ASSERT_TRUE(waitUntilIdle()) << status();
        const auto firstStatus = status();
        EXPECT_FALSE(tool->updateInProgress);
        EXPECT_FALSE(tool->progressBar->isVisible());
        if (cutFrame < device->receivedCount())
        {
            EXPECT_NE(firstStatus, "Update completed successfully.");
            // A job without traffic of its own leaves the lost frame to the next job that sends.
            size_t failing = index;
            while (failing + 1 < reference.frames.size() && reference.frames[failing] == 0)
                ++failing;
            EXPECT_EQ(failedJob + 1, (int) failing + 1) << "reason " << failureReason;
        }
        writeOutcome(row, jobTypeName(reference.types[index]), where, firstStatus, "pending");
        destroyTool();
        device->setSilent(false);
        device->powerOn();
    }

    // The repair: a new tool, the same directory, the same file.
    startConnected();
    ASSERT_FALSE(chooseFile(file)) << rejectionText << "\n" << log();
    const bool identityNotCompared = log().contains("The device's identity bytes are erased; they were not compared");
    const bool identityFromRecord = log().contains("compared with those kept when the interrupted update began");
    ASSERT_TRUE(tool->ibExecute->isEnabled());
    confirmUpdate();
    const auto secondJobs = tool->jobQueue.getJobs().size();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    const auto flashClean = flashAsAfterCleanUpdate(file);
    EXPECT_TRUE(flashClean);
    // A large file leaves a leftover backup as it found it.
    if (row.fileSize <= 0x40000 || row.leftoverLock)
        EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
    else
        EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().joinIntoString(", ");

    juce::String second;
    second << status() << " (" << (int) secondJobs << " jobs"
           << (identityNotCompared ? ", identity erased: not compared" : "")
           << (identityFromRecord ? ", identity erased: compared with the one kept" : "")
           << (flashClean ? ", flash as after a clean update)" : ", FLASH DIFFERS)");
    const auto outcome = outcomeFile(row);
    outcome.replaceWithText(outcome.loadFileAsString().replace("pending", second));
}

INSTANTIATE_TEST_SUITE_P(SmallFile, PowerCut, ::testing::ValuesIn(everyJob("Small", 0x40000, 27)),
                         testsupport::ByName());
// With a leftover lock the update first reads the region and checks that it is the lock's device
// (jobs 2 and 3) before it keeps the identity (job 4); a large file then deletes the lock (job 5)
// before its first erase. The jobs after these are the branches' own, cut above.
INSTANTIATE_TEST_SUITE_P(SmallFileWithALeftoverLock, PowerCut,
                         ::testing::ValuesIn(everyJob("SmallWithLock", 0x40000, 6, true)), testsupport::ByName());
INSTANTIATE_TEST_SUITE_P(LargeFileWithALeftoverLock, PowerCut,
                         ::testing::ValuesIn(everyJob("LargeWithLock", 0x80000, 7, true)), testsupport::ByName());

// A file that reaches the second identity block at 0x9E0000: its erase (job 9, one frame per
// 128 KiB sector from sector 3 on, sector 79 being frame 77) and its programming (job 10, the
// block at 0x9E0000 being frame 2434) erase that block before writing it again.
INSTANTIATE_TEST_SUITE_P(
    SecondIdentityBlock, PowerCut,
    ::testing::Values(CutCase { "LargeEraseOfSecondBlock", 0xA40000, 9, Cut::devicePower, 77 },
                      CutCase { "LargeProgramBeforeSecondBlock", 0xA40000, 10, Cut::devicePower, 2433 }),
    testsupport::ByName());
INSTANTIATE_TEST_SUITE_P(LargeFile, PowerCut, ::testing::ValuesIn(everyJob("Large", 0x80000, 18)),
                         testsupport::ByName());
INSTANTIATE_TEST_SUITE_P(
    ToolClosed, PowerCut,
    ::testing::Values(CutCase { "SmallBackupRead", 0x40000, 3, Cut::tool },
                      CutCase { "SmallSecondRegionRead", 0x40000, 4, Cut::tool },
                      CutCase { "SmallDeviceProgram", 0x40000, 11, Cut::tool },
                      CutCase { "SmallIdentitySector", 0x40000, 19, Cut::tool },
                      CutCase { "SmallWriteBack", 0x40000, 21, Cut::tool },
                      CutCase { "LargeDeviceProgram", 0x80000, 4, Cut::tool },
                      CutCase { "LargeFileProgram", 0x80000, 10, Cut::tool },
                      CutCase { "LargeIdentityErase", 0x80000, 13, Cut::tool },
                      CutCase { "LargeReadBack", 0x80000, 17, Cut::tool }),
    testsupport::ByName());
