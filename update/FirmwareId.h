#pragma once
// The identity of a firmware image: its first 12 bytes (the version) and the product name that
// its USB string descriptor carries. Used for the device's identity bytes read back into a file
// and for the update file the user chooses.

#include <juce_core/juce_core.h>

#include <memory>

struct FirmwareIdRecord
{
    static constexpr int size = 143;
    static constexpr int versionLength = 12;
    // Characters 12-14 stay zero, so the version always reads as a terminated text.
    static constexpr int productNameStart = 15;
    static constexpr int maxProductNameLength = 126;

    // 16-bit characters: bytes 0-11 of the file, then zeros, then the product name, then zeros.
    char16_t text[size] = {};

    // The zero-terminated text that starts at the given character (0: the version, or "error").
    juce::String textAt(int first) const;
};

// Reads the record of the file at path; the descriptor is looked for at base + 0x192.
// Never null. A missing file (or an empty path) gives "error"; an existing file that cannot be
// opened gives a record of zeros.
std::unique_ptr<FirmwareIdRecord> readFirmwareId(const wchar_t* path, int base);
