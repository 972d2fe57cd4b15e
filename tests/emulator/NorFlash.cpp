/*
 * Holds the chip as a byte vector that starts at FF, with clip bounding every access so that
 * anything past the end is ignored. erase and fill set whole byte values, program ANDs new data
 * into the cells, and programCut builds on program to model an interrupted write. read and write
 * copy bytes directly, without the NOR rules.
 */
#include "emulator/NorFlash.h"

#include <algorithm>

namespace emulator
{
NorFlash::NorFlash(std::string model, size_t size) : modelName(std::move(model)), cells(size, 0xFF) {}

size_t NorFlash::clip(uint64_t offset, size_t length) const
{
    if (offset >= cells.size())
        return 0;
    // Example: on a 16-byte chip, offset 12 with length 10 gives 4.
    return static_cast<size_t>(std::min<uint64_t>(length, cells.size() - offset));
}

void NorFlash::erase(size_t offset, size_t length)
{
    fill(offset, length, 0xFF);
}

void NorFlash::program(size_t offset, const uint8_t* data, size_t length)
{
    const size_t n = clip(offset, length);
    for (size_t i = 0; i < n; ++i)
        cells[offset + i] &= data[i];
}

void NorFlash::programCut(size_t offset, const uint8_t* data, size_t length, size_t whole, uint8_t bitsCleared)
{
    whole = std::min(whole, length);
    program(offset, data, whole);
    if (whole < length && clip(offset + whole, 1) == 1)
        cells[offset + whole] &= static_cast<uint8_t>(~(~data[whole] & bitsCleared));
}

std::vector<uint8_t> NorFlash::read(size_t offset, size_t length) const
{
    std::vector<uint8_t> out(length, 0xFF);
    // min(offset, size) keeps the iterator in range when clip returns 0.
    std::copy_n(cells.begin() + static_cast<std::ptrdiff_t>(std::min(offset, cells.size())), clip(offset, length),
                out.begin());
    return out;
}

void NorFlash::write(size_t offset, const uint8_t* data, size_t length)
{
    std::copy_n(data, clip(offset, length), cells.begin() + static_cast<std::ptrdiff_t>(std::min(offset, cells.size())));
}

void NorFlash::fill(size_t offset, size_t length, uint8_t value)
{
    std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(std::min(offset, cells.size())), clip(offset, length), value);
}
}
