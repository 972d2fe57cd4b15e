#include "AppTestSupport.h"

#include "platform/Platform.h"
#include "support/MessagePump.h"

namespace apptest
{
RunningApplication::RunningApplication(const juce::String& parameters, platform::SingleInstance* instance)
{
    platform::setBeepObserver([](unsigned, unsigned) {});
    platform::setMessageBoxHandler([](const juce::String&) {});
    app = std::make_unique<CountingApplication>(instance);
    app->initialise(parameters);
}

RunningApplication::~RunningApplication()
{
    app->shutdown();
    app.reset();
    platform::setBeepObserver(nullptr);
    platform::setMessageBoxHandler(nullptr);
}

void handlePostedMessages()
{
    auto handled = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    testsupport::pumpUntil([handled] { return *handled; });
}

juce::String logText(MainComponent& component) { return component.logEditor->getText(); }

int countOf(const juce::String& text, const juce::String& part)
{
    int count = 0;
    for (int at = text.indexOf(part); at >= 0; at = text.indexOf(at + part.length(), part))
        ++count;
    return count;
}

namespace
{
void mouseAt(juce::Component& component, juce::Point<int> withinComponent, bool down, juce::int64 time)
{
    auto* peer = component.getPeer();
    if (peer == nullptr)
        return;
    const auto inPeer = peer->getComponent().getLocalPoint(&component, withinComponent).toFloat();
    const auto buttons = down ? juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier) : juce::ModifierKeys();
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, inPeer, buttons,
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
}

juce::int64 now() { return juce::Time::currentTimeMillis(); }
}

void click(juce::Component& component, juce::Point<int> withinComponent)
{
    mouseAt(component, withinComponent, false, now());
    mouseAt(component, withinComponent, true, now());
    mouseAt(component, withinComponent, false, now());
    handlePostedMessages();
}

void click(juce::Component& component) { click(component, component.getLocalBounds().getCentre()); }

void drag(juce::Component& window, juce::Point<int> from, juce::Point<int> to)
{
    mouseAt(window, from, false, now());
    mouseAt(window, from, true, now());
    for (int step = 1; step <= 10; ++step)
        mouseAt(window, from + (to - from) * step / 10, true, now());
    mouseAt(window, to, false, now());
    handlePostedMessages();
}

void doubleClick(juce::Component& component, juce::Point<int> withinComponent)
{
    const auto time = now();
    mouseAt(component, withinComponent, false, time);
    mouseAt(component, withinComponent, true, time);
    mouseAt(component, withinComponent, false, time + 10);
    mouseAt(component, withinComponent, true, time + 20);
    mouseAt(component, withinComponent, false, time + 30);
    handlePostedMessages();
}

juce::File saveScreenshot(juce::Component& window, const juce::String& name)
{
    const juce::File file = juce::File(QVD_SCREENSHOT_DIR).getChildFile(name + ".png");
    file.getParentDirectory().createDirectory();
    const auto image = window.createComponentSnapshot(window.getLocalBounds());
    juce::PNGImageFormat png;
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (! out.openedOk() || ! png.writeImageToStream(image, out))
        return {};
    return file;
}
}
