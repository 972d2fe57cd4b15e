// Stand-in until the generated pictures are embedded: blank pictures of the right sizes.
#include "ui/Pictures.h"

namespace pictures
{
namespace
{
juce::Image blank(int w, int h)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    return image;
}
}

juce::Image mainBackground() { return blank(572, 284); }
juce::Image dialogBackground() { return blank(400, 200); }
juce::Image buttonNormal() { return blank(100, 44); }
juce::Image buttonOver() { return blank(100, 44); }
juce::Image buttonDown() { return blank(100, 44); }

std::unique_ptr<juce::Drawable> connection(int index)
{
    if (index < 0 || index >= connectionCount)
        return nullptr;
    auto drawable = std::make_unique<juce::DrawableRectangle>();
    drawable->setRectangle(juce::Parallelogram<float>(juce::Rectangle<float>(0.0f, 0.0f, 298.5f, 35.0f)));
    return drawable;
}
}
