// The pictures are generated into resources/ (resources/generator, target generate_pictures) and
// embedded by the qvd_resources binary-data target.
#include "ui/Pictures.h"

#include "QVDResources.h"

namespace pictures
{
namespace
{
// A pointer to embedded bytes and their length, as the resource target supplies them.
struct EmbeddedPicture
{
    const char* data;
    int size;
};

// Yields a null image when the bytes cannot be decoded as a picture.
juce::Image decode(const char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

// There is no range check here: index must lie in 0 to connectionCount - 1, which connection()
// checks before calling. The table is built on first use.
const EmbeddedPicture& connectionPicture(int index)
{
    static const EmbeddedPicture table[connectionCount] = {
        { QVDResources::connection_0_svg, QVDResources::connection_0_svgSize },
        { QVDResources::connection_1_svg, QVDResources::connection_1_svgSize },
        { QVDResources::connection_2_svg, QVDResources::connection_2_svgSize },
        { QVDResources::connection_3_svg, QVDResources::connection_3_svgSize },
        { QVDResources::connection_4_svg, QVDResources::connection_4_svgSize },
        { QVDResources::connection_5_svg, QVDResources::connection_5_svgSize },
        { QVDResources::connection_6_svg, QVDResources::connection_6_svgSize },
        { QVDResources::connection_7_svg, QVDResources::connection_7_svgSize },
        { QVDResources::connection_8_svg, QVDResources::connection_8_svgSize },
    };
    return table[index];
}
}

juce::Image mainBackground()
{
    return decode(QVDResources::main_background_png, QVDResources::main_background_pngSize);
}

juce::Image dialogBackground()
{
    return decode(QVDResources::dialog_background_png, QVDResources::dialog_background_pngSize);
}

juce::Image buttonNormal() { return decode(QVDResources::button_normal_png, QVDResources::button_normal_pngSize); }
juce::Image buttonOver() { return decode(QVDResources::button_over_png, QVDResources::button_over_pngSize); }
juce::Image buttonDown() { return decode(QVDResources::button_down_png, QVDResources::button_down_pngSize); }

// Unlike the cached images, each call parses the data again and returns a drawable the caller
// alone owns. An out-of-range index gives null instead of reading past the table.
std::unique_ptr<juce::Drawable> connection(int index)
{
    if (index < 0 || index >= connectionCount)
        return nullptr;
    const auto& picture = connectionPicture(index);
    return juce::Drawable::createFromImageData(picture.data, (size_t) picture.size);
}

void setButtonImages(juce::ImageButton& button, float hitThreshold)
{
    // The leading false keeps the bounds the caller sets instead of resizing the button to the
    // picture. Full opacity and a transparent overlay colour leave each picture as drawn, in every
    // state.
    button.setImages(false, true, true,
                     buttonNormal(), 1.0f, juce::Colours::transparentBlack,
                     buttonOver(), 1.0f, juce::Colours::transparentBlack,
                     buttonDown(), 1.0f, juce::Colours::transparentBlack, hitThreshold);
}
}
