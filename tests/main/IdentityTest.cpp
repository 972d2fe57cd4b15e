// The device's identity bytes: both blocks read from the flash after the detection, an "error"
// record in any letter case, a file chosen before the blocks arrive, and a device swapped after
// a file was accepted for it.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"
#include "update/FirmwareId.h"

#include <chrono>

using namespace tooltest;

namespace
{
Bytes blockA() { return Bytes(deviceIdBlockA, deviceIdBlockA + deviceIdLength); }
Bytes blockB() { return Bytes(deviceIdBlockB, deviceIdBlockB + deviceIdLength); }

class Identity : public ToolWithDevice
{
};

class ErrorRecord : public ToolWithDevice, public ::testing::WithParamInterface<const char*>
{
};
}

TEST_F(Identity, BothBlocksAreReadFromTheFlash)
{
    startConnected();
    EXPECT_EQ(blockA(), identityA());
    EXPECT_EQ(blockB(), identityB());
    EXPECT_EQ(status(), "Device connected.");
    EXPECT_TRUE(log().contains("Check file version and flash version.\n"));
    // The two reads and nothing else went to the flash.
    EXPECT_EQ(device->countReceived(emulator::CMD_SET_ADDRESS), 2);
}

// A file chosen while the identity reads run is decided when they end, against the blocks of
// the device connected now, never against the zeros of a fresh start: a file whose identity
// bytes are zeros would be flashed over the device's own.
struct ChosenEarly
{
    const char* name;
    Bytes identity;
    bool accepted;
};

void PrintTo(const ChosenEarly& row, std::ostream* os) { *os << row.name; }

class ChosenDuringTheIdentityReads : public ToolWithDevice, public ::testing::WithParamInterface<ChosenEarly>
{
};

TEST_P(ChosenDuringTheIdentityReads, IsCheckedWhenTheyEnd)
{
    const auto& row = GetParam();
    holdIdentityReads();
    startTool();
    ASSERT_TRUE(waitForHeldRead());

    // Nothing is decided yet.
    EXPECT_FALSE(chooseFile(firmwareFile(0x40000, row.identity))) << rejectionText;
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    ok.beforeAnswer = [this](juce::Component& window) {
        rejectionText = dialogText(window);
        testsupport::saveScreenshot(window, "file-refused-when-the-identity-reads-end.png");
    };
    releaseIdentityReads();
    ASSERT_TRUE(testsupport::pumpUntil([&] {
        return idReadState == 0 && status() == "Device connected." && (row.accepted || ok.wasGiven());
    })) << status() << "\n" << log();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_EQ(blockA(), identityA());

    EXPECT_EQ(romAccepted, row.accepted);
    EXPECT_EQ(tool->ibExecute->isEnabled(), row.accepted);
    EXPECT_EQ(ok.wasGiven(), ! row.accepted);
    if (! row.accepted)
    {
        EXPECT_TRUE(rejectionText.contains("The selected file is not supported."));
    }
    EXPECT_EQ(tool->lblRomCheckResult->getText(), row.accepted ? "The ROM is correct." : "The ROM is err.");
}

INSTANTIATE_TEST_SUITE_P(Files, ChosenDuringTheIdentityReads,
                         ::testing::Values(ChosenEarly { "TheDevicesIdentity", identityA(), true },
                                           ChosenEarly { "ZerosForIdentity", Bytes(12, 0x00), false }),
                         testsupport::ByName());

// Another unit, of another identity, found again through the connect button after the file was
// accepted for the first: the file is decided again against the unit now connected, and nothing
// is flashed to it.
TEST_F(Identity, AFileAcceptedForADeviceSwappedSinceIsNotFlashed)
{
    startConnected();
    ASSERT_FALSE(chooseFile(firmwareFile(0x40000)));
    ASSERT_TRUE(tool->ibExecute->isEnabled());

    const Bytes otherIdentity = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC };
    replaceDevice();
    device->setFlashBytes((size_t) identityOffsetA, otherIdentity);
    const auto otherFlash = device->flashBytes(0, device->flashSize());

    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    // The reconnect button is hidden: its handler.
    tool->buttonClicked(tool->dbConnectStatus.get());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return idReadState == 0 && blockA() == otherIdentity; }, 30000))
        << status() << "\n" << log();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    // A click that reaches the handler all the same asks nothing and sends nothing.
    const int framesBefore = device->receivedCount();
    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_EQ(device->compareFlash(0, otherFlash), -1);
}

TEST_P(ErrorRecord, StopsTheReadsWithItsText)
{
    startConnected();
    idReadState = 1;
    const auto jobsBefore = tool->jobQueue.getJobs().size();
    auto record = std::make_unique<FirmwareIdRecord>();
    const juce::String text(GetParam());
    for (int i = 0; i < text.length(); ++i)
        record->text[i] = (char16_t) text[i];
    tool->postMessage(new CCustomMessage(MSG_FIRMWARE_ID_READ, 0, 0, 0, record.release()));
    ASSERT_TRUE(testsupport::deliverPosted());

    EXPECT_EQ(status(), "Someting error when getting version from device.");
    EXPECT_TRUE(log().endsWith("Someting error when getting version from device.\n"));
    // No identity record is expected any more.
    EXPECT_EQ(idReadState, 0);
    EXPECT_EQ(blockA(), identityA());
    EXPECT_EQ(tool->jobQueue.getJobs().size(), jobsBefore);
}

INSTANTIATE_TEST_SUITE_P(AnyCase, ErrorRecord, ::testing::Values("error", "ERROR", "Error"));

// ---- The first identity read answered late -------------------------------------------------

// The first read after the detection is the likeliest to be answered after the link's time-out.
// On a cable the answer to the link's repeated request then comes after the late one, and would
// reach the read of the second block as its own: the second block would hold the first's bytes,
// and a correct file that reaches it would be refused.
TEST_F(Identity, AFirstBlockAnsweredAfterTheTimeOutIsNotTakenForTheSecond)
{
    device->setReplyPace(std::chrono::nanoseconds(10000));
    device->holdRepliesToNext(emulator::CMD_SET_ADDRESS);
    startTool();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return log().contains("Time out, retry...1"); })) << log();
    device->releaseHeldReplies(*backend.replyChannel(0));
    ASSERT_TRUE(waitForStatus("Device connected.")) << status() << "\n" << log();
    ASSERT_TRUE(testsupport::pumpUntil([] { return idReadState == 0; }));

    EXPECT_EQ(blockA(), identityA());
    EXPECT_EQ(blockB(), identityB());
    EXPECT_FALSE(chooseFile(firmwareFile(0xA00000))) << rejectionText;
    EXPECT_TRUE(romAccepted);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
}

// ---- An identity that an interrupted update erased -----------------------------------------

// An update erases the sector that holds an identity block before it programs it again: cut in
// between, the device's block reads erased, and an erased block is not compared. The identity
// the update began with is kept beside the lock until the update completed, so that the device
// then refuses another model's file (which would lock its own firmware out for good) and takes
// its own, whose update completes and drops the record.
struct ErasedByTheUpdate
{
    const char* name;
    size_t fileSize;
    int erasedOffset; // the device loses its power once the erase from this flash offset ended
    Bytes otherA;    // another model's identity, in the block the cut leaves erased
    Bytes otherB;
};

void PrintTo(const ErasedByTheUpdate& row, std::ostream* os) { *os << row.name; }

class IdentityKept : public ToolWithDevice, public ::testing::WithParamInterface<ErasedByTheUpdate>
{
};

const Bytes anotherModel = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC };

TEST_P(IdentityKept, AnotherModelsFileIsRefusedAndTheDevicesOwnRepairsIt)
{
    const auto& row = GetParam();
    const auto file = firmwareFile(row.fileSize);
    startConnected();
    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    const auto watch = tool->before;
    tool->before = [this, watch, &row](const CCustomMessage& message) {
        const auto* job = tool->jobQueue.getCurrentJob();
        if (message.code == MSG_JOB_FINISHED && message.param1 == 0 && job != nullptr
            && job->type == JOB_ERASE_FOR_FILE && job->flashOffset == row.erasedOffset)
            device->powerCut();
        watch(message);
    };
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    ASSERT_EQ(status(), "Device disconnected. Quit this tool and try again.") << log();

    // What the update began with is on the disk, with the branch it took; the device's block is
    // erased.
    Bytes kept = identityA();
    const auto keptB = identityB();
    kept.insert(kept.end(), keptB.begin(), keptB.end());
    kept.push_back((uint8_t) (row.fileSize <= 0x40000 ? workfiles::RecordedBranch::smallFile
                                                      : workfiles::RecordedBranch::largeFile));
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::identityFile)), kept);
    destroyTool();
    device->powerOn();
    startConnected();
    EXPECT_TRUE(blockA() == Bytes(deviceIdLength, 0xFF) || blockB() == Bytes(deviceIdLength, 0xFF));

    EXPECT_TRUE(chooseFile(firmwareFile(row.fileSize, row.otherA, row.otherB, 3)));
    EXPECT_TRUE(rejectionText.contains("The selected file is not supported.")) << rejectionText;
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    ASSERT_FALSE(chooseFile(file)) << rejectionText;
    EXPECT_TRUE(log().contains("compared with those kept when the interrupted update began")) << log();
    confirmUpdate();
    ASSERT_TRUE(waitUntilIdle()) << status();
    EXPECT_EQ(status(), "Update completed successfully.") << log();
    EXPECT_TRUE(flashAsAfterCleanUpdate(file));
    EXPECT_FALSE(workFile(workfiles::identityFile).exists());
}

// The first 128 KiB hold the first block; the erase from 0x60000 of a large file reaches the
// second one at 0x9E0000 when the file does.
INSTANTIATE_TEST_SUITE_P(
    Cuts, IdentityKept,
    ::testing::Values(ErasedByTheUpdate { "SmallFileFirstBlock", 0x40000, 0, anotherModel, identityB() },
                      ErasedByTheUpdate { "LargeFileSecondBlock", 0xA40000, 0x60000, identityA(), anotherModel },
                      ErasedByTheUpdate { "LargeFileFirstBlock", 0x80000, 0, anotherModel, identityB() }),
    testsupport::ByName());
