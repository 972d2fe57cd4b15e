// Writes the tool's pictures into a directory (normally resources/):
//   make_pictures <directory>
#include "PictureGenerator.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }

    // Drawing touches JUCE's shared caches; this releases them again at the end.
    juce::ScopedJuceInitialiser_GUI juce;

    const auto pictures = picturegen::buildPictures();
    std::string error;
    if (! resourcegen::writeFiles(argv[1], pictures, &error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (const auto& picture : pictures)
        std::printf("%s/%s (%zu bytes)\n", argv[1], picture.fileName.c_str(), picture.bytes.size());
    return 0;
}
