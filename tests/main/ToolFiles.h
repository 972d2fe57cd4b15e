#pragma once
// Firmware files and device contents for the tests and benchmarks of the whole tool: what the
// user picks, what the tool turns it into, and what the emulated device holds before an update.
// No test framework here, so that the benchmarks can use it too.

#include "emulator/EmulatedProgrammer.h"
#include "support/Pattern.h"
#include "update/RomFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tooltest
{
using Bytes = std::vector<uint8_t>;

// The device's identity as the tests put it into the emulated flash.
inline Bytes identityA() { return { 0x51, 0x56, 0x44, 0x38, 0x32, 0x38, 0x2D, 0x56, 0x32, 0x2E, 0x30, 0x33 }; }
inline Bytes identityB() { return { 0x4B, 0x52, 0x56, 0x4E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 }; }

using testsupport::pattern;

// A firmware file as the user picks it: once converted, it holds the given identity at 0x1FFF4
// (and the first two bytes of idB at 0x9E0000 when it reaches that far), the signature of a good
// update file, and a pattern elsewhere.
inline Bytes firmwareFile(size_t size, const Bytes& idA = identityA(), const Bytes& idB = identityB(),
                          uint32_t seed = 1)
{
    Bytes converted = pattern(size, seed);
    auto put = [&](size_t offset, const Bytes& bytes, size_t count) {
        for (size_t i = 0; i < count && i < bytes.size() && offset + i < size; ++i)
            converted[offset + i] = bytes[i];
    };
    put(0, { 0x02 }, 1);
    put(0xFFF8, { 0x42, 0x44 }, 2);
    put((size_t) identityOffsetA, idA, idA.size());
    put((size_t) identityOffsetB, idB, (size_t) identityLengthB);

    Bytes picked(converted);
    transformRomBytes(picked.data(), picked.size());
    return picked;
}

// The file as the tool converts it (what the flash holds after an update).
inline Bytes converted(Bytes picked)
{
    transformRomBytes(picked.data(), picked.size());
    return picked;
}

// What the device holds in its first MiB before any update: an old firmware and the device's
// own data (the region at 0x40000 among it). The identity bytes go on top of it.
constexpr size_t deviceContentSize = 0x100000;
inline Bytes deviceContent() { return pattern(deviceContentSize, 99); }

// The programmer the tool is tested against: a 32 MiB flash of a model its drivers know.
inline emulator::EmulatedProgrammer::Config deviceConfig()
{
    emulator::EmulatedProgrammer::Config config;
    config.flashModel = "S29GL256_S";
    config.flashSize = 32u * 1024 * 1024;
    return config;
}

// What the device holds before any update: its first MiB and both identity blocks.
inline void fillAsDelivered(emulator::EmulatedProgrammer& device)
{
    device.setFlashBytes(0, deviceContent());
    device.setFlashBytes((size_t) identityOffsetA, identityA());
    device.setFlashBytes((size_t) identityOffsetB, identityB());
}

// The flash after a clean update of `picked` over `before`: the converted file from offset 0,
// everything else as it was. A file longer than `before` is all there is up to its end.
inline Bytes flashAfterUpdate(Bytes before, const Bytes& picked)
{
    const Bytes programmed = converted(picked);
    if (programmed.size() > before.size())
        before.resize(programmed.size());
    std::copy(programmed.begin(), programmed.end(), before.begin());
    return before;
}
}
