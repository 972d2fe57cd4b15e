#include "update/RegionBackup.h"

#include <algorithm>

bool holdsToolsOwnImage(const uint8_t* region, size_t regionSize, const uint8_t* image, size_t imageSize)
{
    if (region == nullptr || regionSize == 0)
        return false;
    const auto erased = [](uint8_t b) { return b == 0xFF; };
    const uint8_t* end = region + regionSize;
    if (std::all_of(region, end, erased))
        return false;

    // The longest prefix of the image the region holds; the programming stops at any block, and
    // an image's own erased bytes may run on into the erased flash after it.
    const size_t limit = image != nullptr ? std::min(regionSize, imageSize) : 0;
    const uint8_t* differs = std::mismatch(region, region + limit, image).first;
    return std::all_of(differs, end, erased);
}
