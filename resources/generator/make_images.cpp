// Writes the placeholder embedded images into a directory (normally resources/):
//   make_images <directory>
#include "EmbeddedImages.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // Exit code 2 means a wrong argument count, 1 means a failed write, and 0 means success.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }

    // All images are built first. writeFiles gets the directory argument unchanged and puts its
    // failure text into error.
    const auto images = imagegen::buildEmbeddedImages();
    std::string error;
    if (! resourcegen::writeFiles(argv[1], images, &error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The listing is printed only after writeFiles has succeeded, one line per image with its byte
    // count.
    for (const auto& image : images)
        std::printf("%s/%s (%zu bytes)\n", argv[1], image.fileName.c_str(), image.bytes.size());
    return 0;
}
