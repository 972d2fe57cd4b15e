// The device's identity bytes: both blocks read from the flash after the detection, an "error"
// record in any letter case, a file chosen before the blocks arrive, and a device swapped after
// a file was accepted for it.
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/Screenshots.h"
#include "update/FirmwareId.h"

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
    {
        testsupport::ModalAnswer no(testsupport::clickButton("NO"), "Confirmation");
        tool->buttonClicked(tool->ibExecute.get());
        ASSERT_TRUE(testsupport::deliverPosted());
        EXPECT_FALSE(no.wasGiven());
    }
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
