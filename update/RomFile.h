#pragma once
// The rules of the firmware file that the user chooses: the fixed byte transform into the work
// file, the identity check against the device's identity bytes, and the update-file rules (size
// and signature). Free functions over files, so that they are tested and fuzzed on their own.

#include "platform/Platform.h"
#include "update/DeviceIdentity.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// The fixed bit transform of one firmware byte; applying it twice gives the byte back.
uint8_t transformRomByte(uint8_t in);

// Transforms the bytes in place, through a table of the 256 values.
void transformRomBytes(uint8_t* data, size_t count);

// Files the tool refuses before converting anything: the size no longer fits an int.
constexpr int64_t largestRomFileSize = 0x7FFFFFFF;

struct RomConversion
{
    bool opened = false;          // the chosen file could be opened and its size had
    bool workFileWritten = false; // the work file was created (it may be shorter than the file)
    int64_t size = 0;             // the chosen file's size
    int64_t written = 0;          // bytes converted into the work file
    // Every byte was read, transformed and written, and the work file is as long as the chosen
    // one: only then may the work file stand for the chosen file.
    bool complete = false;
    // What stopped it short: the chosen file could not be opened or read, or the work file
    // could not be created or written; `problem` names the file and the system's reason.
    enum class Failure
    {
        none,
        chosenFile,
        workFile
    };
    Failure failure = Failure::none;
    platform::FileProblem problem;
};

// Converts the whole chosen file into the work file, which is created anew under the work files'
// rules. The chosen file is opened as a file the user chose (without blocking, a regular file
// only). A short read or write leaves the work file with what was converted up to there, and the
// result not complete.
RomConversion convertRomFile(const juce::File& chosen, const juce::File& workFile);

// Where the identity bytes lie in a converted file.
constexpr int64_t identityOffsetA = 0x1FFF4;
constexpr int64_t identityOffsetB = 0x9E0000;
constexpr int identityLengthB = 2;

struct IdentityVerdict
{
    bool passed = false;
    // A device block that reads all 0xFF is erased flash, not an identity: it was not compared.
    bool erasedBlockSkipped = false;
    int64_t fileSize = 0;
};

// Compares the converted file with the device's identity blocks: 12 bytes at 0x1FFF4 with
// block A and, for a file of at least 0x9E0000 bytes, 2 bytes at 0x9E0000 with the first two of
// block B. A byte the file does not supply is a mismatch, also where an erased block is not
// compared.
IdentityVerdict checkIdentity(const juce::File& workFile, const uint8_t (&blockA)[deviceIdLength],
                              const uint8_t (&blockB)[deviceIdLength]);

// True when all 12 bytes of a block read 0xFF.
bool isErasedBlock(const uint8_t (&block)[deviceIdLength]);

enum class UpdateFileRule
{
    accepted,       // size and signature as a device firmware has them
    signatureWrong, // "The update file is modified!"
    tooSmall,       // below 256 KiB
    notMultiple     // not a multiple of 256 KiB
};

// The size rules, then the signature: byte 0 is 0x02 and the bytes at 0xFFF8 are "BD".
UpdateFileRule checkUpdateFileRules(const juce::File& updateFile, int64_t size);
