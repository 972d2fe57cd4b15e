/*
 * Test helpers that start the application with its tones and message boxes silenced and drive it
 * with the mouse through the window's peer. RunningApplication installs the silencing handlers
 * before it initialises the application and clears them after shutdown. Each mouse helper turns
 * component-local points into a sequence of screen positions and button states, sends it through
 * the peer, and then expects every posted message to be delivered.
 */
#include "AppTestSupport.h"

#include "platform/Platform.h"
#include "support/ModalAnswer.h"
#include "support/RecordingListener.h"

#include <gtest/gtest.h>

namespace apptest
{
RunningApplication::RunningApplication(const juce::String& parameters, platform::SingleInstance* instance)
{
    // The handlers go in before initialise, so tones or boxes raised during start-up are swallowed
    // too.
    platform::setBeepObserver([](unsigned, unsigned) {});
    platform::setMessageBoxHandler([](const juce::String&) {});
    app = std::make_unique<testsupport::CountingApplication>(instance);
    app->initialise(parameters);
}

RunningApplication::~RunningApplication()
{
    // Shutdown and destruction run before the handlers are cleared, so anything they raise stays
    // silenced.
    app->shutdown();
    app.reset();
    platform::setBeepObserver(nullptr);
    platform::setMessageBoxHandler(nullptr);
}

juce::String logText(MainComponent& component) { return component.logEditor->getText(); }

namespace
{
const juce::ModifierKeys noButton, leftButton(juce::ModifierKeys::leftButtonModifier);
}

void click(juce::Component& component)
{
    testsupport::clickThroughPeer(component, component.getScreenBounds().getCentre());
    EXPECT_TRUE(testsupport::deliverPosted());
}

void drag(juce::Component& window, juce::Point<int> from, juce::Point<int> to)
{
    const auto start = window.localPointToGlobal(from), end = window.localPointToGlobal(to);
    // A hover and then a press at the start point, so that the peer sees the button go down there.
    std::vector<testsupport::MouseStep> steps { { start, noButton }, { start, leftButton } };
    // Ten moves with integer steps: for example, from (0,0) to (100,40), step 5 lands on (50,20)
    // and step 10 lands exactly on the end.
    for (int step = 1; step <= 10; ++step)
        steps.push_back({ start + (end - start) * step / 10, leftButton });
    steps.push_back({ end, noButton });
    testsupport::sendMouseThroughPeer(window, steps);
    EXPECT_TRUE(testsupport::deliverPosted());
}

void doubleClick(juce::Component& component, juce::Point<int> withinComponent)
{
    const auto at = component.localPointToGlobal(withinComponent);
    testsupport::sendMouseThroughPeer(component, { { at, noButton },
                                                   { at, leftButton },
                                                   { at, noButton },
                                                   { at, leftButton },
                                                   { at, noButton } });
    EXPECT_TRUE(testsupport::deliverPosted());
}
}
