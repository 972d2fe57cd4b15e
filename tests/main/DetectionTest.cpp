// From start-up to a detected flash: one driver and one flash test per catalogue entry until a
// flash answers, then the identity reads; or the reasons why not (no flash answers, the device
// goes silent during a driver download, no device at all).
#include "emulator/DeviceProtocol.h"
#include "main/ToolFixture.h"

using namespace tooltest;

namespace
{
const Tone failureTone { 1000, 150 };

// The commands the device received after the scan's pings, in order.
std::vector<uint8_t> commandsAfterScan(const emulator::EmulatedProgrammer& device)
{
    std::vector<uint8_t> commands;
    for (const auto& frame : device.received())
        if (frame.size() > 5 && frame[5] != emulator::CMD_IDENTIFY)
            commands.push_back(frame[5]);
    return commands;
}

// The driver images the device received, in order.
std::vector<Bytes> driversReceived(const emulator::EmulatedProgrammer& device)
{
    std::vector<Bytes> drivers;
    bool loading = false;
    for (const auto& frame : device.received())
    {
        if (frame.size() <= 5)
            continue;
        if (frame[5] == emulator::CMD_LOAD_DRIVER)
            loading = true;
        else if (frame[5] == emulator::CMD_DATA && loading)
        {
            Bytes block;
            if (emulator::unpack7(frame.data() + emulator::kHeaderSize, emulator::kPackedBlockSize, block))
                drivers.push_back(block);
            loading = false;
        }
        else
            loading = false;
    }
    return drivers;
}

Bytes catalogueImage(int index)
{
    const DriverCatalogue catalogue;
    const auto& entry = catalogue.getReference(index);
    return Bytes(entry.image, entry.image + entry.size);
}

class DetectionOf : public ToolWithDevice
{
protected:
    emulator::EmulatedProgrammer::Config deviceConfig() const override
    {
        auto config = ToolWithDevice::deviceConfig();
        config.flashModel = flashModel;
        config.flashSize = 64u * 1024 * 1024;
        return config;
    }

    std::string flashModel = DriverCatalogue().getReference(2).flashName;
};

class NoFlashAnswers : public DetectionOf
{
protected:
    void SetUp() override
    {
        flashModel = "MX29LV640";
        DetectionOf::SetUp();
    }
};

class NoDeviceAttached : public ToolWithDevice
{
protected:
    bool deviceAttached() const override { return false; }
};
}

TEST_F(DetectionOf, OnlyTheThirdFlashAnswers)
{
    startConnected();

    using namespace emulator;
    const std::vector<uint8_t> detection = { CMD_LOAD_DRIVER, CMD_DATA, CMD_TEST_FLASH, CMD_LOAD_DRIVER, CMD_DATA,
                                             CMD_TEST_FLASH,  CMD_LOAD_DRIVER, CMD_DATA, CMD_TEST_FLASH };
    const auto commands = commandsAfterScan(*device);
    ASSERT_GE(commands.size(), detection.size());
    EXPECT_EQ(std::vector<uint8_t>(commands.begin(), commands.begin() + (long) detection.size()), detection);
    // Then only the identity reads: entries 4 and 5 are never tried.
    for (size_t i = detection.size(); i < commands.size(); ++i)
        EXPECT_EQ(commands[i], CMD_SET_ADDRESS) << "command " << i;
    EXPECT_EQ(device->countReceived(CMD_SET_ADDRESS), 2);
    EXPECT_EQ(driversReceived(*device), (std::vector<Bytes> { catalogueImage(0), catalogueImage(1), catalogueImage(2) }));

    const DriverCatalogue catalogue;
    EXPECT_EQ(tool->workDriverImage, catalogue.getReference(2).image);
    EXPECT_EQ(tool->workDriverSize, catalogue.getReference(2).size);
    EXPECT_FALSE(tool->detectingFlash);
    EXPECT_TRUE(log().contains("Select MCU: QVD828, flash: " + juce::String(flashModel) + "\n")) << log();
    // The blue of that line is not reset by what follows.
    EXPECT_EQ(tool->logEditor->findColour(juce::TextEditor::textColourId), juce::Colour(0xFF0000FF));
    EXPECT_EQ(Bytes(deviceIdBlockA, deviceIdBlockA + deviceIdLength), identityA());
    EXPECT_EQ(Bytes(deviceIdBlockB, deviceIdBlockB + deviceIdLength), identityB());
    EXPECT_TRUE(tool->ibFile->isEnabled());
}

TEST_F(NoFlashAnswers, EveryEntryIsTriedOnceAndTheControlsComeBack)
{
    startTool();
    tool->tbBeep->setToggleState(true, juce::dontSendNotification);
    const juce::String line = "Please select correct flash model.\n";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return log().contains(line); })) << log();
    testsupport::pumpFor(200);

    // The window says it, not only the hidden log, and ends with the failure tone.
    EXPECT_EQ(status(), "Flash not recognised. Quit this tool and try again.");
    const auto heard = takeTones();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(std::vector<Tone>(heard.end() - 2, heard.end()), (std::vector<Tone> { failureTone, failureTone }));

    EXPECT_EQ(device->countReceived(emulator::CMD_LOAD_DRIVER), 5);
    EXPECT_EQ(device->countReceived(emulator::CMD_TEST_FLASH), 5);
    EXPECT_EQ(log().indexOf(line), log().lastIndexOf(line));
    EXPECT_FALSE(tool->detectingFlash);
    EXPECT_TRUE(tool->jobQueue.getJobs().empty());
    EXPECT_EQ(tool->jobQueue.getCurrentJob(), nullptr);
    EXPECT_EQ(tool->workDriverImage, nullptr);
    EXPECT_TRUE(controlsOn());
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_EQ(device->countReceived(emulator::CMD_SET_ADDRESS), 0);
}

// The device goes silent at the last flash test: that says nothing of its flash, and the window
// says the device went away, as for a silent driver download.
TEST_F(NoFlashAnswers, ALastTestTheDeviceNeverAnswersSaysTheDeviceWentAway)
{
    device->silenceFromNext(emulator::CMD_TEST_FLASH, 4);
    startTool();
    ASSERT_TRUE(waitForStatus("Device disconnected. Quit this tool and try again.")) << status() << "\n" << log();
    testsupport::pumpFor(200);

    EXPECT_EQ(device->countReceived(emulator::CMD_TEST_FLASH), 5);
    EXPECT_FALSE(tool->detectingFlash);
    EXPECT_TRUE(tool->jobQueue.getJobs().empty());
    EXPECT_EQ(tool->workDriverImage, nullptr);
    EXPECT_TRUE(controlsOn());
}

TEST_F(DetectionOf, ADriverDownloadTheDeviceNeverAnswersEndsIt)
{
    device->silenceFromNext(emulator::CMD_DATA);
    startTool();
    ASSERT_TRUE(waitForStatus("Device disconnected. Quit this tool and try again.")) << status() << "\n" << log();
    testsupport::pumpFor(200);

    EXPECT_FALSE(tool->detectingFlash);
    EXPECT_EQ(device->countReceived(emulator::CMD_LOAD_DRIVER), 1);
    EXPECT_EQ(device->countReceived(emulator::CMD_TEST_FLASH), 0);
    EXPECT_TRUE(tool->jobQueue.getJobs().empty());
    EXPECT_EQ(tool->workDriverImage, nullptr);
}

// The device refuses a driver of the detection (its status 2, "Timer out when operating the
// flash"): no flash can be tested through it, and the detection ends there, saying so in the
// window with the failure tone, as the discovery's other ends do.
TEST_F(DetectionOf, ADriverDownloadTheDeviceRefusesEndsItSayingSo)
{
    for (const int refused : { 0, 2 })
    {
        SCOPED_TRACE(refused);
        replaceDevice();
        device->failNext(emulator::EmulatedProgrammer::Operation::DriverBlock, refused, 2);
        startTool();
        tool->tbBeep->setToggleState(true, juce::dontSendNotification);
        const juce::String text = "Flash detection failed. Quit this tool and try again.";
        ASSERT_TRUE(waitForStatus(text)) << status() << "\n" << log();
        testsupport::pumpFor(200);

        EXPECT_EQ(status(), text);
        EXPECT_TRUE(log().contains("Timer out when operating the flash.\n")) << log();
        const auto heard = takeTones();
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(std::vector<Tone>(heard.end() - 2, heard.end()), (std::vector<Tone> { failureTone, failureTone }));
        EXPECT_FALSE(tool->detectingFlash);
        EXPECT_EQ(device->countReceived(emulator::CMD_LOAD_DRIVER), refused + 1) << "no candidate after the refused one";
        EXPECT_TRUE(tool->jobQueue.getJobs().empty());
        EXPECT_EQ(tool->workDriverImage, nullptr);
        EXPECT_TRUE(controlsOn()) << "the connect button can look again";
        destroyTool();
    }
}

TEST_F(NoDeviceAttached, AfterAHundredPassesTheDeviceIsNotFound)
{
    startTool();
    ASSERT_TRUE(waitForStatus("Device not found. Quit this tool and try again.")) << status();
    EXPECT_FALSE(tool->deviceConnected);
    EXPECT_TRUE(tool->dbConnectStatus->isEnabled());
    EXPECT_FALSE(tool->btnRead->isEnabled());
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_EQ(device->receivedCount(), 0);
}
