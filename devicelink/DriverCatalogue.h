#pragma once
// The flash-driver images built into the tool and the catalogue of drivers used to detect the
// device's flash. A driver image starts with 16 bytes of processor code, then its sector map (one
// SectorGroup per run of equal sectors, little-endian) ended by a zero word, then the MCU name and
// the flash name, 16 bytes each, padded with 0xFF.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// One run of equal sectors in a driver image's sector map; a count of 0 ends the map.
struct SectorGroup
{
    uint16_t sectorSizeKB;
    uint16_t sectorCount;
};

// The sector map of a driver image, in flash order: the groups from offset 16 up to the first one
// with a count of 0. Stops at the end of the image whatever it holds, so a damaged or cut image
// gives a shorter (possibly empty) map, never a read past length.
std::vector<SectorGroup> readSectorMap(const uint8_t* image, int length);

// The names a driver image carries.
class DriverImageInfo
{
public:
    DriverImageInfo(const uint8_t* data, int length);

    // Fills both names and the status from the image. Reads nothing at or past length.
    void parse(const uint8_t* data, int length);

    // The names as text; bytes above 0x7F read as Latin-1 so that no byte is lost.
    juce::String getMcuName() const;
    juce::String getFlashName() const;

    enum
    {
        STATUS_OK = 0,
        STATUS_NO_NAMES = 2 // no terminating zero word with both names after it
    };

    char mcuName[18];
    char flashName[18];
    wchar_t path[260];
    int32_t status;
};

// One embedded image: points into the tool's binary data.
struct EmbeddedImage
{
    const uint8_t* data;
    uint32_t size;
};

// Positions in embeddedImageTable.
enum EmbeddedImageIndex
{
    IMAGE_CATALOGUE_FIRST = 0,  // entries 0 to 4: the catalogue drivers
    IMAGE_CATALOGUE_COUNT = 5,
    IMAGE_ZERO_4K = 5,
    IMAGE_SPECIAL_DRIVER = 6,
    IMAGE_DEVICE_64K = 7,
    IMAGE_COUNT = 8
};

// The eight embedded images: the five catalogue drivers, the 4 KiB zero image, the special
// driver of the update and the 64 KiB device program.
extern const EmbeddedImage embeddedImageTable[IMAGE_COUNT];
extern const EmbeddedImage& zeroImage4K;
extern const EmbeddedImage& specialDriverImage;
extern const EmbeddedImage& deviceImage64K;

// One catalogue record: an embedded driver with its names.
struct FlashDriverEntry
{
    const uint8_t* image; // not owned
    int32_t size;
    char mcuName[18];
    char flashName[18];
};

// The drivers tried, in order, to detect the device's flash. Built once and read by index.
class DriverCatalogue : public juce::Array<FlashDriverEntry>
{
public:
    // From catalogue entries 0 to 4 of embeddedImageTable.
    DriverCatalogue();
    // From any list of images; the parse status is not consulted, so an image without names
    // still becomes an entry, with empty names.
    DriverCatalogue(const EmbeddedImage* images, int count);
};
