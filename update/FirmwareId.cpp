#include "update/FirmwareId.h"

#include "platform/Platform.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace
{
// The descriptor's header sits 0x192 bytes after the base the caller names.
constexpr long descriptorOffset = 0x192;
constexpr uint16_t stringDescriptorType = 0x0300;

// One little-endian 16-bit word; false when the file ends first.
bool readWord(FILE* file, uint16_t& word)
{
    unsigned char bytes[2];
    if (std::fread(bytes, 1, 2, file) != 2)
        return false;
    word = (uint16_t) (bytes[0] | (bytes[1] << 8));
    return true;
}

// Reads the product-name descriptor at the current position into the record. The descriptor's
// bytes are stored one per word, in the word's high byte.
void readProductName(FILE* file, FirmwareIdRecord& record)
{
    uint16_t header = 0, type = 0;
    if (! readWord(file, header) || ! readWord(file, type))
        return;

    const int descriptorLength = header >> 8;
    if (descriptorLength < 4 || (descriptorLength % 2) != 0 || type != stringDescriptorType)
        return;

    // bLength is one byte, so at most 126 characters: the text always ends on a zero.
    const int count = (descriptorLength - 2) / 2;
    for (int k = 0; k < count; ++k)
    {
        uint16_t first = 0, second = 0;
        if (! readWord(file, first) || ! readWord(file, second))
            return;
        record.text[FirmwareIdRecord::productNameStart + k] = (char16_t) ((first >> 8) | second);
    }
}
}

juce::String FirmwareIdRecord::textAt(int first) const
{
    juce::String result;
    for (int i = first; i >= 0 && i < size && text[i] != 0; ++i)
        result += juce::String::charToString((juce::juce_wchar) text[i]);
    return result;
}

std::unique_ptr<FirmwareIdRecord> readFirmwareId(const wchar_t* path, int base)
{
    auto record = std::make_unique<FirmwareIdRecord>();

    if (path == nullptr || path[0] == 0 || ! platform::pathExists(path))
    {
        const char16_t error[] = u"error";
        for (int i = 0; error[i] != 0; ++i)
            record->text[i] = error[i];
        return record;
    }

    FILE* file = nullptr;
    if (platform::wfopen_s(&file, path, L"rb") != 0 || file == nullptr)
        return record;

    unsigned char version[FirmwareIdRecord::versionLength] = {};
    const size_t got = std::fread(version, 1, sizeof(version), file);
    for (size_t i = 0; i < got; ++i)
        record->text[i] = version[i];

    const long long position = (long long) base + descriptorOffset;
    if (position >= 0 && position <= LONG_MAX && std::fseek(file, (long) position, SEEK_SET) == 0)
        readProductName(file, *record);

    std::fclose(file);
    return record;
}
