#pragma once
// A simulated NOR flash chip: erased bytes read FF, programming can only clear bits. Offsets are
// counted from the start of the chip. Not thread-safe; EmulatedProgrammer guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulator
{
class NorFlash
{
public:
    NorFlash(std::string model, size_t size);

    const std::string& model() const { return modelName; }
    size_t size() const { return cells.size(); }

    // The part of [offset, offset + length) that lies on the chip, in bytes (0 when none does).
    size_t clip(uint64_t offset, size_t length) const;

    void erase(size_t offset, size_t length);                        // to FF
    void program(size_t offset, const uint8_t* data, size_t length); // old AND new
    // What a programming cut part-way leaves: the first `whole` bytes programmed, the byte after
    // them with only those of its cleared bits that `bitsCleared` names, the rest as it was.
    void programCut(size_t offset, const uint8_t* data, size_t length, size_t whole, uint8_t bitsCleared);

    // Direct access for tests, bypassing NOR rules. Out-of-range parts are ignored (reads give FF).
    std::vector<uint8_t> read(size_t offset, size_t length) const;
    void write(size_t offset, const uint8_t* data, size_t length);
    void fill(size_t offset, size_t length, uint8_t value);

    const uint8_t* data() const { return cells.data(); }

private:
    std::string modelName;
    std::vector<uint8_t> cells;
};
}
