// What the window shows when more than one answer comes to the discovery's pings: two programmers
// on two port pairs, one programmer heard on two outputs (a thru box, an interface's routing), two
// programmers whose replies a merge box brings to one input. The scan's passes are stepped by hand,
// each after every reply has arrived, so that what a pass hears does not depend on the machine's
// speed; the flash detection and the identity reads then run on the link's own timers.
#include "emulator/DeviceProtocol.h"
#include "emulator/ScanByHand.h"
#include "main/ToolFixture.h"

#include <algorithm>
#include <functional>

using namespace tooltest;

namespace
{
const Tone failureTone { 1000, 150 };
const juce::String severalDevices = "Multiple devices found. Quit this tool and try again.";

class SeveralAnswers : public ToolWithDevice
{
protected:
    emulator::EmulatedProgrammer::Config deviceConfig() const override
    {
        auto config = ToolWithDevice::deviceConfig();
        config.fullSpeed = firstIsFullSpeed;
        return config;
    }

    void SetUp() override
    {
        ToolWithDevice::SetUp();
        backend.addInput("Second Programmer In");
        backend.addOutput("Second Programmer Out");
        second = std::make_unique<emulator::EmulatedProgrammer>(tooltest::deviceConfig());
        fillAsDelivered(*second);
        // Only the test's own ticks end a scan pass; the operations keep their quick periods.
        auto periods = fastPeriods();
        periods.scanMs = 3600 * 1000;
        Communication::setDefaultTimerPeriods(periods);
    }

    void TearDown() override
    {
        ToolWithDevice::TearDown();
        backend.wire(1, nullptr, 0);
    }

    // Starts the tool, records the status line after every message it handles, and runs the
    // scan's passes; afterListening, if given, once the first pass that listens has heard every
    // reply.
    void startAndScan(const std::function<void()>& afterListening = {})
    {
        startTool();
        tool->tbBeep->setToggleState(true, juce::dontSendNotification);
        auto watch = tool->after;
        tool->after = [this, watch](const CCustomMessage& message) {
            watch(message);
            statuses.add(status());
        };
        if (! afterListening)
        {
            scan();
            return;
        }
        auto& link = tool->jobQueue.communication;
        for (int tick = 0; tick < 4 && link.scanning; ++tick)
        {
            ASSERT_TRUE(backend.waitUntilIdle());
            link.timerCallback();
            if (tick == 0)
            {
                ASSERT_TRUE(backend.waitUntilIdle());
                afterListening();
            }
        }
    }

    void scan() { testmidi::finishScanByHand(tool->jobQueue.communication, backend); }

    bool everShown(const juce::String& text) const { return statuses.contains(text); }

    bool firstIsFullSpeed = true;
    std::unique_ptr<emulator::EmulatedProgrammer> second;
    juce::StringArray statuses;
};

// Connecting either unit could write one unit's data (its backup among them) into the other.
TEST_F(SeveralAnswers, TwoProgrammersOnTwoPairsConnectNeitherUntilAScanFindsOne)
{
    backend.wire(1, second.get(), 1);
    startAndScan();
    ASSERT_TRUE(waitForStatus(severalDevices)) << status();
    testsupport::pumpFor(300);

    EXPECT_EQ(status(), severalDevices) << "the warning stays";
    EXPECT_FALSE(everShown("Device connected."));
    EXPECT_EQ(takeTones(), (std::vector<Tone> { failureTone, failureTone }));
    EXPECT_FALSE(tool->deviceConnected);
    EXPECT_EQ(tool->jobQueue.communication.chosenOutput, nullptr);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    for (const auto* unit : { device.get(), second.get() })
        EXPECT_EQ(unit->countReceived(emulator::CMD_LOAD_DRIVER), 0) << "a unit was connected";
    EXPECT_TRUE(tool->dbConnectStatus->isEnabled()) << "the scan is over; the connect button can look again";

    // No file can be taken for either unit, and nothing can be executed.
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    testsupport::saveScreenshot(*tool, "several-programmers-answer.png");

    // One unit unplugged, the connect button finds the other alone.
    backend.wire(1, nullptr, 1);
    tool->dbConnectStatus->triggerClick();
    ASSERT_TRUE(testsupport::deliverPosted());
    scan();
    ASSERT_TRUE(waitForStatus("Device connected.")) << status() << "\n" << log();
    EXPECT_FALSE(chooseFile(firmwareFile(0x40000))) << rejectionText;
    EXPECT_TRUE(tool->ibExecute->isEnabled());
}

// The second unit answers the pass that only listens, and then no more: another program holds its
// input from then on. It is there all the same, and neither unit is connected: the one that is
// could otherwise be given what belongs to the other (the backup of an update interrupted there).
TEST_F(SeveralAnswers, ASecondProgrammerHeardBeforeThePassThatChoosesConnectsNeither)
{
    backend.wire(1, second.get(), 1);
    startAndScan([this] { backend.setInputOpenFails(1, true); });
    ASSERT_TRUE(waitForStatus(severalDevices)) << status();
    testsupport::pumpFor(300);

    EXPECT_EQ(status(), severalDevices) << "the warning stays";
    EXPECT_FALSE(everShown("Device connected."));
    EXPECT_FALSE(tool->deviceConnected);
    EXPECT_EQ(backend.getOpenOutputCount(), 0);
    EXPECT_EQ(backend.getOpenInputCount(), 0);
    for (const auto* unit : { device.get(), second.get() })
        EXPECT_EQ(unit->countReceived(emulator::CMD_LOAD_DRIVER), 0) << "a unit was connected";
    EXPECT_FALSE(tool->ibFile->isEnabled());
    EXPECT_TRUE(tool->dbConnectStatus->isEnabled()) << "the scan is over; the connect button can look again";
}

// The programmer answers each output it hears, on its one input: it is one device.
TEST_F(SeveralAnswers, OneProgrammerHeardOnTwoOutputsIsConnected)
{
    backend.wire(1, device.get(), 0);
    startAndScan();
    ASSERT_TRUE(waitForStatus("Device connected.")) << status() << "\n" << log();
    EXPECT_FALSE(everShown(severalDevices));
    const auto heard = takeTones();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), failureTone), 0);
    EXPECT_EQ(device->countReceived(emulator::CMD_IDENTIFY), 6) << "two outputs pinged in each of three passes";
}

// The unit the link talks to is a high-speed one; the other's full-speed answer came later on the
// same input. Read blocks then come without the checksum trailer, and the identity reads must
// expect them so.
TEST_F(SeveralAnswers, TheChosenUnitsOwnSpeedIsTheLinks)
{
    firstIsFullSpeed = false;
    replaceDevice();
    backend.wire(1, second.get(), 0);
    startAndScan();
    ASSERT_TRUE(waitForStatus("Device connected.")) << status() << "\n" << log();
    EXPECT_FALSE(tool->jobQueue.communication.fullSpeedMode);
    EXPECT_FALSE(everShown(severalDevices));
    EXPECT_EQ(Bytes(deviceIdBlockA, deviceIdBlockA + deviceIdLength), identityA());
    EXPECT_EQ(Bytes(deviceIdBlockB, deviceIdBlockB + deviceIdLength), identityB());
    EXPECT_EQ(second->countReceived(emulator::CMD_LOAD_DRIVER), 0);
}
}
