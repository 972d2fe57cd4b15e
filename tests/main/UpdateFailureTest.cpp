// An UPDATE that fails, one row per kind of failure: the status line says why, the window may
// close again (the update flag is down), the controls are back with one failure tone, the bar is
// hidden, and what the interrupted update needs for its repair (the lock and the backup) is left
// where it was made. The UPDATE clicked again then completes.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"

using namespace tooltest;

namespace
{
struct FailureCase
{
    const char* name;
    size_t fileSize;
    // Arms the fault on the connected device before the click (or prepares the directory).
    std::function<void(emulator::EmulatedProgrammer&, const juce::File& workDirectory)> arm;
    int failingJob; // 1-based; 0: before the first job started
    int reason;
    const char* statusText;
    bool lockLeft;
    bool backupLeft;
    bool retryCompletes;
    // A file that failed a job is named after the status, in a dialog: what could not be done,
    // then the file (of the work directory) and the system's reason.
    const char* namedFile = nullptr;
    const char* what = nullptr;
    const char* systemsReason = nullptr;
};

void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

// Program blocks before the file's first programming (job 17 of the small-file branch): 16 of the
// device program (job 11) and one of the zero image (job 15). Jobs 17 and 19 program 32 blocks
// each, then job 21 writes the backup back.
constexpr int programBlocksBeforeTheFile = 17;
constexpr int programBlocksBeforeTheWriteBack = programBlocksBeforeTheFile + 64;

const FailureCase failureCases[] = {
    { "DeviceSilentInTheRegionErase", 0x40000,
      [](emulator::EmulatedProgrammer& device, const juce::File&) { device.silenceFromNext(emulator::CMD_ERASE_SECTOR); }, 10,
      JOB_FAIL_NO_ANSWER, "Device disconnected. Quit this tool and try again.", true, true, true },
    { "DeviceStatus2InTheFileErase", 0x40000,
      [](emulator::EmulatedProgrammer& device, const juce::File&) {
          // The second erase of the sequence is job 16's.
          device.failNext(emulator::EmulatedProgrammer::Operation::Erase, 1, 2);
      },
      16, JOB_FAIL_NONE, "Update failed.", true, true, true },
    { "TrailerCorruptOnEveryRetry", 0x80000,
      [](emulator::EmulatedProgrammer& device, const juce::File&) {
          // The read-back (job 17) is the large-file branch's first read.
          device.corruptTrailer(emulator::EmulatedProgrammer::kAlways);
      },
      17, JOB_FAIL_COMPARE, "The data read from flash is not correct.", false, false, true },
    { "BlockAcknowledgedButNotProgrammed", 0x40000,
      [](emulator::EmulatedProgrammer& device, const juce::File&) {
          device.failNext(emulator::EmulatedProgrammer::Operation::ProgramBlock, programBlocksBeforeTheFile + 5, 0);
      },
      23, JOB_FAIL_COMPARE, "The data read from flash is not correct.", true, true, true },
    // The region's write-back did not take: the lock stays, so that the next UPDATE writes the
    // same backup back instead of saving the damaged region as a new one.
    { "WriteBackBlockAcknowledgedButNotProgrammed", 0x40000,
      [](emulator::EmulatedProgrammer& device, const juce::File&) {
          device.failNext(emulator::EmulatedProgrammer::Operation::ProgramBlock, programBlocksBeforeTheWriteBack + 5, 0);
      },
      26, JOB_FAIL_COMPARE, "The data read from flash is not correct.", true, true, true },
    { "WorkPathsTooLong", 0x40000,
      [](emulator::EmulatedProgrammer&, const juce::File& directory) {
          // The converted file was made already; the paths built at the click no longer fit.
          platform::setWorkDirectoryOverride(
              directory.getChildFile(juce::String::repeatedString("x", 250)).getFullPathName());
      },
      0, JOB_FAIL_NONE, "Update failed.", false, false, true },
    { "LockFileCannotBeCreated", 0x40000,
      [](emulator::EmulatedProgrammer&, const juce::File& directory) {
          // A directory of that name counts as no lock, and no lock file can be made there.
          directory.getChildFile("qvd_update.lock").createDirectory();
      },
      8, JOB_FAIL_CREATE_LOCK, "Can't create lock file!", true, true, false, "qvd_update.lock",
      "The lock file cannot be created:", "It is a folder." },
};
}

class UpdateFailure : public ToolWithDevice, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(UpdateFailure, EndsWithItsTextAndLeavesTheRepairPossible)
{
    const auto& row = GetParam();
    startConnected();
    tool->tbBeep->setToggleState(true, juce::dontSendNotification);
    const auto file = firmwareFile(row.fileSize);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    row.arm(*device, temp.getDirectory());
    takeTones();

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    juce::String named;
    ok.beforeAnswer = [&named](juce::Component& window) { named = dialogText(window); };
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), row.statusText) << log();
    if (row.namedFile != nullptr)
    {
        ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }));
        EXPECT_TRUE(named.contains(juce::String(row.what) + "\n" + temp.getFile(row.namedFile).getFullPathName() + "\n"
                                   + row.systemsReason + "\n"))
            << named;
    }
    else
    {
        EXPECT_TRUE(testsupport::deliverPosted());
        EXPECT_FALSE(ok.wasGiven()) << named;
    }
    testsupport::saveScreenshot(*tool, juce::String("update-failed-") + row.name + ".png");
    EXPECT_EQ(failedJob + 1, row.failingJob);
    EXPECT_EQ(failureReason, row.reason);
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_FALSE(tool->progressBar->isVisible());
    EXPECT_TRUE(controlsOn());
    EXPECT_TRUE(tool->ibExecute->isEnabled());
    EXPECT_EQ(takeTones(), (std::vector<Tone> { { 1000, 150 }, { 1000, 150 } }));
    platform::setWorkDirectoryOverride(temp.getDirectory().getFullPathName());
    EXPECT_EQ(workFile(workfiles::lockFile).exists(), row.lockLeft);
    EXPECT_EQ(workFile(workfiles::backupFile).existsAsFile(), row.backupLeft);
    const auto backup = testsupport::readFileBytes(workFile(workfiles::backupFile));

    if (! row.retryCompletes)
        return;
    // Execute again, with the file still converted: the device is repaired.
    device->clearFaults();
    ASSERT_TRUE(tool->ibExecute->isEnabled());
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    if (row.lockLeft)
    {
        // The backup of the interrupted update was used, not read again: the region was read
        // only to check that the device is the lock's.
        EXPECT_EQ(tool->jobQueue.getJobs().size(), 23u);
        EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::backupFile)), backup);
    }
}

INSTANTIATE_TEST_SUITE_P(OneReasonEach, UpdateFailure, ::testing::ValuesIn(failureCases),
                         testsupport::ByName());

// A device that keeps sending once a read timed out: the link asks nothing until the line is
// quiet, and the line never is. The update stops before anything is erased, and the status says
// what the device does instead of taking it for gone.
class DeviceNeverQuiet : public ToolWithDevice
{
};

TEST_F(DeviceNeverQuiet, TheUpdateStopsBeforeAnyEraseAndTheStatusSaysSo)
{
    startConnected();
    tool->tbBeep->setToggleState(true, juce::dontSendNotification);
    const auto file = firmwareFile(0x40000);
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    takeTones();

    // The backup's first read request goes unanswered; once the link has timed out on it, the
    // device sends without pause (packets too short to carry data).
    device->silenceFromNext(emulator::CMD_SET_ADDRESS);
    const auto babble = emulator::device::readPacket(true, nullptr, 0);
    confirmUpdate(); // the log starts afresh
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            if (log().contains("Time out, retry...1"))
                backend.injectIntoInput(0, babble);
            return ! tool->updateInProgress && tool->jobQueue.getCurrentJob() == nullptr;
        },
        60000))
        << status();

    EXPECT_EQ(status(), "The device does not stop sending. Reconnect it and try again.") << log();
    testsupport::saveScreenshot(*tool, "update-failed-DeviceNeverQuiet.png");
    EXPECT_TRUE(log().endsWith("The device does not stop sending.\n")) << log();
    EXPECT_EQ(failedJob + 1, 3); // the backup's read
    EXPECT_EQ(failureReason, JOB_FAIL_KEEPS_SENDING);
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
    EXPECT_FALSE(workFile(workfiles::lockFile).exists());
    EXPECT_FALSE(tool->progressBar->isVisible());
    EXPECT_TRUE(controlsOn());
    EXPECT_TRUE(tool->ibExecute->isEnabled());
    EXPECT_EQ(takeTones(), (std::vector<Tone> { { 1000, 150 }, { 1000, 150 } }));

    // Quiet again, the UPDATE clicked again completes.
    ASSERT_TRUE(backend.waitUntilIdle());
    device->clearFaults();
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
}
