#pragma once
// The wire format of the programmer: every message is one System Exclusive frame
// F0 00 6E 3C 7D <command> <parameters...> F7, with 7-bit parameter bytes, word addresses in four
// 7-bit groups and data blocks packed 7-in-8. Frames carry no length.
//
// Everything here writes into buffers the caller provides and allocates nothing, so the link can
// build and take apart frames on the MIDI input thread at full speed.

#include <cstdint>

// Command codes (byte 5 of a frame).
enum DeviceCommand
{
    CMD_ACK = 0x00,            // tool: ask for the next read packet; device: status of a step
    CMD_DATA = 0x01,           // tool: one packed 4096-byte block; device: one read packet
    CMD_SET_ADDRESS = 0x02,    // word address, direction 00 write / 01 read
    CMD_LOAD_DRIVER = 0x03,    // the blocks that follow are a flash driver for the processor
    CMD_ERASE_SECTOR = 0x04,   // word address of the sector
    CMD_TEST_FLASH = 0x05,     // 14-bit flash id
    CMD_IDENTIFY = 0x08,       // discovery ping: port index, 01
    CMD_IDENTIFY_REPLY = 0x09  // port index echoed, optional full-speed flag
};

struct DeviceFrame
{
    static constexpr int headerSize = 6;             // F0 00 6E 3C 7D cmd
    static constexpr int blockSize = 4096;           // data bytes of every block
    static constexpr int trailerSize = 4;            // checksum trailer of a full-speed read block
    static constexpr int packedBlockSize = 4682;     // 585 groups of 7+1, then one group of 1+1
    static constexpr int dataFrameSize = headerSize + packedBlockSize + 1;  // 4689
    static constexpr int minimumSize = 8;            // smallest frame the tool accepts
    static constexpr int minimumReadPacketSize = 10; // a read packet below this carries no data

    static constexpr int ackSize = 8;
    static constexpr int setAddressSize = 12;
    static constexpr int loadDriverSize = 7;
    static constexpr int eraseSectorSize = 11;
    static constexpr int testFlashSize = 9;
    static constexpr int identifySize = 9;

    // Writes the four 7-bit groups of the word address (byteAddress / 2), high group first.
    // Only the low 28 bits of the word address travel.
    static void encodeWordAddress(uint32_t byteAddress, uint8_t* out);

    // Each builder writes one complete frame at `out` and returns its length.
    static int buildAck(uint8_t* out);
    static int buildSetAddress(uint8_t* out, uint32_t byteAddress, bool read);
    static int buildLoadDriver(uint8_t* out);
    static int buildEraseSector(uint8_t* out, uint32_t byteAddress);
    static int buildTestFlash(uint8_t* out, int flashId);
    static int buildIdentify(uint8_t* out, int portIndex);
    // CMD_DATA with the 4096 bytes at `block` packed: always dataFrameSize bytes.
    static int buildData(uint8_t* out, const uint8_t* block);

    // Packs 4096 bytes into packedBlockSize bytes: groups of 7 with their bit 7s cleared, each
    // followed by a byte collecting those bits (the group's first byte in the highest used bit).
    static void packBlock(const uint8_t* block, uint8_t* out);

    // Unpacks the packed bytes of a device read packet and appends the data at dest + position.
    // Data that would go at or beyond `capacity` is dropped rather than written. Returns the new
    // position: the old one plus the data bytes the packet carried, never more than capacity.
    static int unpack(const uint8_t* packed, int packedSize, uint8_t* dest, int position, int capacity);

    // The command of an incoming message when it is a frame the tool handles (CMD_ACK, CMD_DATA,
    // CMD_IDENTIFY_REPLY); -1 for everything else: not System Exclusive, shorter than 8 bytes,
    // another manufacturer, or a command the device never sends.
    static int accept(const uint8_t* message, int size);

    // The two read-block checksums over 4096 bytes seen as 256 rows of 16; the trailer of a good
    // block holds oddSum then evenSum, each as 16 bits, low byte first.
    static uint32_t evenSum(const uint8_t* block);
    static uint32_t oddSum(const uint8_t* block);
    // True when the 4 bytes after the 4096 data bytes at `block` match its checksums.
    static bool trailerMatches(const uint8_t* block);
};
