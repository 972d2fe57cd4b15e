#include "EmbeddedImages.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace imagegen
{
namespace
{
constexpr std::size_t driverImageSize = 4096;
constexpr std::size_t deviceProgramSize = 65536;
constexpr std::size_t nameFieldSize = 16;
constexpr uint16_t sectorSizeKB = 128;

struct DriverRecipe
{
    const char* fileName;
    const char* codeMarker;     // the 16 bytes in place of the processor entry points
    const char* flashName;
    uint16_t sectorCount;
    uint32_t fillerSeed;
};

// Entries 1 and 4 are board configurations rather than single chips, so their names describe
// the combination (one 1 Gbit plus one 256 Mbit chip; two 1 Gbit chips).
const DriverRecipe catalogueDrivers[] = {
    { "driver_S29GL256_S.bin", "PLACEHOLDER DRV0", "S29GL256_S", 256, 0x51A70001u },
    { "driver_S29GL01G_256_S.bin", "PLACEHOLDER DRV1", "S29GL01G+256_S", 1280, 0x51A70002u },
    { "driver_S29GL512_S.bin", "PLACEHOLDER DRV2", "S29GL512_S", 512, 0x51A70003u },
    { "driver_S29GL01G_S.bin", "PLACEHOLDER DRV3", "S29GL01G_S", 1024, 0x51A70004u },
    { "driver_2x_S29GL01G_S.bin", "PLACEHOLDER DRV4", "2xS29GL01G_S", 2048, 0x51A70005u },
};

// Same flash and map as catalogue entry 2, different code: that is the point of this driver.
const DriverRecipe specialDriver = { "special_driver_S29GL512_S.bin", "PLACEHOLDER SPCL", "S29GL512_S", 512,
                                   0x51A70006u };

const char* const zeroImageFileName = "zero_image_4k.bin";
const char* const deviceProgramFileName = "device_program_64k.bin";
const char* const mcuName = "QVD828";

// Deterministic filler with no short period, so that a block landing at the wrong offset never
// compares equal by accident.
void fillPseudoRandom(std::vector<uint8_t>& bytes, std::size_t from, uint32_t seed)
{
    uint32_t state = seed;
    for (std::size_t i = from; i < bytes.size(); ++i)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<uint8_t>(state >> 24);
    }
}

void putText(std::vector<uint8_t>& bytes, std::size_t offset, const char* text, std::size_t fieldSize, uint8_t pad)
{
    const std::size_t length = std::strlen(text);
    if (length > fieldSize)
    {
        std::fprintf(stderr, "text does not fit its field: %s\n", text);
        std::abort();
    }
    std::memset(bytes.data() + offset, pad, fieldSize);
    std::memcpy(bytes.data() + offset, text, length);
}

void putLittleEndian16(std::vector<uint8_t>& bytes, std::size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

resourcegen::GeneratedFile buildDriver(const DriverRecipe& recipe)
{
    resourcegen::GeneratedFile image { recipe.fileName, std::vector<uint8_t>(driverImageSize) };
    auto& bytes = image.bytes;
    fillPseudoRandom(bytes, 0, recipe.fillerSeed);

    putText(bytes, 0, recipe.codeMarker, nameFieldSize, 0xFF);
    // One run of equal sectors, then the zero word that ends the map and starts the names.
    putLittleEndian16(bytes, 16, sectorSizeKB);
    putLittleEndian16(bytes, 18, recipe.sectorCount);
    std::memset(bytes.data() + 20, 0, 4);
    putText(bytes, 24, mcuName, nameFieldSize, 0xFF);
    putText(bytes, 40, recipe.flashName, nameFieldSize, 0xFF);
    return image;
}
}

std::vector<resourcegen::GeneratedFile> buildEmbeddedImages()
{
    std::vector<resourcegen::GeneratedFile> images;
    for (const auto& recipe : catalogueDrivers)
        images.push_back(buildDriver(recipe));

    images.push_back({ zeroImageFileName, std::vector<uint8_t>(driverImageSize, 0) });
    images.push_back(buildDriver(specialDriver));

    resourcegen::GeneratedFile program { deviceProgramFileName, std::vector<uint8_t>(deviceProgramSize) };
    fillPseudoRandom(program.bytes, 0, 0x51A70007u);
    putText(program.bytes, 0, "PLACEHOLDER PROG", nameFieldSize, 0xFF);
    images.push_back(std::move(program));
    return images;
}

bool writeEmbeddedImages(const std::string& directory, std::string* error)
{
    return resourcegen::writeFiles(directory, buildEmbeddedImages(), error);
}
}
