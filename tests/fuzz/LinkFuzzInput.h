#pragma once
// The layout of a fuzz input for the link's receive path, shared by the fuzz target that decodes
// it and the generator of the seed corpus that writes it.
//
// An input is a setup byte, the parameters of the state it sets up, then steps until the input
// ends. Reading past the end gives zeros, so every byte string decodes to something.
//
//   setup byte:  bits 0-4 the state (modulo StateCount), bit 6 the device answers in full-speed
//                mode, bit 7 word addressing.
//   step byte:   bits 0-3 the kind (modulo StepCount), bits 4-7 a modifier whose meaning depends
//                on the kind.

#include "FuzzSupport.h"

#include <cstdint>
#include <vector>

namespace linkfuzz
{
using Bytes = std::vector<uint8_t>;

// What the link is doing when the steps begin.
enum State : uint8_t
{
    NotConnected,     // no scan yet, no ports
    ScanFirstPass,    // the first pass: pings only, no input listens
    ScanListening,    // a later pass, inputs listening, no device has answered yet
    ScanWithOutputs,  // a later pass after an answer: the pinged outputs stay open
    ConnectedIdle,    // the programmer was found, nothing has run
    DriverDownload,   // a driver download (operation parameters follow)
    FlashTest,        // after a driver, a flash test (operation parameters follow)
    Erase,            // after a driver, an erase (operation parameters follow)
    ProgramMemory,    // after a driver, programming from memory (operation parameters follow)
    ProgramFile,      // after a driver, programming from a file (operation parameters follow)
    Read,             // after a driver, a read (operation parameters follow)
    AfterRead,        // a one-block read that completed
    AbortedDownload,  // a download the device stopped with status 2
    ReadGaveUp,       // a read that stayed silent through all its retries
    StateCount
};
constexpr uint8_t setupFullSpeed = 0x40;
constexpr uint8_t setupWords = 0x80;

enum StepKind : uint8_t
{
    RawSysEx,      // u16 length, body: F0 body F7 (modifier bit 0: without the F7)
    FramedSysEx,   // command byte, u16 length, body: F0 00 6E 3C 7D command body F7
    ReadPacket,    // u16 count, data: a well-packed read packet (modifier bit 0: flagged last)
    WholeBlock,    // seed byte: 4096 bytes as read packets (modifier bits: 0 trailer, 1 corrupt
                   // trailer, 2 two packets instead of one)
    Ack,           // status byte: F0 00 6E 3C 7D 00 status F7
    IdentifyReply, // port byte, flag byte (modifier bit 0: the 8-byte form without the flag;
                   // bits 1-3: the input it comes from, see sourceOf)
    ShortMessage,  // status byte, two data bytes: a channel or system message, not SysEx
    Ticks,         // 1 + modifier timer ticks
    Start,         // operation byte, then its parameters: starts an operation
    StepCount
};

enum Operation : uint8_t
{
    OpDriver,        // group count byte, groups (u16 size in KiB, u16 count), image size choice byte
    OpDriverFile,    // file choice
    OpTestFlash,     // u16 flash id
    OpErase,         // file choice, page, flash offset, length, file offset (numbers)
    OpProgramMemory, // page, flash offset, length (numbers)
    OpProgramFile,   // file choice, page, file offset, flash offset, length (numbers)
    OpRead,          // file choice, page, flash offset, length (numbers)
    OpRestartRead,
    OpRescan,        // byte: bit 0 full speed
    OpWordMode,      // byte: bit 0 words
    OperationCount
};

// A number parameter: a choice byte, then what the choice needs.
enum NumberKind : uint8_t
{
    NumZero,
    NumByte,     // byte
    NumBlocks,   // byte x 4096
    NumSectors,  // byte x 128 KiB
    NumRaw16,    // u16
    NumRaw32,    // u32, any int32 value
    NumMinusOne,
    NumMax,      // INT32_MAX
    NumberKindCount
};

// For a driver file, the existing files and "***" all stand for a valid driver image.
enum FileChoice : uint8_t
{
    FileNone,      // "" (a null path for a driver file)
    FileProgram,   // an existing 10000-byte file (the read file, for reads)
    FileEmpty,     // an existing empty file (the read file, for reads)
    FileMissing,   // a path in a directory that does not exist
    FileTooLong,   // a path of 300 characters
    FileMemory,    // "***": the data in memory (the read file, for reads)
    FileChoiceCount
};

// Image sizes of OpDriver (by the choice byte, modulo the count).
constexpr int driverImageSizes[] = { 12, 20, 64, 4096, 3 * 4096 + 100 };

class Reader : public fuzzsupport::ByteReader
{
public:
    using ByteReader::ByteReader;

    int32_t number()
    {
        switch (byte() % NumberKindCount)
        {
            case NumZero: return 0;
            case NumByte: return byte();
            case NumBlocks: return byte() * 0x1000;
            case NumSectors: return byte() * 0x20000;
            case NumRaw16: return u16();
            case NumRaw32: return (int32_t) u32();
            case NumMinusOne: return -1;
            default: return INT32_MAX;
        }
    }
};

// Writes inputs in the layout above, for the seed corpus.
class Writer : public fuzzsupport::ByteWriter<Writer>
{
public:
    Writer(State state, bool fullSpeed, bool words)
    {
        byte((uint8_t) (state | (fullSpeed ? setupFullSpeed : 0) | (words ? setupWords : 0)));
    }

    // Numbers in their shortest form.
    Writer& number(int32_t v)
    {
        if (v == 0)
            return byte(NumZero);
        if (v == -1)
            return byte(NumMinusOne);
        if (v > 0 && v < 256)
            return byte(NumByte).byte((uint8_t) v);
        if (v > 0 && v % 0x20000 == 0 && v / 0x20000 < 256)
            return byte(NumSectors).byte((uint8_t) (v / 0x20000));
        if (v > 0 && v % 0x1000 == 0 && v / 0x1000 < 256)
            return byte(NumBlocks).byte((uint8_t) (v / 0x1000));
        if (v > 0 && v < 0x10000)
            return byte(NumRaw16).u16((uint16_t) v);
        return byte(NumRaw32).u32((uint32_t) v);
    }
    Writer& file(FileChoice f) { return byte(f); }

    Writer& step(StepKind kind, uint8_t modifier = 0) { return byte((uint8_t) (kind | (modifier << 4))); }

    Writer& rawSysEx(const Bytes& body, bool withEnd = true)
    {
        return step(RawSysEx, withEnd ? 0 : 1).u16((uint16_t) body.size()).append(body);
    }
    Writer& frame(uint8_t command, const Bytes& body)
    {
        return step(FramedSysEx).byte(command).u16((uint16_t) body.size()).append(body);
    }
    Writer& packet(bool last, const Bytes& data)
    {
        return step(ReadPacket, last ? 1 : 0).u16((uint16_t) data.size()).append(data);
    }
    Writer& block(uint8_t seed, bool trailer, bool corruptTrailer = false, bool split = false)
    {
        return step(WholeBlock, (uint8_t) ((trailer ? 1 : 0) | (corruptTrailer ? 2 : 0) | (split ? 4 : 0))).byte(seed);
    }
    Writer& ack(uint8_t status) { return step(Ack).byte(status); }
    Writer& identify(uint8_t port, uint8_t flag, bool withFlag, uint8_t source)
    {
        return step(IdentifyReply, (uint8_t) ((withFlag ? 0 : 1) | (source << 1))).byte(port).byte(flag);
    }
    Writer& shortMessage(uint8_t status, uint8_t d1, uint8_t d2) { return step(ShortMessage).byte(status).byte(d1).byte(d2); }
    Writer& ticks(int count) { return step(Ticks, (uint8_t) (count - 1)); }
    Writer& start(Operation op) { return step(Start).byte(op); }
};

// The 4096 bytes of a WholeBlock step.
inline Bytes blockData(uint8_t seed)
{
    Bytes block(4096);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : block)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    return block;
}
}
