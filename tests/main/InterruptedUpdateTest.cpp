// What an interrupted update leaves (the lock, the backup, the identity record in the work
// directory) belongs to the device it interrupted. A second unit plugged in on a service bench
// must neither get that device's backup nor destroy what that device still needs; a new backup
// replaces the old one only once it passed its checks; a lock that could not be written is not
// left behind; after an interrupted large file only a large file is taken; an identity record
// that cannot be written is named, and the status stays true.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"
#include "support/TestSystem.h"
#include "update/InterruptedUpdate.h"

#if ! defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace tooltest;

namespace
{
constexpr size_t regionOffset = 0x40000;
constexpr size_t regionLength = 0x20000;

const Bytes anotherModel = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC };

// The three files an interrupted update leaves, byte for byte (empty for a file that is not there).
struct Leftovers
{
    Bytes lock;
    Bytes backup;
    Bytes record;
    bool operator==(const Leftovers& other) const
    {
        return lock == other.lock && backup == other.backup && record == other.record;
    }
};

class ToolOnABench : public ToolWithDevice
{
protected:
    // The unit connected now goes aside (its flash as it is), and another takes its place on the
    // same cable; initialFlash is then what that one held before anything reached it.
    std::unique_ptr<emulator::EmulatedProgrammer> unplug()
    {
        backend.wire(0, nullptr, 0);
        backend.waitUntilIdle();
        return std::move(device);
    }

    void plugIn(std::unique_ptr<emulator::EmulatedProgrammer> unit, Bytes flashBefore)
    {
        backend.wire(0, nullptr, 0);
        backend.waitUntilIdle();
        device = std::move(unit);
        initialFlash = std::move(flashBefore);
        backend.wire(0, device.get(), 0);
    }

    Leftovers leftovers() const
    {
        auto bytesOf = [this](const wchar_t* name) {
            const auto file = workFile(name);
            return file.existsAsFile() ? testsupport::readFileBytes(file) : Bytes();
        };
        return { bytesOf(workfiles::lockFile), bytesOf(workfiles::backupFile), bytesOf(workfiles::identityFile) };
    }

    // Runs the UPDATE of the chosen file and cuts the device's power once the job `cutsAfter`
    // accepts reported its success, as a power failure or an unplugged cable would. The tool
    // goes, and the device's power comes back.
    void interruptUpdate(const Bytes& file, std::function<bool(const FlashJob&)> cutsAfter)
    {
        startConnected();
        ASSERT_FALSE(chooseFile(file)) << rejectionText;
        const auto watch = tool->before;
        tool->before = [this, watch, cutsAfter](const CCustomMessage& message) {
            const auto* job = tool->jobQueue.getCurrentJob();
            if (message.code == MSG_JOB_FINISHED && message.param1 == 0 && job != nullptr && cutsAfter(*job))
                device->powerCut();
            watch(message);
        };
        confirmUpdate();
        ASSERT_TRUE(waitUntilIdle()) << status();
        ASSERT_EQ(status(), "Device disconnected. Quit this tool and try again.") << log();
        destroyTool();
        device->powerOn();
    }

    // Clicks Execute with the file chosen, confirms, and gives the dialog that follows an OK.
    // Returns its text (empty when none came).
    juce::String updateAnsweringTheDialog(const juce::String& screenshot)
    {
        testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
        juce::String said;
        ok.beforeAnswer = [&](juce::Component& window) {
            said = dialogText(window);
            testsupport::saveScreenshot(window, screenshot);
        };
        confirmUpdate();
        // A refusal at the click shows its dialog at once; one from a job, once its failure was
        // handled. An update that ran to its end shows none.
        EXPECT_TRUE(testsupport::pumpUntil(
            [&] { return ok.wasGiven() || status() == "Update completed successfully."; }, 60000))
            << status() << "\n" << log();
        EXPECT_TRUE(testsupport::deliverPosted());
        EXPECT_FALSE(tool->updateInProgress);
        return said;
    }

    // runUpdate, where a dialog would mean a failure: it is answered and reported instead of
    // waited for.
    bool updatesWithoutADialog(const Bytes& file)
    {
        testsupport::ModalAnswer unexpected(testsupport::clickButton("OK"), "Message");
        unexpected.beforeAnswer = [](juce::Component& window) { ADD_FAILURE() << "a dialog: " << dialogText(window); };
        return runUpdate(file);
    }

    static bool eraseFromZero(const FlashJob& job) { return job.type == JOB_ERASE_FOR_FILE && job.flashOffset == 0; }
};
}

// ---- A second unit ---------------------------------------------------------------------------

struct SecondUnit
{
    const char* name;
    bool sameModel;
    size_t fileSize; // the file chosen for the second unit
};

void PrintTo(const SecondUnit& row, std::ostream* os) { *os << row.name; }

class LeftoversOfAnInterruptedUpdate : public ToolOnABench, public ::testing::WithParamInterface<SecondUnit>
{
};

// Unit A's small update is interrupted after the erase at 0: the lock, A's backup and A's identity
// record stay, A's identity bytes are erased and its region holds the tool's image. Unit B, of
// A's model or another, is then updated with a small or a large file: the update stops before it
// erases anything, and every byte of both units and of A's files is as it was. A, plugged in
// again, still refuses another model's file, and its next small update writes its data back.
TEST_P(LeftoversOfAnInterruptedUpdate, BelongToTheirDeviceAlone)
{
    const auto& row = GetParam();
    const auto fileOfA = firmwareFile(0x40000);
    const auto flashOfA = initialFlash;
    const auto regionOfA = device->flashBytes(regionOffset, regionLength);
    interruptUpdate(fileOfA, eraseFromZero);
    if (HasFatalFailure())
        return;
    const auto leftOfA = leftovers();
    ASSERT_FALSE(leftOfA.lock.empty());
    ASSERT_EQ(leftOfA.backup, regionOfA);
    ASSERT_FALSE(leftOfA.record.empty());
    const auto interruptedA = device->flashBytes(0, device->flashSize());

    auto unitA = unplug();
    replaceDevice();
    const Bytes identityOfB = row.sameModel ? identityA() : anotherModel;
    device->setFlashBytes((size_t) identityOffsetA, identityOfB);
    device->setFlashBytes(regionOffset, pattern(regionLength, 55));
    const auto flashOfB = device->flashBytes(0, device->flashSize());
    initialFlash = flashOfB;

    startConnected();
    const auto fileOfB = firmwareFile(row.fileSize, identityOfB, identityB(), 4);
    ASSERT_FALSE(chooseFile(fileOfB)) << rejectionText;
    const auto said = updateAnsweringTheDialog(juce::String("second-unit-") + row.name + ".png");

    EXPECT_EQ(status(), otherDeviceStatus) << log();
    testsupport::saveScreenshot(*tool, juce::String("second-unit-refused-") + row.name + ".png");
    EXPECT_TRUE(said.contains("interrupted update of another device")) << said;
    for (const auto* name : { workfiles::lockFile, workfiles::backupFile, workfiles::identityFile })
        EXPECT_TRUE(said.contains(workFile(name).getFullPathName())) << said;
    EXPECT_TRUE(said.contains("Nothing was erased.")) << said;
    EXPECT_EQ(device->compareFlash(0, flashOfB), -1) << "unit B changed";
    EXPECT_TRUE(leftovers() == leftOfA) << "A's lock, backup or record changed";
    EXPECT_EQ(unitA->compareFlash(0, interruptedA), -1);

    // A again: its erased identity is still held to its record, and its own file repairs it.
    destroyTool();
    plugIn(std::move(unitA), flashOfA);
    startConnected();
    EXPECT_TRUE(chooseFile(firmwareFile(0x40000, anotherModel, identityB(), 3)));
    EXPECT_TRUE(rejectionText.contains("The selected file is not supported.")) << rejectionText;
    ASSERT_TRUE(updatesWithoutADialog(fileOfA)) << status() << "\n" << log();
    EXPECT_EQ(device->flashBytes(regionOffset, regionLength), regionOfA);
    EXPECT_TRUE(flashAsAfterCleanUpdate(fileOfA));
    EXPECT_EQ(filesLeft(), juce::StringArray("qvd_backup.tmp"));
}

INSTANTIATE_TEST_SUITE_P(SecondUnits, LeftoversOfAnInterruptedUpdate,
                         ::testing::Values(SecondUnit { "SameModelSmallFile", true, 0x40000 },
                                           SecondUnit { "SameModelLargeFile", true, 0x80000 },
                                           SecondUnit { "OtherModelSmallFile", false, 0x40000 },
                                           SecondUnit { "OtherModelLargeFile", false, 0x80000 }),
                         testsupport::ByName());

// ---- The backup that may be a device's only copy ---------------------------------------------

// A's update is interrupted after the erase at 0, and its lock is then lost (the previous version
// deleted it at the end of another unit's large update). A's next small update finds no lock and
// reads its region, the tool's image: that read must not take the place of A's only backup.
TEST_F(ToolOnABench, ANewBackupTakesTheOldOnesPlaceOnlyOnceItPassedItsChecks)
{
    const auto fileOfA = firmwareFile(0x40000);
    const auto regionOfA = device->flashBytes(regionOffset, regionLength);
    interruptUpdate(fileOfA, eraseFromZero);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(workFile(workfiles::lockFile).deleteFile());
    const auto interruptedA = device->flashBytes(0, device->flashSize());

    startConnected();
    ASSERT_FALSE(chooseFile(fileOfA)) << rejectionText;
    const auto said = updateAnsweringTheDialog("only-backup-kept.png");
    EXPECT_EQ(status(), "The device's own data is not in this work directory.") << log();
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), regionOfA);
    EXPECT_EQ(device->compareFlash(0, interruptedA), -1);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

// ---- A lock that could not be written ----------------------------------------------------------

// The disk fills up while the lock is made: the update stops before any erase, and must not
// leave a lock behind, or the next unit's region would be replaced by this unit's backup.
TEST_F(ToolOnABench, ALockThatCouldNotBeWrittenIsNotLeftForTheNextUnit)
{
    if (! testsupport::FileSizeLimit(0x7FFFFFFF).active())
        GTEST_SKIP() << "needs a per-process limit on the size of written files (RLIMIT_FSIZE)";
    const auto file = firmwareFile(0x40000);
    startConnected();
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    std::unique_ptr<testsupport::FileSizeLimit> full;
    const auto watch = tool->before;
    tool->before = [&](const CCustomMessage& message) {
        // Full from the lock job on, until it reported.
        const auto& jobs = tool->jobQueue.getJobs();
        const auto next = (size_t) tool->jobQueue.getNextIndex();
        if (message.code == MSG_JOB_FINISHED && full != nullptr)
            full.reset();
        else if (message.code == MSG_JOB_FINISHED && message.param1 == 0 && next < jobs.size()
                 && jobs[next].type == JOB_LOCK_FILE && jobs[next].lockMode == 0)
            full = std::make_unique<testsupport::FileSizeLimit>(0);
        watch(message);
    };
    const auto flashBefore = initialFlash;
    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    tool->before = watch;
    full.reset();
    EXPECT_EQ(status(), "Can't create lock file!") << log();
    EXPECT_EQ(failureReason, JOB_FAIL_CREATE_LOCK);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
    EXPECT_EQ(device->compareFlash(0, flashBefore), -1);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());

    // The next unit on the bench keeps its own data.
    destroyTool();
    replaceDevice();
    const auto regionOfB = pattern(regionLength, 56);
    device->setFlashBytes(regionOffset, regionOfB);
    initialFlash = device->flashBytes(0, device->flashSize());
    startConnected();
    ASSERT_TRUE(updatesWithoutADialog(file)) << status() << "\n" << log();
    EXPECT_EQ(device->flashBytes(regionOffset, regionLength), regionOfB);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
}

// ---- After an interrupted large file ----------------------------------------------------------

// A large file rewrites the region with its own bytes; interrupted there, the region holds part of
// that file (or the tool's image, earlier), which a small file would back up as the device's data
// and write back. The record says a large file was interrupted: a small file is refused before
// anything is erased, and a large file repairs the device. The previous version's record, without
// a branch and without a lock, is taken for a large file's (see interruptedBranch).
struct LargeInterrupted
{
    const char* name;
    std::function<bool(const FlashJob&)> cutsAfter; // null: the previous version's record is left
    bool armsCutInTheRegion; // the cut comes 8 blocks into the region's programming
};

void PrintTo(const LargeInterrupted& row, std::ostream* os) { *os << row.name; }

class InterruptedLargeFile : public ToolOnABench, public ::testing::WithParamInterface<LargeInterrupted>
{
};

TEST_P(InterruptedLargeFile, OnlyALargeFileRepairsTheDevice)
{
    const auto& row = GetParam();
    const auto large = firmwareFile(0x80000, identityA(), identityB(), 2);
    const auto small = firmwareFile(0x40000);
    const auto flashBefore = initialFlash;

    if (row.cutsAfter != nullptr)
    {
        interruptUpdate(large, row.cutsAfter);
        if (HasFatalFailure())
            return;
    }
    else if (row.armsCutInTheRegion)
    {
        startConnected();
        ASSERT_FALSE(chooseFile(large)) << rejectionText;
        const auto watch = tool->before;
        tool->before = [this, watch](const CCustomMessage& message) {
            const auto* job = tool->jobQueue.getCurrentJob();
            if (message.code == MSG_JOB_FINISHED && message.param1 == 0 && job != nullptr
                && job->type == JOB_ERASE_FOR_FILE && job->flashOffset == (int) regionOffset)
                device->powerCutAtNext(emulator::CMD_DATA, 8);
            watch(message);
        };
        confirmUpdate();
        ASSERT_TRUE(waitUntilIdle()) << status();
        destroyTool();
        device->powerOn();
        const auto region = device->flashBytes(regionOffset, regionLength);
        const auto fromFile = converted(large);
        ASSERT_TRUE(std::equal(region.begin(), region.begin() + 8 * 4096, fromFile.begin() + (long) regionOffset));
        ASSERT_EQ(region[8 * 4096], 0xFF);
    }
    else
    {
        // What the previous version left after an interrupted large file: its record (the two
        // blocks) and no lock; the device's first identity block erased, the region the tool's.
        Bytes record = identityA();
        const auto b = identityB();
        record.insert(record.end(), b.begin(), b.end());
        testsupport::writeFileBytes(workFile(workfiles::identityFile), record);
        device->fillFlash(0, 0x20000, 0xFF);
        device->fillFlash(regionOffset, regionLength, 0xFF);
        device->setFlashBytes(regionOffset, Bytes(deviceImage64K.data, deviceImage64K.data + deviceImage64K.size));
    }
    ASSERT_FALSE(workFile(workfiles::lockFile).exists());
    const auto left = leftovers();
    const auto interrupted = device->flashBytes(0, device->flashSize());

    startConnected();
    ASSERT_FALSE(chooseFile(small)) << rejectionText;
    const auto said = updateAnsweringTheDialog(juce::String("large-file-interrupted-") + row.name + ".png");
    EXPECT_EQ(status(), largeUpdateInterruptedStatus) << log();
    testsupport::saveScreenshot(*tool, juce::String("small-file-refused-") + row.name + ".png");
    EXPECT_TRUE(said.contains("with a file over 256 KB, was interrupted")) << said;
    EXPECT_TRUE(said.contains(workFile(workfiles::identityFile).getFullPathName())) << said;
    EXPECT_TRUE(said.contains("A file over 256 KB repairs the device")) << said;
    EXPECT_TRUE(said.contains("Nothing was erased.")) << said;
    EXPECT_EQ(device->compareFlash(0, interrupted), -1);
    EXPECT_TRUE(leftovers() == left);

    initialFlash = flashBefore;
    ASSERT_TRUE(updatesWithoutADialog(large)) << status() << "\n" << log();
    EXPECT_TRUE(flashAsAfterCleanUpdate(large));
    EXPECT_FALSE(workFile(workfiles::identityFile).exists());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, InterruptedLargeFile,
    ::testing::Values(LargeInterrupted { "EightBlocksIntoTheRegion", nullptr, true },
                      LargeInterrupted { "AfterTheToolsImage",
                                         [](const FlashJob& job) {
                                             return job.type == JOB_PROGRAM_MEMORY
                                                    && job.flashOffset == (int) regionOffset;
                                         },
                                         false },
                      LargeInterrupted { "RecordOfThePreviousVersion", nullptr, false }),
    testsupport::ByName());

// ---- An identity record that cannot be written ---------------------------------------------------

// The record is written before anything is erased. When it cannot be (a full disk, a folder or a
// FIFO in its place), the dialog names it and the system's reason, and the status keeps saying
// so: the wait the driver download started for a flash test must not end in "Device
// disconnected".
struct RecordInTheWay
{
    const char* name;
    // Sets the obstacle up; returns what stands for it while the update runs (null: none), or
    // sets `skip`.
    std::function<std::shared_ptr<void>(const juce::File& record, juce::String& skip)> obstacle;
    const char* what;
    std::function<juce::String()> reason;
};

void PrintTo(const RecordInTheWay& row, std::ostream* os) { *os << row.name; }

class IdentityRecordInTheWay : public ToolOnABench, public ::testing::WithParamInterface<RecordInTheWay>
{
};

TEST_P(IdentityRecordInTheWay, IsNamedAndTheStatusStaysTrue)
{
    const auto& row = GetParam();
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000))) << rejectionText;
    const auto record = workFile(workfiles::identityFile);
    juce::String skip;
    auto obstacle = row.obstacle(record, skip);
    if (skip.isNotEmpty())
        GTEST_SKIP() << skip;

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    juce::String said;
    ok.beforeAnswer = [&](juce::Component& window) {
        said = dialogText(window);
        testsupport::saveScreenshot(window, juce::String("identity-record-") + row.name + ".png");
    };
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    obstacle.reset();
    EXPECT_EQ(failedJob + 1, 2);
    EXPECT_EQ(failureReason, JOB_FAIL_IDENTITY_RECORD);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); })) << status() << "\n" << log();
    // The dialog's lines run together: what, the file, the cause.
    EXPECT_TRUE(said.removeCharacters("\n").endsWith(
        (juce::String(row.what) + record.getFullPathName() + row.reason()).removeCharacters("\n")))
        << said;
    // Nothing waits on the device any more, and the status is the record's, also after a time-out
    // would have passed.
    EXPECT_FALSE(tool->jobQueue.communication.isTimerRunning());
    testsupport::pumpFor(2 * 9 * fastPeriods().transferMs);
    EXPECT_EQ(status(), "Can't write the device's identity record.") << log();
    testsupport::saveScreenshot(*tool, juce::String("identity-record-status-") + row.name + ".png");
    EXPECT_TRUE(log().contains("Can't write the device's identity to its record.")) << log();
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
    EXPECT_TRUE(controlsOn());
    EXPECT_TRUE(tool->ibExecute->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, IdentityRecordInTheWay,
    ::testing::Values(
        RecordInTheWay { "DiskFull",
                         [](const juce::File&, juce::String& skip) -> std::shared_ptr<void> {
                             auto full = std::make_shared<testsupport::FileSizeLimit>(0);
                             if (! full->active())
                                 skip = "needs a per-process limit on the size of written files (RLIMIT_FSIZE)";
                             return full;
                         },
                         // The limit answers as a full disk does, in words of its own.
                         "The device's identity record cannot be written:",
                         [] { return platform::describe({}, platform::fileProblem({}, EFBIG)).trim(); } },
        RecordInTheWay { "AFolder",
                         [](const juce::File& record, juce::String&) -> std::shared_ptr<void> {
                             record.createDirectory();
                             return nullptr;
                         },
                         "The device's identity record cannot be written:", [] { return juce::String("It is a folder."); } },
        RecordInTheWay { "AFifo",
                         [](const juce::File& record, juce::String& skip) -> std::shared_ptr<void> {
#if defined(_WIN32)
                             juce::ignoreUnused(record);
                             skip = "Windows has no FIFO of a file's name";
#else
                             if (::mkfifo(record.getFullPathName().toRawUTF8(), 0600) != 0)
                                 skip = "no FIFO could be made here";
#endif
                             return nullptr;
                         },
                         "The device's identity record cannot be written:",
                         [] { return juce::String("It is not a regular file (a FIFO, a device, a socket or a folder)."); } }),
    testsupport::ByName());
