#pragma once
// Pictures of what the window tests show, for a person to look at: PNG files in the
// "screenshots" folder of the build directory.

#include <juce_gui_basics/juce_gui_basics.h>

namespace testsupport
{
// <build>/screenshots/<name>, its folder created (a name may hold folders: "pictures/sheet.png").
juce::File screenshotFile(const juce::String& name);

// Renders the component with its children (a window with its title bar) and writes it as PNG.
// Returns the file written, or a default juce::File when writing failed.
juce::File saveScreenshot(juce::Component& component, const juce::String& name);

// Writes an image that a test rendered itself.
juce::File saveScreenshot(const juce::Image& image, const juce::String& name);
}
