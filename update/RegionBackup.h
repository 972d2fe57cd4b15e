#pragma once
// What a backup of the device's region at 0x40000 may hold. The update rewrites that region with
// the tool's own device image before it writes the backup back, so a region read in the middle
// of an interrupted update is the tool's image, not the device's data.

#include <cstddef>
#include <cstdint>

// NOR programming only clears bits, so a byte that a cut programming left on its way to `target`
// still has every bit set that is set in target (an erased byte is on its way to any byte).
bool onTheWayTo(const uint8_t* got, const uint8_t* target, size_t size);

// What programming `data` from the region's start leaves wherever a cut stops it: whole blocks of
// data as the link sends them (DeviceFrame::blockSize), then one block on its way to data's block,
// then erased flash up to the region's end. Past data's end the region must be erased. The whole
// of data, and a region erased throughout, count too.
bool holdsCutProgrammingOf(const uint8_t* region, size_t regionSize, const uint8_t* data, size_t dataSize);

// Fewer programmed (not erased) bytes than this are the device's own, whatever they agree with.
constexpr size_t fewestBytesOfTheToolsImage = 16;

// True when the region holds what the tool itself leaves there in the middle of an update: the
// image programmed from the region's start, whole or cut (holdsCutProgrammingOf), with at least
// fewestBytesOfTheToolsImage bytes programmed. A region erased throughout, or nearly so, is not
// counted: it cannot be told from a device whose region is empty or holds a few bytes of its own.
bool holdsToolsOwnImage(const uint8_t* region, size_t regionSize, const uint8_t* image, size_t imageSize);
