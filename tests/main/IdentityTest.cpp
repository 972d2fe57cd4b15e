// The device's identity bytes: both blocks read from the flash after the detection, an "error"
// record in any letter case, and a file chosen before the blocks arrive.
#include "main/ToolFixture.h"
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

TEST_F(Identity, AFileChosenBeforeTheBlocksArriveIsComparedWithZeros)
{
    holdIdentityReads();
    startTool();
    ASSERT_TRUE(waitForHeldRead());

    // The blocks are still the zeros of a fresh start.
    EXPECT_TRUE(chooseFile(firmwareFile(0x40000))) << "the device's own identity passed against zeros";
    EXPECT_FALSE(romAccepted);
    EXPECT_FALSE(chooseFile(firmwareFile(0x40000, Bytes(12, 0x00)))) << rejectionText;
    EXPECT_TRUE(romAccepted);
    // Accepted, but an UPDATE cannot start in the middle of the reads.
    EXPECT_FALSE(tool->ibExecute->isEnabled());

    releaseIdentityReads();
    ASSERT_TRUE(waitForStatus("Device connected.", 30000)) << status() << "\n" << log();
    ASSERT_TRUE(testsupport::pumpUntil([] { return idReadState == 0; }));
    EXPECT_EQ(blockA(), identityA());
    // The verdict on the file stays until the next file is chosen, and the reads' end gives
    // "Execute" to it.
    EXPECT_TRUE(romAccepted);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
}

TEST_F(Identity, AFileChosenWhileTheBlocksAreReadAgainIsComparedWithTheOldOnes)
{
    startConnected();
    holdIdentityReads();
    // The reconnect button is hidden, and the identity reads' start switched it off: its handler.
    tool->buttonClicked(tool->dbConnectStatus.get());
    ASSERT_TRUE(waitForHeldRead()) << status() << "\n" << log();

    EXPECT_FALSE(chooseFile(firmwareFile(0x40000))) << rejectionText;
    EXPECT_TRUE(chooseFile(firmwareFile(0x40000, Bytes(12, 0x00))));
    releaseIdentityReads();
    ASSERT_TRUE(testsupport::pumpUntil([] { return idReadState == 0; }, 30000)) << log();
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
