#pragma once
// MD5 message digest (RFC 1321), the tool's own: the checksum thread shows the digest of the
// chosen file so that the user can compare it with the one published for the firmware.

#include <cstddef>
#include <cstdint>

struct MD5_CTX
{
    uint32_t state[4];  // A, B, C, D
    uint32_t count[2];  // message length in bits, modulo 2^64, low word first
    uint8_t buffer[64]; // bytes of a block not yet complete
};

// Starts a new digest.
void MD5Init(MD5_CTX* context);

// Adds inputLength bytes to the message.
void MD5Update(MD5_CTX* context, const uint8_t* input, std::size_t inputLength);

// Pads the message, writes the 16 digest bytes and clears the context.
void MD5Final(uint8_t digest[16], MD5_CTX* context);

// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
