// The tool's main road against the emulated programmer: found, detected, identity read, a file
// chosen and confirmed, the device updated and verified.
#include "main/ToolFixture.h"
#include "support/FileChooserAnswer.h"
#include "support/ModalAnswer.h"
#include "support/RecordingListener.h"

using namespace tooltest;

namespace
{
class UpdateEndToEnd : public ToolWithDevice
{
protected:
    void chooseFile(const Bytes& picked)
    {
        const auto file = temp.writeFile("firmware.bin", picked);
        testsupport::ScopedFileChooserAnswer chooser(file);
        tool->ibFile->triggerClick();
        testsupport::deliverPosted();
    }

    void confirmUpdate()
    {
        testsupport::ModalAnswer yes(testsupport::clickButton("YES"), "Confirmation");
        tool->ibExecute->triggerClick();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return yes.wasGiven(); }));
    }
};
}

class UpdateOfSize : public UpdateEndToEnd, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(UpdateOfSize, TheFileIsProgrammedAndVerified)
{
    const size_t size = GetParam();
    startConnected();
    const Bytes region = device->flashBytes(0x40000, 0x20000);
    const auto picked = firmwareFile(size);
    chooseFile(picked);
    ASSERT_TRUE(tool->ibExecute->isEnabled()) << tool->lblRomCheckResult->getText();

    confirmUpdate();
    ASSERT_TRUE(waitForStatus("Update completed successfully.", 120000)) << status() << "\n" << log();
    EXPECT_EQ(device->compareFlash(0, converted(picked)), -1);
    if (size <= 0x40000)
    {
        EXPECT_EQ(device->compareFlash(0x40000, region), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, UpdateOfSize, ::testing::Values(size_t(0x40000), size_t(0x80000)));
