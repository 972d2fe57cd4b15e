/*
 * Builds file paths under QVD_SCREENSHOT_DIR and writes images there as PNG. The component
 * overload snapshots the component's local bounds and passes the picture on.
 */
#include "support/Screenshots.h"

namespace testsupport
{
juce::File screenshotFile(const juce::String& name)
{
    const auto file = juce::File(QVD_SCREENSHOT_DIR).getChildFile(name);
    file.getParentDirectory().createDirectory();
    return file;
}

juce::File saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const auto file = screenshotFile(name);
    // Deleted first, so the stream starts an empty file rather than writing after old content.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream(image, out))
        return {};
    return file;
}

juce::File saveScreenshot(juce::Component& component, const juce::String& name)
{
    return saveScreenshot(component.createComponentSnapshot(component.getLocalBounds()), name);
}
}
