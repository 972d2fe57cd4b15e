#pragma once
// The pictures built into the tool, decoded from the embedded bytes.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace pictures
{
constexpr int connectionCount = 9;

// Through juce::ImageCache, so every caller shares one decoded copy.
juce::Image mainBackground();   // 572 x 284
juce::Image dialogBackground(); // 400 x 200
juce::Image buttonNormal();     // 100 x 44
juce::Image buttonOver();
juce::Image buttonDown();

// A new drawable of connection picture 0 to 8 (298.5 x 35); null for another index.
std::unique_ptr<juce::Drawable> connection(int index);
}
