/*
 * Runs the current test again as a child process of this binary and drives the whole tool in a
 * window as a user would. Environment variables tell the child which test, stage and shared
 * directory it has. A UserAtTheWindow session sets up its state in the constructor: directory
 * overrides, an emulated programmer behind a MIDI backend, short timer periods, and handlers for
 * beeps and message boxes. startTool and endTool then create and shut down the application, and
 * the destructor undoes everything in reverse. Between these calls the helpers read the tool's
 * labels and click through the window's peer. They also answer modal dialogs and save numbered
 * screenshots.
 */
#include "window/UserAtTheWindow.h"

#include "devicelink/Communication.h"
#include "main/ToolFiles.h"
#include "platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/CountingApplication.h"
#include "support/MessagePump.h"
#include "support/Screenshots.h"
#include "support/TempDirectory.h"
#include "support/XWindows.h"
#include "ui/Pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace windowtest
{
namespace
{
// Set by runCurrentTestInChild for the child. They are read back by inChildRun, childStage and
// sharedDirectory.
const char* const childVariable = "QVD_WINDOW_CHILD";
const char* const stageVariable = "QVD_WINDOW_STAGE";
const char* const directoryVariable = "QVD_WINDOW_DIR";

// Gives the full "suite.name" of the running test, which also serves as the child's gtest filter.
// Outside a test it is empty.
juce::String currentTestName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr)
        return {};
    return juce::String(info->test_suite_name()) + "." + info->name();
}

// An unset variable gives an empty string. A set one is read as UTF-8.
juce::String environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? juce::String(juce::CharPointer_UTF8(value)) : juce::String();
}
}

// The child variable must equal this very test's name, so any other test run in that process takes
// its parent branch. Outside a test this is always false.
bool inChildRun()
{
    const auto name = currentTestName();
    return name.isNotEmpty() && environmentValue(childVariable) == name;
}

juce::String childStage() { return environmentValue(stageVariable); }

juce::File sharedDirectory() { return juce::File(environmentValue(directoryVariable)); }

// The child gets the parent's environment plus the three variables, runs only this test, and
// writes all its output to "child-<stage>.log" in the shared directory, so stages don't overwrite
// each other's logs.
ChildResult runCurrentTestInChild(const juce::String& stage, const juce::File& shared, int guardMs)
{
    ChildResult result;
    const auto name = currentTestName();
    const auto outputFile = shared.getChildFile("child-" + stage + ".log");
    {
        // The parent's environment (display, sanitizer options) with the child's own settings.
        testsupport::ChildProcess child(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                                        { "--gtest_filter=" + name.toStdString() },
                                        { { childVariable, name.toStdString() },
                                          { stageVariable, stage.toStdString() },
                                          { directoryVariable, shared.getFullPathName().toStdString() } },
                                        outputFile);
        // The result is returned with only this message set: ended and exitCode keep ChildResult's
        // initial values.
        if (! child.started())
        {
            result.output = "the test binary did not start as a child process";
            return result;
        }
        // An empty optional means the guard time ran out. Then ended is false and exitCode is -1.
        const auto exitCode = child.waitForExit(guardMs);
        result.ended = exitCode.has_value();
        result.exitCode = exitCode.value_or(-1);
    } // a child still running after the guard time is killed here, before its output is read

    juce::StringArray lines;
    lines.addLines(outputFile.loadFileAsString());
    // removeString drops every line exactly equal to this text. Other lines are kept in order.
    lines.removeString("ERROR: X returned BadAtom (invalid Atom parameter) for operation X_GetProperty");
    result.output = lines.joinIntoString("\n");
    return result;
}

// ---- Session ---------------------------------------------------------------------------------------

UserAtTheWindow::UserAtTheWindow(SessionOptions sessionOptions) : options(std::move(sessionOptions))
{
    // A default File means no work directory: nothing is made, and both overrides below get empty
    // paths.
    if (options.workDirectory != juce::File())
    {
        options.workDirectory.createDirectory();
        testsupport::makePrivate(options.workDirectory);
    }
    // None: the tool's own, where the system keeps the user's state, and the system's temporary
    // directory as the environment names it. Otherwise one beside the work directory, not made,
    // so that nothing left in the real one reaches the test.
    platform::setWorkDirectoryOverride(options.workDirectory.getFullPathName());
    // For a work directory ".../tmp", the temporary directory becomes ".../tmp-system-temporary".
    platform::setTemporaryDirectoryOverride(
        options.workDirectory == juce::File()
            ? juce::String()
            : options.workDirectory.getSiblingFile(options.workDirectory.getFileName() + "-system-temporary")
                  .getFullPathName());

    // The ports exist even without a device, so the tool finds them; only the wiring below puts
    // the programmer behind port 0.
    backend.addInput("QVD Programmer In");
    backend.addOutput("QVD Programmer Out");
    programmer = std::make_unique<emulator::EmulatedProgrammer>(tooltest::deviceConfig());
    tooltest::fillAsDelivered(*programmer);
    if (options.deviceAttached)
        backend.wire(0, programmer.get(), 0);
    // The backend is installed only once its ports and wiring exist. The destructor unwires it and
    // waits for it to go idle before it resets this.
    installed = std::make_unique<testmidi::ScopedBackend>(backend);

    // The scan and the time-outs quick: nine silent ticks stay far above what the emulated
    // programmer takes to answer.
    savedPeriods = Communication::getDefaultTimerPeriods();
    // The previous periods are saved above so the destructor can restore them for later tests in
    // the process.
    Communication::setDefaultTimerPeriods({ 5, 60, 30 });

    // Beeps are ignored. Any message box the tool shows fails the test, with its text in the
    // report.
    platform::setBeepObserver([](unsigned, unsigned) {});
    platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << "message box: " << text; });
}

// The tool ends first, so that it sends nothing more. Then the device is unwired, and the backend
// is drained before it is uninstalled. Only then are the global settings restored.
UserAtTheWindow::~UserAtTheWindow()
{
    if (application != nullptr)
        endTool();
    backend.wire(0, nullptr, 0);
    backend.waitUntilIdle();
    installed.reset();
    Communication::setDefaultTimerPeriods(savedPeriods);
    platform::setBeepObserver(nullptr);
    platform::setMessageBoxHandler(nullptr);
    platform::setWorkDirectoryOverride({});
    platform::setTemporaryDirectoryOverride({});
}

void UserAtTheWindow::startTool()
{
    // Only one tool at a time: endTool must run before startTool is called again.
    jassert(application == nullptr);
    // countQuits selects the counting application, which is what makes quitRequests return more
    // than 0.
    if (options.countQuits)
        application = std::make_unique<testsupport::CountingApplication>();
    else
        application = std::make_unique<QVDProgrammerV2Application>();
    application->initialise({});
}

void UserAtTheWindow::endTool()
{
    // This needs a started tool; application is dereferenced without a check.
    application->shutdown();
    application.reset();
    // Whatever the tool sent still reaches the device.
    backend.waitUntilIdle();
}

MainWindow& UserAtTheWindow::window() { return *application->getMainWindow(); }

MainComponent& UserAtTheWindow::tool() { return *window().mainComponent; }

// Returns 0 when no tool runs or when the tool is not the counting application.
int UserAtTheWindow::quitRequests() const
{
    const auto* counting = dynamic_cast<const testsupport::CountingApplication*>(application.get());
    return counting != nullptr ? counting->quitRequests : 0;
}

juce::String UserAtTheWindow::status() { return tool().lblStatus->getText(); }

juce::String UserAtTheWindow::fileName() { return tool().lblRomFileName->getText(); }

bool UserAtTheWindow::barShowing() { return tool().progressBar->isShowing(); }

double UserAtTheWindow::barValue()
{
    // What the bar tells a screen reader: the value it glides towards on the screen.
    auto* handler = tool().progressBar->getAccessibilityHandler();
    // With no accessibility handler or no value interface, the test fails and the bar reads as 0.
    auto* value = handler != nullptr ? handler->getValueInterface() : nullptr;
    if (value == nullptr)
    {
        ADD_FAILURE() << "the progress bar tells no value";
        return 0.0;
    }
    return value->getCurrentValue();
}

juce::Image UserAtTheWindow::windowPixels()
{
    return window().createComponentSnapshot(window().getLocalBounds());
}

// The picture is scaled to fit inside the button and centred. For a 100 x 44 picture in a 156 x 44
// button, the scale is min(1.56, 1) = 1, and the offsets are (156 - 100) / 2 = 28 and 0.
juce::Rectangle<int> UserAtTheWindow::pictureOnScreen(ImageButtonWithText& button)
{
    const auto picture = pictures::buttonNormal();
    const auto bounds = button.getScreenBounds();
    const double scale = juce::jmin(bounds.getWidth() / (double) picture.getWidth(),
                                    bounds.getHeight() / (double) picture.getHeight());
    const int width = juce::roundToInt(picture.getWidth() * scale);
    const int height = juce::roundToInt(picture.getHeight() * scale);
    return { bounds.getX() + (bounds.getWidth() - width) / 2, bounds.getY() + (bounds.getHeight() - height) / 2, width,
             height };
}

void UserAtTheWindow::clickAt(juce::Point<int> screenPoint)
{
    testsupport::clickThroughPeer(window(), screenPoint);
}

void UserAtTheWindow::clickPicture(ImageButtonWithText& button) { clickAt(pictureOnScreen(button).getCentre()); }

void UserAtTheWindow::clickCloseButton()
{
    auto* close = window().getCloseButton();
    // A window without a close button fails the test, and nothing is clicked.
    if (close == nullptr)
    {
        ADD_FAILURE() << "the window shows no close button";
        return;
    }
    clickAt(close->getScreenBounds().getCentre());
}

void UserAtTheWindow::pressKeys(const std::vector<juce::KeyPress>& keys)
{
    EXPECT_TRUE(testsupport::pressKeysThroughPeer(window(), keys)) << "the window is not on the desktop";
}

bool UserAtTheWindow::tabTo(juce::Component& target)
{
    // Tab moves the focus only while the window holds the display's keyboard focus, which another
    // window on the display (another test's) may take at any moment. Before each round the window
    // gets it as a window manager gives it to the window a user clicks into, and the click lands
    // on the status line, which does nothing with it; a round that another window interrupted is
    // tried again.
    xwindows::Connection x;
    for (int round = 0; round < 10; ++round)
    {
        if (auto* peer = window().getPeer())
            x.giveFocus((unsigned long) (uintptr_t) peer->getNativeHandle());
        if (! window().isParentOf(juce::Component::getCurrentlyFocusedComponent()))
            clickAt(tool().lblStatus->getScreenBounds().getCentre());

        // The inner loop presses Tab until the target has the focus. It stops when focus comes
        // back to a component already seen: either the cycle missed the target, or the focus is
        // stuck. After 10 such rounds the answer is false.
        std::vector<juce::Component*> seen;
        for (;;)
        {
            auto* focused = juce::Component::getCurrentlyFocusedComponent();
            if (focused == &target)
                return true;
            if (std::find(seen.begin(), seen.end(), focused) != seen.end())
                break;
            seen.push_back(focused);
            pressKeys({ juce::KeyPress(juce::KeyPress::tabKey) });
        }
    }
    return false;
}

bool UserAtTheWindow::chooseFile(const juce::File& file)
{
    // If the tool refuses the file, its "Message" dialog is photographed and closed with OK. That
    // counts as a failure here.
    testsupport::ModalAnswer rejection(testsupport::clickButton("OK", testsupport::Input::mouse), "Message");
    rejection.beforeAnswer = [this](juce::Component& dialog) { shotOf(dialog, "rejected"); };
    const auto asked = chooser.requests.size();
    // The chooser hands out this file only for this one click. After it, the answer is reset to an
    // empty File.
    chooser.answer = file;
    clickPicture(*tool().ibFile);
    chooser.answer = juce::File();
    EXPECT_FALSE(rejection.wasGiven()) << "the tool did not take " << file.getFullPathName();
    // True when the click opened exactly one new chooser request.
    return chooser.requests.size() == asked + 1;
}

// Returns the refusal dialog's visible text, or an empty string if no "Message" dialog appeared.
juce::String UserAtTheWindow::chooseRefused(const juce::File& file, const juce::String& dialogShot)
{
    juce::String text;
    testsupport::ModalAnswer ok(testsupport::clickButton("OK", testsupport::Input::mouse), "Message");
    ok.beforeAnswer = [&](juce::Component& dialog) {
        text = dialogText(dialog);
        shotOf(dialog, dialogShot);
    };
    const auto asked = chooser.requests.size();
    chooser.answer = file;
    clickPicture(*tool().ibFile);
    chooser.answer = juce::File();
    EXPECT_EQ(chooser.requests.size(), asked + 1) << "the click on \"File...\" opened no chooser";
    return text;
}

// Depth-first: the text of each visible label, in child order, joined without separators.
juce::String UserAtTheWindow::dialogText(juce::Component& dialog)
{
    juce::String text;
    if (auto* label = dynamic_cast<juce::Label*>(&dialog); label != nullptr && label->isVisible())
        text << label->getText();
    for (auto* child : dialog.getChildren())
        text << dialogText(*child);
    return text;
}

bool UserAtTheWindow::confirmUpdate(const juce::String& dialogShot)
{
    // The confirmation is answered YES by mouse. The screenshot is taken only when a name is
    // given.
    testsupport::ModalAnswer yes(testsupport::clickButton("YES", testsupport::Input::mouse), "Confirmation");
    if (dialogShot.isNotEmpty())
        yes.beforeAnswer = [this, dialogShot](juce::Component& dialog) { shotOf(dialog, dialogShot); };
    clickPicture(*tool().ibExecute);
    // False when no confirmation dialog appeared.
    return yes.wasGiven();
}

bool UserAtTheWindow::waitForStatus(const juce::String& text, int guardMs)
{
    return waitUntil([&] { return status() == text; }, guardMs);
}

bool UserAtTheWindow::waitUntil(const std::function<bool()>& condition, int guardMs)
{
    return testsupport::pumpUntil(condition, guardMs);
}

bool UserAtTheWindow::messageLoopRunning()
{
    // Runs the loop for 20 ms. The result is false once a quit message has stopped it.
    return juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
}

juce::File UserAtTheWindow::shot(const juce::String& stage) { return shotOf(window(), stage); }

juce::File UserAtTheWindow::shotOf(juce::Component& component, const juce::String& stage)
{
    // The counter belongs to this session. With prefix "small_", the third shot "connected" is
    // "window/small_03_connected.png".
    ++shotNumber;
    const auto name = "window/" + options.screenshotPrefix + juce::String(shotNumber).paddedLeft('0', 2) + "_"
                      + stage + ".png";
    const auto file = testsupport::saveScreenshot(component, name);
    EXPECT_TRUE(file.existsAsFile()) << name;
    return file;
}

juce::File UserAtTheWindow::writePicked(const Bytes& bytes, const juce::String& name)
{
    // Picked files go into "<work>-picked", beside the work directory. This keeps them out of the
    // listings the tests make of the work directory.
    const auto folder = options.workDirectory.getSiblingFile(options.workDirectory.getFileName() + "-picked");
    folder.createDirectory();
    const auto file = folder.getChildFile(name);
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}

void fillTextLayoutCache()
{
    // A small transparent offscreen image, of which only the drawing calls matter.
    juce::Image image(juce::Image::ARGB, 64, 16, true);
    juce::Graphics g(image);
    // More texts than the cache holds (128), so only these remain.
    for (int i = 0; i < 160; ++i)
        g.drawText("cache " + juce::String(i), image.getBounds(), juce::Justification::centred, false);
}
}
