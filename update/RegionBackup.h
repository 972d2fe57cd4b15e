#pragma once
// What a backup of the device's region at 0x40000 may hold. The update rewrites that region with
// the tool's own device image before it writes the backup back, so a region read in the middle
// of an interrupted update is the tool's image, not the device's data.

#include <cstddef>
#include <cstdint>

// True when the region holds what the tool itself leaves there in the middle of an update: the
// image, whole or a part of it from its start, then erased flash up to the region's end. A region
// erased throughout is not counted: it cannot be told from a device whose region is empty.
bool holdsToolsOwnImage(const uint8_t* region, size_t regionSize, const uint8_t* image, size_t imageSize);
