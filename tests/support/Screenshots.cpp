#include "support/Screenshots.h"

namespace testsupport
{
juce::File screenshotFile(const juce::String& name)
{
    const auto executableFolder =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
    auto buildFolder = executableFolder;
    while (! buildFolder.getChildFile("CMakeCache.txt").existsAsFile() && buildFolder.getParentDirectory() != buildFolder)
        buildFolder = buildFolder.getParentDirectory();
    if (! buildFolder.getChildFile("CMakeCache.txt").existsAsFile())
        buildFolder = executableFolder;

    const auto folder = buildFolder.getChildFile("screenshots");
    folder.createDirectory();
    return folder.getChildFile(name);
}

juce::File saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const auto file = screenshotFile(name);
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
