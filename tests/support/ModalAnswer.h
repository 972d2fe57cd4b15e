#pragma once
// Answers a modal dialog from inside its modal loop, as a person at the screen would, so that a
// test can call code that blocks in juce::DialogWindow::showModalDialog (or any other modal
// loop) and still get past it.
//
// Create the answer before the blocking call; it waits in the message loop for a modal window
// to show, acts on it once, and stays idle afterwards:
//
//     testsupport::ModalAnswer answer(testsupport::clickButton("YES"), "Confirmation");
//     const int result = juce::DialogWindow::showModalDialog("Confirmation", &dialog, ...);
//     EXPECT_TRUE(answer.wasGiven());
//     EXPECT_EQ(1, result);
//
// Actions: clickButton (a button of the dialog found by its text), clickCloseButton (the title
// bar's close button), pressKey (a key through the window's peer, e.g. escapeKey()). With
// Input::mouse a click is a mouse move, press and release sent through the window's peer at
// the button's screen position, so it reaches whatever a person would hit there (a hidden or
// covered button is not clicked); Input::direct uses juce::Button::triggerClick.
//
// An action that cannot be carried out (no such button showing), or one after which the window
// is still open 10 seconds later, fails the test and ends the modal loop with -1, so a broken
// dialog never hangs the test run (the limit only guards against a hang). `beforeAnswer` runs with
// the modal window just before the action: inspect it, take a screenshot. Several answers may
// wait at once (one per expected dialog, told apart by the window title); a window is answered
// only once.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace testsupport
{
enum class Input
{
    direct,
    mouse
};

// Acts on the modal window; returns an empty string when done, else what went wrong.
using ModalAction = std::function<juce::String(juce::Component& modalWindow)>;

ModalAction clickButton(const juce::String& buttonText, Input input = Input::direct);
ModalAction clickCloseButton(Input input = Input::direct);
ModalAction pressKey(const juce::KeyPress& key);
juce::KeyPress escapeKey();

// One mouse event: where the pointer is on the screen, and the buttons held (none for a move or
// a release).
struct MouseStep
{
    juce::Point<int> screenPosition;
    juce::ModifierKeys buttons;
};

// Sends mouse events in order through the peer of `window`, as a real mouse would: the display's
// pointer is kept where they say, and other test processes keep off it until the last event (a
// whole drag or double click takes one turn). Stops when an event took the window off the desktop.
void sendMouseThroughPeer(juce::Component& window, const std::vector<MouseStep>& steps);

// Clicks at a point on the screen through the peer of `window`: a move, a left-button press and
// its release. Also used by the actions above.
void clickThroughPeer(juce::Component& window, juce::Point<int> screenPosition);

// Presses keys through the peer of `window` as the display's key events reach it (each goes
// down, is pressed and comes up), one after the other without letting the message loop run in
// between: keys typed faster than the tool handles what they do. Also used by pressKey. False
// when the window is not on the desktop.
bool pressKeysThroughPeer(juce::Component& window, const std::vector<juce::KeyPress>& keys);

class ModalAnswer : private juce::Timer
{
public:
    // An empty title answers the first modal window that shows, whatever its title.
    explicit ModalAnswer(ModalAction action, const juce::String& windowTitle = {});
    ~ModalAnswer() override;

    std::function<void(juce::Component& modalWindow)> beforeAnswer;

    bool wasGiven() const { return given; }

private:
    void timerCallback() override;

    ModalAction action;
    juce::String title;
    bool given = false;
    juce::Component::SafePointer<juce::Component> answered;
    juce::uint32 answeredAt = 0;

    JUCE_DECLARE_NON_COPYABLE(ModalAnswer)
};
}
