#include "support/ModalAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace testsupport
{
namespace
{
// Windows some answer has already acted on: a closing dialog stays modal for a moment, and a
// second answer waiting for the next dialog must not take it for that one.
std::vector<juce::Component::SafePointer<juce::Component>>& answeredWindows()
{
    static std::vector<juce::Component::SafePointer<juce::Component>> windows;
    return windows;
}

bool alreadyAnswered(juce::Component* window)
{
    auto& windows = answeredWindows();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [](const auto& w) { return w == nullptr; }),
                  windows.end());
    return std::any_of(windows.begin(), windows.end(), [window](const auto& w) { return w == window; });
}

// The test processes that ctest runs side by side share one display and so one pointer, and JUCE
// reads the real pointer while it handles a click: a button fires on release only if the pointer
// is still over it. Another process moving the pointer in between made a click do nothing now and
// then. Clicks therefore take turns across processes, through a lock per display. A click
// may open a modal dialog whose answer clicks again before the first returns: the turn is held
// per process, counted.
class PointerTurn
{
public:
    PointerTurn()
    {
        if (depth++ > 0)
            return;
        juce::String display = juce::SystemStats::getEnvironmentVariable("DISPLAY", "none");
        display = display.replaceCharacters(":/.", "___");
        lock = std::make_unique<juce::InterProcessLock>("qvd-tests-pointer-" + display);
        if (! lock->enter(120000))
            ADD_FAILURE() << "another test process kept the pointer for two minutes";
    }

    ~PointerTurn()
    {
        if (--depth > 0)
            return;
        lock.reset();
    }

    PointerTurn(const PointerTurn&) = delete;
    PointerTurn& operator=(const PointerTurn&) = delete;

private:
    // Clicks come from the message thread only.
    static inline int depth = 0;
    static inline std::unique_ptr<juce::InterProcessLock> lock;
};

juce::ComponentPeer* peerOf(juce::Component& window)
{
    return window.getTopLevelComponent()->getPeer();
}

juce::String clickButtonIn(juce::Component& window, juce::Button* button, Input input)
{
    if (input == Input::direct)
        button->triggerClick();
    else
        clickThroughPeer(window, button->getScreenBounds().getCentre());
    return {};
}

// The first button inside `root` (itself included) whose text is `text` and that is showing.
juce::Button* findShowingButton(juce::Component& root, const juce::String& text)
{
    if (auto* button = dynamic_cast<juce::Button*>(&root))
        if (button->getButtonText() == text && button->isShowing())
            return button;

    for (auto* child : root.getChildren())
        if (auto* found = findShowingButton(*child, text))
            return found;
    return nullptr;
}
}

void sendMouseThroughPeer(juce::Component& window, const std::vector<MouseStep>& steps)
{
    auto* peer = peerOf(window);
    if (peer == nullptr)
    {
        ADD_FAILURE() << "the window to click in is not on the desktop";
        return;
    }

    const PointerTurn turn;
    const auto keys = juce::ModifierKeys::currentModifiers.withoutMouseButtons();
    for (size_t i = 0; i < steps.size(); ++i)
    {
        // A press may have closed the window (a button that triggers on mouse down).
        if (i > 0 && peerOf(window) != peer)
            return;
        const auto& step = steps[i];
        // Keep the display's pointer where the events say it is, as with a real mouse.
        if (i == 0 || step.screenPosition != steps[i - 1].screenPosition)
            juce::Desktop::setMousePosition(step.screenPosition);
        const auto mods = keys.withFlags(step.buttons.getRawFlags());
        // The X11 peer updates the global modifiers before it passes an event on; do the same.
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys::currentModifiers.withoutMouseButtons().withFlags(
            mods.getRawFlags());
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse,
                               peer->globalToLocal(step.screenPosition.toFloat()), mods,
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                               juce::Time::currentTimeMillis());
    }
}

void clickThroughPeer(juce::Component& window, juce::Point<int> screenPosition)
{
    const juce::ModifierKeys none, left(juce::ModifierKeys::leftButtonModifier);
    sendMouseThroughPeer(window, { { screenPosition, none }, { screenPosition, left }, { screenPosition, none } });
}

ModalAction clickButton(const juce::String& buttonText, Input input)
{
    return [buttonText, input](juce::Component& window) -> juce::String {
        auto* button = findShowingButton(window, buttonText);
        if (button == nullptr)
            return "no button \"" + buttonText + "\" is showing in the modal window \"" + window.getName() + "\"";
        return clickButtonIn(window, button, input);
    };
}

ModalAction clickCloseButton(Input input)
{
    return [input](juce::Component& window) -> juce::String {
        auto* documentWindow = dynamic_cast<juce::DocumentWindow*>(&window);
        auto* button = documentWindow != nullptr ? documentWindow->getCloseButton() : nullptr;
        if (button == nullptr || ! button->isShowing())
            return "the modal window \"" + window.getName() + "\" shows no close button";
        if (input == Input::mouse)
            return clickButtonIn(window, button, input);

        // The title bar makes its buttons anew whenever the window's look changes, as it does
        // while the window settles on the desktop, and a click posted to a replaced button is
        // lost: the press goes to the window, as its close button's click would.
        juce::Component::SafePointer<juce::DocumentWindow> target(documentWindow);
        juce::MessageManager::callAsync([target] {
            if (target != nullptr)
                target->closeButtonPressed();
        });
        return {};
    };
}

bool pressKeysThroughPeer(juce::Component& window, const std::vector<juce::KeyPress>& keys)
{
    auto* peer = peerOf(window);
    if (peer == nullptr)
        return false;
    // A key may close the window, or take it off the desktop.
    const juce::Component::SafePointer<juce::Component> safeWindow(&window);
    const auto stillThere = [&] { return safeWindow != nullptr && peerOf(*safeWindow) == peer; };
    for (const auto& key : keys)
    {
        if (! stillThere())
            break;
        peer->handleKeyUpOrDown(true);
        peer->handleKeyPress(key);
        if (stillThere())
            peer->handleKeyUpOrDown(false);
    }
    return true;
}

ModalAction pressKey(const juce::KeyPress& key)
{
    // Kept as plain values: an action may outlive JUCE (a test parameter), and KeyPress counts
    // its instances for the leak check at shutdown.
    const int keyCode = key.getKeyCode();
    const int modifiers = key.getModifiers().getRawFlags();
    const auto character = key.getTextCharacter();
    return [keyCode, modifiers, character](juce::Component& window) -> juce::String {
        if (! pressKeysThroughPeer(window, { juce::KeyPress(keyCode, juce::ModifierKeys(modifiers), character) }))
            return "the modal window is not on the desktop";
        return {};
    };
}

juce::KeyPress escapeKey() { return juce::KeyPress(juce::KeyPress::escapeKey); }

ModalAnswer::ModalAnswer(ModalAction action_, const juce::String& windowTitle)
    : action(std::move(action_)), title(windowTitle)
{
    startTimer(10);
}

ModalAnswer::~ModalAnswer() { stopTimer(); }

void ModalAnswer::timerCallback()
{
    if (given)
    {
        // Watching the answered window close.
        if (answered == nullptr || ! answered->isCurrentlyModal(false))
        {
            stopTimer();
        }
        else if (juce::Time::getMillisecondCounter() - answeredAt > 10000)
        {
            stopTimer();
            ADD_FAILURE() << "the modal window \"" << answered->getName() << "\" is still open after the answer";
            answered->exitModalState(-1);
        }
        return;
    }

    auto* window = juce::Component::getCurrentlyModalComponent();
    if (window == nullptr || ! window->isShowing() || peerOf(*window) == nullptr || alreadyAnswered(window))
        return;
    if (title.isNotEmpty() && window->getName() != title)
        return;

    given = true;
    answered = window;
    answeredAt = juce::Time::getMillisecondCounter();
    answeredWindows().emplace_back(window);

    juce::Component::SafePointer<juce::Component> safeWindow(window);
    if (beforeAnswer)
        beforeAnswer(*window);
    if (safeWindow == nullptr)
    {
        stopTimer();
        return;
    }

    const auto problem = action(*window);
    if (problem.isNotEmpty())
    {
        stopTimer();
        ADD_FAILURE() << problem;
        if (safeWindow != nullptr)
            safeWindow->exitModalState(-1);
    }
}
}
