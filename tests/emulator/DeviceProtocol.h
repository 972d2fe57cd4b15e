#pragma once
// The programmer's wire format as the emulated device sees it: frame layout, 7-in-8 packing,
// word addresses, read-block checksums, and builders for the frames of both sides.
//
// This is written independently of the device link's own code on purpose: a mistake in one side
// must not be mirrored by the other, or the tests would agree with a wrong link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulator
{
using Bytes = std::vector<uint8_t>;

// Command codes (byte 5 of a frame).
enum : uint8_t
{
    CMD_ACK = 0x00,
    CMD_DATA = 0x01,
    CMD_SET_ADDRESS = 0x02,
    CMD_LOAD_DRIVER = 0x03,
    CMD_ERASE_SECTOR = 0x04,
    CMD_TEST_FLASH = 0x05,
    CMD_IDENTIFY = 0x08,
    CMD_IDENTIFY_REPLY = 0x09
};

constexpr int kHeaderSize = 6;          // F0 00 6E 3C 7D cmd
constexpr int kBlockSize = 4096;        // data bytes of one block in either direction
constexpr int kTrailerSize = 4;         // oddSum, evenSum, each low byte first
constexpr int kPackedBlockSize = 4682;  // 585 groups of 7+1, then a group of 1+1
constexpr int kHostDataFrameSize = kHeaderSize + kPackedBlockSize + 1;  // 4689

// 7-in-8 packing: groups of up to 7 bytes, each followed by one byte that holds their bit 7s,
// the group's first byte in the highest used bit.
Bytes pack7(const uint8_t* data, size_t size);
inline Bytes pack7(const Bytes& data) { return pack7(data.data(), data.size()); }

// Inverse of pack7: groups of up to 8 bytes, the last of each holding the bit 7s of the others.
// Strict, as the device must be with what it receives: false when a byte has bit 7 set or a bit
// byte carries bits that belong to no data byte. `out` receives the data in either case.
bool unpack7(const uint8_t* packed, size_t size, Bytes& out);

// Number of packed bytes that carry `dataSize` data bytes.
size_t packedSize(size_t dataSize);

// Word addresses travel as four 7-bit groups, high group first; byte address = word address x 2.
std::array<uint8_t, 4> encodeWordAddress(uint32_t byteAddress);
uint32_t decodeWordAddress(const uint8_t* fourBytes);  // returns the byte address

// Read-block checksums over 4096 data bytes (256 rows of 16), modulo 65536.
uint16_t evenSum(const uint8_t* block4096);
uint16_t oddSum(const uint8_t* block4096);
// The 4-byte trailer that follows a full-speed read block: oddSum, then evenSum, low bytes first.
std::array<uint8_t, 4> checksumTrailer(const uint8_t* block4096);

// Frames the tool sends (used by tests to drive the emulator).
namespace host
{
Bytes ack();                                           // F0 00 6E 3C 7D 00 00 F7
Bytes data(const uint8_t* block4096);                  // CMD_DATA with one packed block
Bytes data(const Bytes& block);                        // pads a shorter block with FF
Bytes setAddress(uint32_t byteAddress, bool read);
Bytes loadDriver();
Bytes eraseSector(uint32_t byteAddress);
Bytes testFlash(int flashId = 0);
Bytes identify(int portIndex);
}

// Frames the device sends.
namespace device
{
Bytes ack(uint8_t status);
Bytes identifyReply(int portIndex, bool withFlag, bool fullSpeed);
Bytes readPacket(bool last, const uint8_t* data, size_t size);
}

// Splits a device read packet (F0 00 6E 3C 7D 01 flag packed... F7) into its flag and data.
// False when the frame is no read packet or its packing is broken.
bool parseReadPacket(const Bytes& frame, bool& last, Bytes& data);

// A flash-driver image: 16 bytes of code, the sector map, a zero word, then the MCU and flash
// names padded with FF; the rest filled with `fill`.
struct SectorGroup
{
    uint16_t sectorSizeKB;
    uint16_t sectorCount;
};
Bytes buildDriverImage(const std::vector<SectorGroup>& map, const std::string& mcuName,
                       const std::string& flashName, size_t size = kBlockSize, uint8_t fill = 0xC3);

// What the device reads from a driver's header. `valid` is false when the header has no
// terminating entry with room for both names after it, or the map holds no sector.
struct DriverHeader
{
    bool valid = false;
    std::vector<SectorGroup> map;
    std::string mcuName;
    std::string flashName;
};
DriverHeader parseDriverHeader(const uint8_t* image, size_t size);
}
