// The device's own region at 0x40000 through the UPDATE, where it can be lost without the tool
// noticing: a read of the backup answered late, a backup cut short after the lock trusted it, a
// large file between an interrupted small update and its repair, a lock that cannot be deleted.
#include "main/ToolFixture.h"
#include "support/Undeletable.h"
#include "support/ByName.h"
#include "support/Screenshots.h"
#include "support/TempDirectory.h"

#include <atomic>
#include <chrono>

using namespace tooltest;

namespace
{
constexpr size_t regionOffset = 0x40000;
constexpr size_t regionLength = 0x20000;
constexpr int regionBlocks = (int) (regionLength / 4096);
// The cable's pace: a read block takes some 20 ms, far longer than the tool takes to start its
// next job, far shorter than a time-out.
constexpr std::chrono::nanoseconds linePace { 5000 };

// The region while an update is interrupted: the tool's image from its start, then erased flash.
Bytes imageThenErased(size_t imageBytes)
{
    Bytes region(regionLength, 0xFF);
    std::copy(deviceImage64K.data, deviceImage64K.data + imageBytes, region.begin());
    return region;
}

// Jobs of the small-file branch without a leftover lock: the identity kept, the backup read twice,
// the two compared and checked, the new backup put in place and the lock made only then.
constexpr size_t smallFileJobs = 27;
constexpr int backupReadJob = 2; // 0-based
constexpr int compareOfTheTwoReads = 5;
constexpr int checkOfTheBackup = 6;

// What the device holds in its region before the update.
enum class Region
{
    devicesOwn, // the device's data throughout
    erasedEnds  // a small settings record in erased flash: its first and last 4 KiB are erased
};

// When the answer to the held read request reaches the link.
enum class Late
{
    afterTheTimeOut,   // on the device's own time, once the link has given up on it
    withTheNextRequest // when the link asks again: as late as the link lets it be
};

struct LateAnswer
{
    const char* name;
    int block;          // the block of the backup read whose answer comes late; -1: none
    Late late;
    Region region;
    bool trailer;       // read blocks carry the checksum trailer
    bool updateStops;   // the two reads of the region differ: the update stops before it erases it
};

void PrintTo(const LateAnswer& row, std::ostream* os) { *os << row.name; }

// Read answers carry no address, and on a cable they leave one after the other: an answer that
// comes after the link's time-out, followed by the answer to the link's repeated request, puts
// every later block of that read one behind, and the last answer reaches the next read as its
// first block. Equal backups are then no proof: a region whose first and last blocks are erased
// reads the same shifted twice. The link asks again for the block that timed out, and starts the
// next read, only once the line has been quiet, so the late answer is dropped. An answer held
// until the link asks again is as late as can be: the backup read then is shifted, and the second
// read tells.
const LateAnswer lateAnswers[] = {
    { "NothingLate", -1, Late::afterTheTimeOut, Region::devicesOwn, true, false },
    { "FirstBlockAfterTheTimeOutErasedEnds", 0, Late::afterTheTimeOut, Region::erasedEnds, true, false },
    { "FirstBlockAfterTheTimeOutWithoutTrailer", 0, Late::afterTheTimeOut, Region::devicesOwn, false, false },
    { "SixthBlockAfterTheTimeOutErasedEnds", 5, Late::afterTheTimeOut, Region::erasedEnds, true, false },
    { "LastBlockAfterTheTimeOut", regionBlocks - 1, Late::afterTheTimeOut, Region::devicesOwn, true, false },
    { "FirstBlockWithTheNextRequestErasedEnds", 0, Late::withTheNextRequest, Region::erasedEnds, true, true },
    { "MiddleBlockWithTheNextRequestWithoutTrailer", regionBlocks / 2, Late::withTheNextRequest, Region::devicesOwn,
      false, true },
    // The answer to the repeated request is the last block's again, and comes after the read
    // ended: the next read's wait for quiet drops it.
    { "LastBlockWithTheNextRequest", regionBlocks - 1, Late::withTheNextRequest, Region::devicesOwn, true, false },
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
    if (row.region == Region::erasedEnds)
    {
        device->fillFlash(regionOffset, regionLength, 0xFF);
        device->setFlashBytes(regionOffset + 0x8000, pattern(0x100, 23));
        initialFlash = device->flashBytes(0, device->flashSize());
    }
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    // The backup's read requests are the first read requests after the click. The two reads of
    // the region go at the cable's pace; the rest of the update at once.
    device->setReplyPace(linePace);
    const auto watch = tool->before;
    tool->before = [this, watch](const CCustomMessage& message) {
        const auto* job = tool->jobQueue.getCurrentJob();
        if (message.code == MSG_JOB_FINISHED && job != nullptr && job->type == JOB_COMPARE_FILES)
            device->setReplyPace(std::chrono::nanoseconds(0));
        watch(message);
    };
    if (row.block >= 0)
        device->holdRepliesToNext(emulator::CMD_SET_ADDRESS, row.block);

    confirmUpdate();
    if (row.block >= 0)
    {
        ASSERT_TRUE(testsupport::pumpUntil([&] { return log().contains("Time out, retry...1"); })) << log();
        if (row.late == Late::afterTheTimeOut)
            device->releaseHeldReplies(*backend.replyChannel(0));
    }
    ASSERT_TRUE(waitUntilIdle()) << status();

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
    else if (row.block >= 0)
    {
        // The backup read went on from the block that timed out: that block alone was asked for
        // twice.
        EXPECT_EQ(framesPerJob().at(backupReadJob), regionBlocks + 1);
    }
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), smallFileJobs);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

INSTANTIATE_TEST_SUITE_P(BackupRead, LateReadAnswer, ::testing::ValuesIn(lateAnswers), testsupport::ByName());

// ---- A line that is late now and then -----------------------------------------------------

// A line where one read answer in `every` comes after the link's time-out, all through the update
// (the backup, its second read, the read-back of the file and of the region). The device's own
// region must come back exactly, and the update must end: a read that starts again from its first
// block after every time-out never reaches the region's 32nd block on such a line.
struct SlowLineCase
{
    const char* name;
    int every;
    bool trailer;
    int packetDataBytes; // 0: each block in one packet
};

void PrintTo(const SlowLineCase& row, std::ostream* os) { *os << row.name; }

// Before every `every`-th read request it hands to the device, it makes the device hold that
// request's answer: the test lets it go once the link has given up on it.
class LateNowAndThen : public testmidi::Endpoint
{
public:
    LateNowAndThen(emulator::EmulatedProgrammer& d, int n) : device(d), every(n) {}

    void receiveFromHost(int output, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override
    {
        const bool readRequest = size == 12 && data[5] == emulator::CMD_SET_ADDRESS && data[10] == 0x01;
        if (readRequest && ++reads % every == 0)
        {
            device.holdRepliesToNext(emulator::CMD_SET_ADDRESS);
            ++lateAnswers;
        }
        device.receiveFromHost(output, data, size, replies);
    }

    std::atomic<int> lateAnswers { 0 };

private:
    emulator::EmulatedProgrammer& device;
    const int every;
    int reads = 0; // the backend hands over one message at a time
};

// The time-outs the link logged: "Time out, retry...1,2" counts two.
int timeOutsIn(const juce::String& log)
{
    const juce::String retry = "Time out, retry...";
    int count = 0;
    for (int at = log.indexOf(retry); at >= 0; at = log.indexOf(at + 1, retry))
        count += juce::StringArray::fromTokens(
                     log.substring(at + retry.length()).initialSectionContainingOnly("0123456789,"), ",", "")
                     .size();
    return count;
}

class SlowLine : public ToolWithDevice, public ::testing::WithParamInterface<SlowLineCase>
{
protected:
    emulator::EmulatedProgrammer::Config deviceConfig() const override
    {
        auto config = ToolWithDevice::deviceConfig();
        config.fullSpeed = GetParam().trailer;
        config.identifyFlagByte = GetParam().trailer;
        config.packetDataBytes = GetParam().packetDataBytes;
        return config;
    }

    // Unwired by the fixture's TearDown, before it goes.
    std::unique_ptr<LateNowAndThen> line;
};

TEST_P(SlowLine, TheUpdateCompletesAndTheRegionIsWrittenBackExactly)
{
    const auto& row = GetParam();
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    device->setReplyPace(linePace);
    line = std::make_unique<LateNowAndThen>(*device, row.every);
    backend.wire(0, line.get(), 0);
    const auto channel = backend.replyChannel(0);

    confirmUpdate();
    // Each late answer leaves once the link has timed out on it: while it waits for quiet.
    int released = 0;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            if (device->holdsReplies() && timeOutsIn(log()) > released)
            {
                device->releaseHeldReplies(*channel);
                ++released;
            }
            return ! tool->updateInProgress && tool->jobQueue.getCurrentJob() == nullptr;
        },
        180000))
        << status();

    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_EQ(tool->jobQueue.getJobs().size(), smallFileJobs);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    // The reads asked for 160 blocks and more: the line was late all through, and every late
    // answer cost one time-out, of the block it belonged to.
    EXPECT_GE(line->lateAnswers.load(), 160 / row.every);
    EXPECT_EQ(released, line->lateAnswers.load());
    EXPECT_EQ(timeOutsIn(log()), released) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SlowLine,
    ::testing::Values(SlowLineCase { "EveryTwentiethAnswerLate", 20, true, 0 },
                      SlowLineCase { "EveryThirtySecondAnswerLateInPacketsWithoutTrailer", 32, false, 1024 }),
    testsupport::ByName());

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
    EXPECT_EQ(tool->jobQueue.getJobs().size(), 23u);
    EXPECT_EQ(region(), devicesOwn);
    EXPECT_TRUE(flashAsAfterCleanUpdate(small));
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
}

// A large update deletes a leftover lock once the device is checked as the lock's, before it
// erases anything; one it cannot delete fails the update as in the small-file branch, and stays.
TEST_F(RegionGuard, ALeftoverLockThatCannotBeDeletedFailsTheLargeUpdate)
{
    // The region as an interrupted update leaves it without its backup: the tool's image.
    device->setFlashBytes(regionOffset, imageThenErased(deviceImage64K.size));
    initialFlash = device->flashBytes(0, device->flashSize());
    startConnected();
    const auto lock = workFile(workfiles::lockFile);
    lock.replaceWithText("QVD backup lock!");
    const auto held = testsupport::keepFromDeletion(lock);
    if (held == nullptr)
        GTEST_SKIP() << "the file system here cannot keep a file from being deleted";

    const auto file = firmwareFile(0x80000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    juce::String named;
    ok.beforeAnswer = [&named](juce::Component& window) { named = dialogText(window); };
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Can't delete lock file!") << log();
    EXPECT_EQ(failedJob + 1, 5);
    EXPECT_EQ(failureReason, JOB_FAIL_DELETE_LOCK);
    EXPECT_TRUE(lock.existsAsFile());
    // After the status, a dialog names the lock and the system's reason (held past the retries
    // on Windows, append-only here).
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
    EXPECT_TRUE(named.contains("The lock file cannot be deleted:\n" + lock.getFullPathName() + "\n")) << named;
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1) << "nothing was erased";
}

// ---- A repair without the interrupted update's lock --------------------------------------------

// In the middle of an update the region holds the tool's own device image, then erased flash. An
// update interrupted there leaves its lock and its backup in the work directory of the account
// that ran it; a repair from anywhere else (another computer or account, a temporary directory
// that a cleaner emptied) finds no lock, and must not back up the tool's image as the device's
// data. A region erased throughout cannot be told from a device whose region is empty.
struct RegionFound
{
    const char* name;
    std::function<Bytes()> region;
    bool updateStops;
};

void PrintTo(const RegionFound& row, std::ostream* os) { *os << row.name; }

class RegionWithoutItsLock : public RegionGuard, public ::testing::WithParamInterface<RegionFound>
{
};

TEST_P(RegionWithoutItsLock, TheToolsOwnImageStopsTheUpdateBeforeAnythingIsErased)
{
    const auto& row = GetParam();
    device->setFlashBytes(regionOffset, row.region());
    initialFlash = device->flashBytes(0, device->flashSize());
    startConnected();
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    juce::String said;
    ok.beforeAnswer = [&](juce::Component& window) {
        said = dialogText(window);
        testsupport::saveScreenshot(window, juce::String("region-of-an-interrupted-update-") + row.name + ".png");
    };
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();

    if (! row.updateStops)
    {
        EXPECT_EQ(status(), "Update completed successfully.") << log();
        EXPECT_TRUE(flashAsAfterCleanUpdate(file));
        EXPECT_FALSE(ok.wasGiven());
        return;
    }
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
    EXPECT_EQ(status(), "The device's own data is not in this work directory.") << log();
    EXPECT_EQ(failedJob + 1, checkOfTheBackup);
    EXPECT_EQ(failureReason, JOB_FAIL_REGION_INTERRUPTED);
    EXPECT_TRUE(said.contains("not in this account's work directory")) << said;
    EXPECT_TRUE(said.contains("\"qvd_update.lock\"") && said.contains("\"qvd_backup.tmp\"")) << said;
    EXPECT_TRUE(said.contains("Nothing was erased.")) << said;
    // Nothing on the device changed, and no lock trusts the tool's image as a backup.
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    EXPECT_TRUE(controlsOn());
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RegionWithoutItsLock,
    ::testing::Values(RegionFound { "TheWholeImage", [] { return imageThenErased(deviceImage64K.size); }, true },
                      RegionFound { "HalfTheImage", [] { return imageThenErased(0x8000); }, true },
                      RegionFound { "ItsFirstBlock", [] { return imageThenErased(0x1000); }, true },
                      RegionFound { "ErasedThroughout", [] { return Bytes(regionLength, 0xFF); }, false },
                      RegionFound { "ItsFirstBlockThenData",
                                    [] {
                                        auto region = imageThenErased(0x1000);
                                        const auto data = pattern(regionLength - 0x1000, 31);
                                        std::copy(data.begin(), data.end(), region.begin() + 0x1000);
                                        return region;
                                    },
                                    false }),
    testsupport::ByName());

// The issue as a user meets it: an update interrupted after the region was rewritten, then the
// repair under another account (its own work directory), which must stop before it erases
// anything; back in the first account, the repair writes the device's own data back.
TEST_F(RegionGuard, ARepairUnderAnotherAccountStopsAndTheOneWhereTheUpdateWasInterruptedWritesTheDataBack)
{
    const auto devicesOwn = region();
    const auto file = firmwareFile(0x40000);
    startConnected();
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    // The second erase of the sequence is the first one of the file: the region holds the tool's
    // image by then.
    device->failNext(emulator::EmulatedProgrammer::Operation::Erase, 1, 2);
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    ASSERT_EQ(status(), "Update failed.") << log();
    ASSERT_TRUE(workFile(workfiles::lockFile).existsAsFile());
    const auto interrupted = region();
    ASSERT_NE(interrupted, devicesOwn);
    destroyTool();

    {
        const testsupport::ScopedTempDirectory otherAccount;
        startConnected();
        ASSERT_FALSE(chooseFile(file)) << rejectionText;
        testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
        confirmUpdate();
        ASSERT_TRUE(waitUntilIdle()) << status();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
        EXPECT_EQ(status(), "The device's own data is not in this work directory.") << log();
        EXPECT_EQ(region(), interrupted);
        EXPECT_FALSE(workFile(workfiles::lockFile).exists());
        destroyTool();
    }

    platform::setWorkDirectoryOverride(temp.getDirectory().getFullPathName());
    startConnected();
    ASSERT_TRUE(runUpdate(file)) << status() << "\n" << log();
    EXPECT_EQ(region(), devicesOwn);
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
}
