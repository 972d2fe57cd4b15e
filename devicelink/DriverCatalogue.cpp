/*
 * Reads the layout of the embedded driver images and builds catalogue entries from the first five.
 * readSectorMap and DriverImageInfo::parse both step through the image in 4-byte words from offset
 * 16, the first collecting sector groups, the second looking for the zero word before the two
 * 16-byte name fields. Each catalogue entry keeps a pointer to the embedded bytes and copies of
 * the parsed names.
 */
#include "devicelink/DriverCatalogue.h"

#include <QVDResources.h>

#include <cstring>

namespace
{
constexpr int mapOffset = 16;
constexpr int nameFieldSize = 16;

uint32_t readLittleEndian32(const uint8_t* p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

// A name field without its trailing 0xFF padding, zero-terminated; other bytes stay as they are.
void copyName(char (&name)[18], const uint8_t* field)
{
    // Only trailing 0xFF bytes go, so an all-0xFF field gives an empty name and at most 16 bytes
    // plus the terminator fill the 18-byte buffer.
    int length = nameFieldSize;
    while (length > 0 && field[length - 1] == 0xFF)
        --length;
    std::memcpy(name, field, (size_t) length);
    name[length] = 0;
}

juce::String latin1ToString(const char* text)
{
    juce::String result;
    // Each byte becomes the character of the same code: 0xE9 becomes U+00E9.
    for (auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p)
        result += juce::String::charToString((juce::juce_wchar) *p);
    return result;
}

void copyText(char (&dest)[18], const char (&src)[18])
{
    // At most 17 bytes are copied, so dest is always terminated; names from copyName never exceed
    // 16.
    const size_t length = strnlen(src, sizeof(dest) - 1);
    std::memcpy(dest, src, length);
    dest[length] = 0;
}

const uint8_t* bytes(const char* data) { return reinterpret_cast<const uint8_t*>(data); }
}

std::vector<SectorGroup> readSectorMap(const uint8_t* image, int length)
{
    std::vector<SectorGroup> groups;
    if (image == nullptr)
        return groups;
    for (int offset = mapOffset; offset + 4 <= length; offset += 4)
    {
        // Two little-endian 16-bit halves: bytes 04 00 08 00 at offset 16 read as 8 sectors of 4
        // KB.
        const SectorGroup group { (uint16_t) (image[offset] | (image[offset + 1] << 8)),
                                  (uint16_t) (image[offset + 2] | (image[offset + 3] << 8)) };
        // A zero count ends the map even when the size half is not zero, so this can stop sooner
        // than parse, which needs the whole word zero.
        if (group.sectorCount == 0)
            break;
        groups.push_back(group);
    }
    return groups;
}

DriverImageInfo::DriverImageInfo(const uint8_t* data, int length)
{
    // path stays empty: parse fills only the names and the status.
    mcuName[0] = 0;
    flashName[0] = 0;
    path[0] = 0;
    parse(data, length);
}

void DriverImageInfo::parse(const uint8_t* data, int length)
{
    mcuName[0] = 0;
    flashName[0] = 0;
    status = STATUS_NO_NAMES;
    if (data == nullptr)
        return;

    // Only whole words inside the image count; a zero word without room for both names after it
    // is not a header end.
    for (int offset = mapOffset; offset + 4 <= length; offset += 4)
    {
        if (readLittleEndian32(data + offset) != 0)
            continue;
        const int namesOffset = offset + 4;
        // The first zero word decides: when the names do not fit after it the scan ends with
        // STATUS_NO_NAMES and empty names rather than looking further. A zero word at offset 24
        // puts the names at 28 and 44, so length must reach 60.
        if (namesOffset + 2 * nameFieldSize > length)
            return;
        copyName(mcuName, data + namesOffset);
        copyName(flashName, data + namesOffset + nameFieldSize);
        status = STATUS_OK;
        return;
    }
}

juce::String DriverImageInfo::getMcuName() const { return latin1ToString(mcuName); }

juce::String DriverImageInfo::getFlashName() const { return latin1ToString(flashName); }

// The binary data's pointers are constant-initialised in their own file, so reading them here
// during dynamic initialisation is safe.
const EmbeddedImage embeddedImageTable[IMAGE_COUNT] = {
    { bytes(QVDResources::driver_S29GL256_S_bin), (uint32_t) QVDResources::driver_S29GL256_S_binSize },
    { bytes(QVDResources::driver_S29GL01G_256_S_bin), (uint32_t) QVDResources::driver_S29GL01G_256_S_binSize },
    { bytes(QVDResources::driver_S29GL512_S_bin), (uint32_t) QVDResources::driver_S29GL512_S_binSize },
    { bytes(QVDResources::driver_S29GL01G_S_bin), (uint32_t) QVDResources::driver_S29GL01G_S_binSize },
    { bytes(QVDResources::driver_2x_S29GL01G_S_bin), (uint32_t) QVDResources::driver_2x_S29GL01G_S_binSize },
    { bytes(QVDResources::zero_image_4k_bin), (uint32_t) QVDResources::zero_image_4k_binSize },
    { bytes(QVDResources::special_driver_S29GL512_S_bin), (uint32_t) QVDResources::special_driver_S29GL512_S_binSize },
    { bytes(QVDResources::device_program_64k_bin), (uint32_t) QVDResources::device_program_64k_binSize },
};

// References into the table, so its order must match EmbeddedImageIndex.
const EmbeddedImage& zeroImage4K = embeddedImageTable[IMAGE_ZERO_4K];
const EmbeddedImage& specialDriverImage = embeddedImageTable[IMAGE_SPECIAL_DRIVER];
const EmbeddedImage& deviceImage64K = embeddedImageTable[IMAGE_DEVICE_64K];

DriverCatalogue::DriverCatalogue() : DriverCatalogue(embeddedImageTable + IMAGE_CATALOGUE_FIRST, IMAGE_CATALOGUE_COUNT) {}

DriverCatalogue::DriverCatalogue(const EmbeddedImage* images, int count)
{
    for (int i = 0; i < count; ++i)
    {
        // The status is not checked; a failed parse leaves both names empty.
        const DriverImageInfo info(images[i].data, (int) images[i].size);
        FlashDriverEntry entry {};
        entry.image = images[i].data;
        entry.size = (int32_t) images[i].size;
        copyText(entry.mcuName, info.mcuName);
        copyText(entry.flashName, info.flashName);
        add(entry);
    }
}
