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

// Gives the button the normal, over and down pictures, scaled into the button's own size at their
// proportions. A click counts where the picture's alpha is above hitThreshold; at 0 the whole
// button takes it.
void setButtonImages(juce::ImageButton& button, float hitThreshold = 0.0f);
}
