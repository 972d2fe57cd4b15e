// The whole tool in a real window, driven like a user: started with the programmer attached and
// updated with a small and a large file, started without a device, and unplugged in the middle of
// an update and then repaired by a restarted tool. These scenarios end the way a user ends them,
// with the title bar's close button, which ends the process's message loop for good, so each runs
// in a child process of this binary (the restart in a second one, as a user starts the tool
// again). Also: where clicks on the two button pictures land.
#include "window/UserAtTheWindow.h"

#include "main/ToolFiles.h"
#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

using namespace windowtest;

namespace
{
constexpr int childGuardMs = 240000;
// Slow answers, still far inside the nine silent ticks of a time-out, and the time the drawn bar
// needs to glide to its value (at most 80 % a second).
constexpr int slowReplyMs = 100;
constexpr int pacedReplyMs = 2;
constexpr int catchUpMs = 1200;
const juce::String connectedText = "Device connected.";
const juce::String completedText = "Update completed successfully.";
const juce::String notFoundText = "Device not found. Quit this tool and try again.";
const juce::String disconnectedText = "Device disconnected. Quit this tool and try again.";

// Runs the current test's stages, one child process each, in one shared directory.
void runInChildren(std::initializer_list<const char*> stages)
{
    testsupport::ScopedTempDirectory shared;
    for (const char* stage : stages)
    {
        const auto child = runCurrentTestInChild(stage, shared.getDirectory(), childGuardMs);
        ASSERT_TRUE(child.ended) << "stage \"" << stage << "\" still ran after the guard time:\n" << child.output;
        ASSERT_EQ(child.exitCode, 0) << "stage \"" << stage << "\":\n" << child.output;
        // A filter that matched nothing would pass without running anything.
        ASSERT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << "stage \"" << stage << "\":\n" << child.output;
    }
}

juce::File workDirectory() { return sharedDirectory().getChildFile("tmp"); }

juce::StringArray filesIn(const juce::File& directory)
{
    juce::StringArray names;
    for (const auto& file : directory.findChildFiles(juce::File::findFilesAndDirectories, false))
        names.add(file.getFileName());
    names.sort(false);
    return names;
}

// The first MiB of the device as delivered (the second identity block lies beyond it).
Bytes deliveredFlash()
{
    emulator::EmulatedProgrammer device(tooltest::deviceConfig());
    tooltest::fillAsDelivered(device);
    return device.flashBytes(0, tooltest::deviceContentSize);
}

// What the close button does once no update runs: the tool quits, its message loop ends, and the
// framework shuts it down.
void closeTheTool(UserAtTheWindow& user)
{
    user.clickCloseButton();
    EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_FALSE(user.messageLoopRunning()) << "the close button did not end the tool";
    user.endTool();
}

struct UpdateCase
{
    const char* name;
    size_t fileSize;
    std::vector<const char*> filesLeft;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
}

class WholeUpdateInWindow : public ::testing::TestWithParam<UpdateCase>
{
};

TEST_P(WholeUpdateInWindow, FromStartToCloseAsAUserDoesIt)
{
    if (! inChildRun())
    {
        runInChildren({ "update" });
        return;
    }

    const auto& c = GetParam();
    UserAtTheWindow user({ workDirectory(), true, false, juce::String(c.name) + "_" });
    auto& device = user.device();
    const auto before = device.flashBytes(0, tooltest::deviceContentSize);

    user.startTool();
    auto& tool = user.tool();
    EXPECT_EQ(user.status(), "Connecting to device...\n");
    user.shot("started");

    ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
    EXPECT_TRUE(tool.ibFile->isEnabled());
    EXPECT_FALSE(tool.ibExecute->isEnabled());
    EXPECT_FALSE(user.barShowing());
    user.shot("connected");

    const auto picked = tooltest::firmwareFile(c.fileSize);
    const auto file = user.writePicked(picked, juce::String(c.name) + "-update.bin");
    ASSERT_TRUE(user.chooseFile(file));
    EXPECT_EQ(user.fileName(), file.getFileName());
    EXPECT_EQ(user.status(), connectedText);
    ASSERT_TRUE(tool.ibExecute->isEnabled());
    user.shot("file_chosen");

    // The device answers at a pace a user could follow, so that the update cannot be over
    // before the clicks below, however fast the machine.
    user.device().setReplyDelay(pacedReplyMs);
    ASSERT_TRUE(user.confirmUpdate());
    EXPECT_EQ(user.status(), "Updating....");
    EXPECT_TRUE(user.barShowing());
    EXPECT_FALSE(tool.ibFile->isEnabled());
    EXPECT_FALSE(tool.ibExecute->isEnabled());

    // Halfway the user clicks "File..." and the close button: the tool goes on.
    ASSERT_TRUE(user.waitUntil([&] { return user.barShowing() && user.barValue() >= 0.5; })) << user.status();
    // The device slows down for a moment: the drawn bar, which glides towards its value, catches
    // up for the screenshots.
    user.device().setReplyDelay(slowReplyMs);
    testsupport::pumpFor(catchUpMs);
    user.shot("updating");
    const auto chooserAsked = user.fileChooser().requests.size();
    user.clickPicture(*tool.ibFile);
    user.clickCloseButton();
    EXPECT_TRUE(user.messageLoopRunning());
    EXPECT_FALSE(juce::MessageManager::getInstance()->hasStopMessageBeenSent()) << "closed during the update";
    EXPECT_TRUE(user.window().isShowing());
    EXPECT_EQ(user.fileChooser().requests.size(), chooserAsked);
    EXPECT_EQ(user.status(), "Updating....");
    user.shot("close_ignored");
    user.device().setReplyDelay(0);

    ASSERT_TRUE(user.waitUntil([&] { return user.status() != "Updating...."; }, 120000));
    EXPECT_EQ(user.status(), completedText);
    testsupport::pumpFor(50);
    EXPECT_FALSE(user.barShowing());
    EXPECT_FALSE(tool.ibExecute->isEnabled());
    EXPECT_EQ(user.fileName(), file.getFileName());
    user.shot("completed");

    EXPECT_EQ(device.compareFlash(0, flashAfterUpdate(before, picked)), -1);

    closeTheTool(user);
    EXPECT_EQ(filesIn(workDirectory()), juce::StringArray(c.filesLeft.data(), (int) c.filesLeft.size()));
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, WholeUpdateInWindow,
                         ::testing::Values(UpdateCase { "small", 0x40000, { "qvd_backup.tmp" } },
                                           UpdateCase { "large", 0x100000, {} }),
                         testsupport::ByName());

TEST(ToolInWindow, WithoutADeviceTheScanGivesUpAndTheToolCloses)
{
    if (! inChildRun())
    {
        runInChildren({ "alone" });
        return;
    }

    // The ports are there, but nothing answers behind them.
    UserAtTheWindow user({ workDirectory(), false, false, "nodevice_" });
    user.startTool();
    auto& tool = user.tool();
    EXPECT_EQ(user.status(), "Connecting to device...\n");
    user.shot("started");

    ASSERT_TRUE(user.waitForStatus(notFoundText)) << user.status();
    EXPECT_GE(user.ports().getPingCount(0), 100);
    user.shot("not_found");

    // Both buttons are dimmed: clicks on them open nothing.
    EXPECT_FALSE(tool.ibFile->isEnabled());
    EXPECT_FALSE(tool.ibExecute->isEnabled());
    testsupport::ModalAnswer noDialog(testsupport::clickButton("NO"), {});
    user.clickPicture(*tool.ibFile);
    user.clickPicture(*tool.ibExecute);
    testsupport::pumpFor(100);
    EXPECT_TRUE(user.fileChooser().requests.empty());
    EXPECT_FALSE(noDialog.wasGiven()) << "a dialog opened";
    EXPECT_EQ(user.status(), notFoundText);

    closeTheTool(user);
}

TEST(ToolInWindow, UnpluggedDuringAnUpdateThenARestartedToolRepairsTheDevice)
{
    if (! inChildRun())
    {
        runInChildren({ "unplug", "restart" });
        return;
    }

    const auto picked = tooltest::firmwareFile(0x40000);
    const auto flashFile = sharedDirectory().getChildFile("device-flash.bin");
    const auto delivered = deliveredFlash();
    const Bytes region(delivered.begin() + 0x40000, delivered.begin() + 0x60000);

    if (childStage() == "unplug")
    {
        UserAtTheWindow user({ workDirectory(), true, false, "unplugged_" });
        auto& device = user.device();
        user.startTool();
        ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
        ASSERT_TRUE(user.chooseFile(user.writePicked(picked)));
        ASSERT_TRUE(user.confirmUpdate());

        // The cable goes as the device is about to erase the firmware's first page (the third
        // erase of the update): its own region at 0x40000 is overwritten by then, and the new
        // firmware half written.
        device.powerCutAtNext(emulator::CMD_ERASE_SECTOR, 2);
        ASSERT_TRUE(user.waitUntil([&] { return ! device.isPoweredOn(); })) << user.status();
        testsupport::pumpFor(200);
        EXPECT_EQ(user.status(), "Updating....");
        EXPECT_TRUE(user.barShowing());
        user.shot("unplugged");
        ASSERT_TRUE(user.waitForStatus(disconnectedText)) << user.status();
        testsupport::pumpFor(50);
        EXPECT_FALSE(user.barShowing());
        user.shot("disconnected");
        EXPECT_NE(device.compareFlash(0x40000, region), -1) << "the update stopped before it touched the region";

        closeTheTool(user);
        // What the next start needs: the lock, the backup of the region and the identity the
        // update began with; the rest is gone.
        EXPECT_EQ(filesIn(workDirectory()), juce::StringArray({ "qvd_backup.tmp", "qvd_identity.bin", "qvd_update.lock" }));
        EXPECT_EQ(testsupport::readFileBytes(workDirectory().getChildFile("qvd_backup.tmp")), region);
        ASSERT_TRUE(device.saveFlash(flashFile));
        return;
    }

    ASSERT_EQ(childStage(), "restart");
    UserAtTheWindow user({ workDirectory(), true, false, "restarted_" });
    auto& device = user.device();
    // The device powered up again, with its flash as the cut left it.
    ASSERT_TRUE(device.loadFlash(flashFile));
    user.startTool();
    ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
    user.shot("connected");
    ASSERT_TRUE(user.chooseFile(user.writePicked(picked)));
    ASSERT_TRUE(user.confirmUpdate());
    ASSERT_TRUE(user.waitUntil([&] { return user.status() != "Updating...."; }, 120000));
    EXPECT_EQ(user.status(), completedText);
    testsupport::pumpFor(50);
    user.shot("repaired");

    // The firmware is in, and the region is the device's own again, from the backup.
    EXPECT_EQ(device.compareFlash(0, flashAfterUpdate(delivered, picked)), -1);
    closeTheTool(user);
    EXPECT_EQ(filesIn(workDirectory()), juce::StringArray({ "qvd_backup.tmp" }));
}

// "File..." (304, 196, 156 x 44) and "Execute" (424, 196, 140 x 44) overlap, and "File..." lies
// above. Both show their 100 x 44 picture centred in their bounds; a user aims at the pictures.
class ButtonPictures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        user.startTool();
        ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
        ASSERT_TRUE(user.chooseFile(user.writePicked(tooltest::firmwareFile(0x40000))));
        ASSERT_TRUE(tool().ibFile->isEnabled());
        ASSERT_TRUE(tool().ibExecute->isEnabled());
    }

    void TearDown() override { EXPECT_EQ(user.quitRequests(), 0); }

    MainComponent& tool() { return user.tool(); }

    // What a click there opens: the file chooser ("File...", cancelled) or the confirmation
    // ("Execute", answered NO).
    juce::String whatAClickOpens(juce::Point<int> screenPoint)
    {
        testsupport::ModalAnswer no(testsupport::clickButton("NO", testsupport::Input::mouse), "Confirmation");
        const auto asked = user.fileChooser().requests.size();
        user.clickAt(screenPoint);
        if (no.wasGiven())
            return "Execute";
        if (user.fileChooser().requests.size() > asked)
            return "File...";
        return "nothing";
    }

    // The columns of a button's picture, along its middle row, where a click opens something
    // else; in the main component's coordinates.
    juce::String misdirectedColumns(ImageButtonWithText& button)
    {
        const auto picture = user.pictureOnScreen(button);
        const int left = tool().getScreenX();
        juce::String wrong;
        for (int x = picture.getX(); x < picture.getRight(); ++x)
        {
            const auto opened = whatAClickOpens({ x, picture.getCentreY() });
            if (opened != button.getButtonText())
                wrong << "x " << x - left << " opens " << opened << "; ";
        }
        return wrong;
    }

    testsupport::ScopedTempDirectory shared;
    UserAtTheWindow user { { shared.getFile("tmp"), true, true, "pictures_" } };
};

TEST_F(ButtonPictures, AreDrawnWholeWhereTheUserAims)
{
    user.shot("both_enabled");
    const auto pixels = user.windowPixels();
    const auto windowOrigin = user.window().getScreenPosition();
    for (auto* button : { tool().ibFile.get(), tool().ibExecute.get() })
    {
        SCOPED_TRACE(button->getButtonText());
        const auto picture = user.pictureOnScreen(*button);
        // The button's own drawing, picture and caption; nothing else may cover its opaque part.
        const auto own = button->createComponentSnapshot(button->getLocalBounds());
        const auto buttonOrigin = button->getScreenPosition();
        int opaque = 0, covered = 0;
        for (int y = picture.getY(); y < picture.getBottom(); ++y)
            for (int x = picture.getX(); x < picture.getRight(); ++x)
            {
                const auto mine = own.getPixelAt(x - buttonOrigin.x, y - buttonOrigin.y);
                if (mine.getAlpha() != 255)
                    continue;
                ++opaque;
                if (pixels.getPixelAt(x - windowOrigin.x, y - windowOrigin.y) != mine)
                    ++covered;
            }
        EXPECT_GT(opaque, picture.getWidth() * picture.getHeight() / 2);
        EXPECT_EQ(covered, 0);
    }
}

TEST_F(ButtonPictures, AClickAtTheCentreOfAPictureReachesItsButton)
{
    EXPECT_EQ(whatAClickOpens(user.pictureOnScreen(*tool().ibFile).getCentre()), "File...");
    EXPECT_EQ(whatAClickOpens(user.pictureOnScreen(*tool().ibExecute).getCentre()), "Execute");
}

// The left 16 columns of the "Execute" picture (x 444 to 459) lie inside the bounds of "File...",
// which is above it: a click there must still reach "Execute", not open the file chooser.
TEST_F(ButtonPictures, EveryColumnOfAPictureReachesItsButton)
{
    EXPECT_EQ(misdirectedColumns(*tool().ibFile), "");
    EXPECT_EQ(misdirectedColumns(*tool().ibExecute), "");
}
