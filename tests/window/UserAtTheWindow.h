#pragma once
// The whole tool in a real window on the (virtual) display, driven the way a person drives it:
// the tool's own application object and main window, with the in-memory MIDI ports and the
// emulated programmer in place of JUCE's MIDI. The "user" only clicks through the window's peer
// at the pixels where a control is drawn, answers the file chooser, and reads what the window
// shows: the status line, the file-name line, the progress bar and the window's pixels.
//
// Quitting the tool ends the message loop of its process for good, so a scenario that closes the
// tool runs in a child process of the test binary (ChildRun below).

#include "app/QVDProgrammerV2Application.h"
#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "main/ToolFiles.h"
#include "support/FileChooserAnswer.h"
#include "support/ModalAnswer.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace windowtest
{
using Bytes = std::vector<uint8_t>;

// ---- Child processes ---------------------------------------------------------------------------

// True in the child process that runs the current test's body.
bool inChildRun();
// The stage a child was asked to run, and the directory the stages share.
juce::String childStage();
juce::File sharedDirectory();

struct ChildResult
{
    bool ended = false; // false: killed after the guard time
    int exitCode = -1;
    juce::String output; // stdout and stderr, without the display's harmless noise
};

// Runs the current test again in a child process of this binary, with QVD_WINDOW_STAGE and
// QVD_WINDOW_DIR set for it, and waits for it (at most guardMs, then it is killed).
ChildResult runCurrentTestInChild(const juce::String& stage, const juce::File& shared, int guardMs);

// ---- The session ---------------------------------------------------------------------------------

struct SessionOptions
{
    // The tool's work directory (lock, backup and work files); made if missing. None: the tool's
    // own default (where the environment puts it).
    juce::File workDirectory;
    bool deviceAttached = true;
    // The real application object (its close quits the process's message loop), or the counting
    // one (testsupport::CountingApplication), for runs that close the window many times in one
    // process.
    bool countQuits = false;
    // Prefix of this session's screenshots: <build>/screenshots/window/<prefix>NN_<stage>.png.
    juce::String screenshotPrefix;
};

class UserAtTheWindow
{
public:
    explicit UserAtTheWindow(SessionOptions options);
    ~UserAtTheWindow();

    // ---- The device (the test's side of the cable) ----
    emulator::EmulatedProgrammer& device() { return *programmer; }
    testmidi::InMemoryBackend& ports() { return backend; }

    // ---- The tool ----
    // Starts the tool as the framework does: a new application object, initialised.
    void startTool();
    // What the framework does once the message loop has ended: shutdown, then the object goes.
    void endTool();
    bool toolRunning() const { return application != nullptr; }
    MainWindow& window();
    MainComponent& tool();
    int quitRequests() const;

    // ---- What the user sees ----
    juce::String status();
    juce::String fileName();
    bool barShowing();
    double barValue();
    // The window with its title bar, as it is on the screen.
    juce::Image windowPixels();

    // ---- What the user does ----
    // Where a picture button's picture is drawn on the screen: the button's pictures are scaled
    // to fit its bounds at their proportions and centred.
    juce::Rectangle<int> pictureOnScreen(ImageButtonWithText& button);
    void clickAt(juce::Point<int> screenPoint);
    void clickPicture(ImageButtonWithText& button);
    void clickCloseButton();
    // Clicks "File..." with the chooser set to answer `file`. True when the chooser was asked;
    // a "not supported" dialog fails the test.
    bool chooseFile(const juce::File& file);
    // Clicks "File..." with the chooser set to answer `file`, and reads the dialog that refuses it,
    // saved as a screenshot under `dialogShot`, before it answers OK with the mouse. Empty when
    // no dialog came.
    juce::String chooseRefused(const juce::File& file, const juce::String& dialogShot);
    // The texts of the labels of a dialog, one after the other.
    static juce::String dialogText(juce::Component& dialog);
    // Clicks "Execute" and answers the confirmation YES with a mouse click on it. True when the
    // dialog came and was answered. The dialog is saved as a screenshot (unless dialogShot is
    // empty).
    bool confirmUpdate(const juce::String& dialogShot = "confirmation");
    // Keys pressed in the window, one after the other before the tool handles what they do (see
    // testsupport::pressKeysThroughPeer).
    void pressKeys(const std::vector<juce::KeyPress>& keys);
    // Presses Tab until `target` has the keyboard focus; false when rounds of every control that
    // takes the focus never reached it. Until the test runs the message loop again, keys go to
    // `target` (a Return press clicks it).
    bool tabTo(juce::Component& target);
    // The chooser's answer while no choice is under way, and the requests it saw.
    testsupport::ScopedFileChooserAnswer& fileChooser() { return chooser; }

    // ---- Waiting ----
    bool waitForStatus(const juce::String& text, int guardMs = 60000);
    bool waitUntil(const std::function<bool()>& condition, int guardMs = 60000);
    // Whether the process's message loop still runs (it ends after the tool quit).
    bool messageLoopRunning();

    // ---- Screenshots ----
    juce::File shot(const juce::String& stage);
    juce::File shotOf(juce::Component& component, const juce::String& stage);

    // The firmware file the user picks, in a folder of its own beside the work directory (which
    // the session must name).
    juce::File writePicked(const Bytes& bytes, const juce::String& name = "firmware.bin");

private:
    SessionOptions options;
    testmidi::InMemoryBackend backend;
    std::unique_ptr<testmidi::ScopedBackend> installed;
    std::unique_ptr<emulator::EmulatedProgrammer> programmer;
    std::unique_ptr<QVDProgrammerV2Application> application;
    testsupport::ScopedFileChooserAnswer chooser { juce::File() };
    int shotNumber = 0;
    LinkTimerPeriods savedPeriods;
};

// The device's flash after a clean update, as the headless tests expect it too.
using tooltest::flashAfterUpdate;

// Resident set size of this process, in bytes (/proc/self/statm; the working set on Windows).
// Per system in ProcessMemoryPosix.cpp and ProcessMemoryWindows.cpp.
size_t residentBytes();
// Heap bytes in use: the sanitizer allocator's count under a sanitizer, glibc's otherwise (the C
// runtime's heap on Windows).
size_t heapBytesInUse();
// Fills JUCE's process-wide cache of laid-out texts (the last 128 texts drawn, some 8 KB each)
// with the same texts every time: the progress bar's changing percentages fill it over the first
// dozens of UPDATEs, which is not growth of the tool's own memory.
void fillTextLayoutCache();
}
