#include "update/RegionBackup.h"

#include "devicelink/DeviceFrame.h"

#include <algorithm>

namespace
{
bool erased(const uint8_t* from, const uint8_t* to)
{
    return std::all_of(from, to, [](uint8_t b) { return b == 0xFF; });
}
}

bool onTheWayTo(const uint8_t* got, const uint8_t* target, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if ((got[i] & target[i]) != target[i])
            return false;
    return true;
}

bool holdsCutProgrammingOf(const uint8_t* region, size_t regionSize, const uint8_t* data, size_t dataSize)
{
    if (region == nullptr)
        return regionSize == 0;
    const size_t programmed = data != nullptr ? std::min(regionSize, dataSize) : 0;
    // The first block that differs from data is the one the cut stopped in.
    size_t block = 0;
    while (block < programmed)
    {
        const size_t length = std::min((size_t) DeviceFrame::blockSize, programmed - block);
        if (! std::equal(region + block, region + block + length, data + block))
        {
            if (! onTheWayTo(region + block, data + block, length))
                return false;
            return erased(region + block + length, region + regionSize);
        }
        block += length;
    }
    return erased(region + programmed, region + regionSize);
}

bool holdsToolsOwnImage(const uint8_t* region, size_t regionSize, const uint8_t* image, size_t imageSize)
{
    if (region == nullptr || regionSize == 0)
        return false;
    // A few programmed bytes agree with any image by chance (an erased byte is on its way to
    // every byte): they are a sparse record of the device's own. A region erased throughout is
    // one too.
    const auto programmed = std::count_if(region, region + regionSize, [](uint8_t b) { return b != 0xFF; });
    if (programmed < (std::ptrdiff_t) fewestBytesOfTheToolsImage)
        return false;
    return holdsCutProgrammingOf(region, regionSize, image, imageSize);
}
