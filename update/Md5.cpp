// MD5 after RFC 1321. Whole blocks are hashed straight from the caller's bytes; only a block
// split across two updates goes through the context's buffer.
#include "update/Md5.h"

#include <cstring>

namespace
{
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_M_IX86) \
    || defined(_M_X64) || defined(_M_ARM64)
// On targets known to be little-endian each message word is read with one memcpy. Every other
// target takes the byte-by-byte path, which yields the same value on any byte order.
constexpr bool littleEndian = true;
#else
constexpr bool littleEndian = false;
#endif

// Reads four bytes as one word, least significant byte first, which is how MD5 orders its message
// words. The memcpy rather than a pointer cast keeps reads from an unaligned caller buffer legal.
inline uint32_t loadLittleEndian(const uint8_t* p)
{
    if constexpr (littleEndian)
    {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    else
    {
        return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
    }
}

// Writes byte by byte, so it needs no byte-order test. It serves both the bit count appended in
// MD5Final and the digest words.
inline void storeLittleEndian(uint8_t* p, uint32_t word)
{
    p[0] = (uint8_t) word;
    p[1] = (uint8_t) (word >> 8);
    p[2] = (uint8_t) (word >> 16);
    p[3] = (uint8_t) (word >> 24);
}

// Every step below passes an s between 4 and 23, never 0 or 32, so neither shift reaches the word
// width, where the result would be undefined.
inline uint32_t rotateLeft(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four rounds' steps. Each sum adds the terms that do not depend on b (the word the
// previous step just produced) first, so that only the last term waits for it. In G the two
// halves never share a bit, so their OR is a sum and the half without b goes in early.
#define MD5_STEP_F(a, b, c, d, x, s, t) \
    a = rotateLeft(a + (x) + (t) + (((c ^ d) & b) ^ d), s) + b
#define MD5_STEP_G(a, b, c, d, x, s, t) \
    a = rotateLeft(a + (x) + (t) + (c & ~d) + (b & d), s) + b
#define MD5_STEP_H(a, b, c, d, x, s, t) \
    a = rotateLeft(a + (x) + (t) + ((c ^ d) ^ b), s) + b
#define MD5_STEP_I(a, b, c, d, x, s, t) \
    a = rotateLeft(a + (x) + (t) + (c ^ (b | ~d)), s) + b

// Only the first byte is set and the rest are zero: one 1 bit after the message, then zeros.
// MD5Final takes between 1 and 64 bytes of it, so the array always suffices.
const uint8_t padding[64] = { 0x80 };
}

// Mixes one 64-byte block into state. The sixteen words are loaded first, so block may be either
// the caller's bytes or the context buffer.
void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittleEndian(block + 4 * i);

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];

    // Round 1
    MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478u);
    MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756u);
    MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070dbu);
    MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceeeu);
    MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0fafu);
    MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62au);
    MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613u);
    MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501u);
    MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8u);
    MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7afu);
    MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1u);
    MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7beu);
    MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122u);
    MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193u);
    MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438eu);
    MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821u);

    // Round 2
    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562u);
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340u);
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51u);
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aau);
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105du);
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681u);
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6u);
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6u);
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87u);
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14edu);
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905u);
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8u);
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9u);
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8au);

    // Round 3
    MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942u);
    MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681u);
    MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122u);
    MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380cu);
    MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44u);
    MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9u);
    MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60u);
    MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70u);
    MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6u);
    MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fau);
    MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085u);
    MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05u);
    MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039u);
    MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5u);
    MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8u);
    MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665u);

    // Round 4
    MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244u);
    MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97u);
    MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7u);
    MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039u);
    MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3u);
    MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92u);
    MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47du);
    MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1u);
    MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4fu);
    MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314u);
    MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1u);
    MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82u);
    MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235u);
    MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391u);

    // The rounds' result is added to the incoming state rather than replacing it, so each block's
    // hash builds on all earlier blocks.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

// Must come before the first MD5Update, and again before reuse, since MD5Final zeroes the whole
// context. count holds the message length in bits, low word first.
void MD5Init(MD5_CTX* context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(MD5_CTX* context, const uint8_t* input, std::size_t inputLength)
{
    if (inputLength == 0)
        return;

    // Bytes already waiting in the buffer.
    std::size_t index = (context->count[0] >> 3) & 0x3F;

    // The waiting-byte index above is taken from the old count, before this input is added.
    // Summing in 64 bits carries from the low word into the high one: count[0] 0xFFFFFFF8 plus one
    // byte gives count[0] 0 and count[1] 1.
    const uint64_t bits = (((uint64_t) context->count[1] << 32) | context->count[0]) + ((uint64_t) inputLength << 3);
    context->count[0] = (uint32_t) bits;
    context->count[1] = (uint32_t) (bits >> 32);

    std::size_t used = 0;
    if (index != 0)
    {
        // Example: with 20 bytes waiting, 44 are missing. An input of 30 bytes is only appended.
        // An input of 100 bytes fills the block with 44, hashes it, and leaves 56 for the loop,
        // too few for a whole block, so they go to the buffer.
        const std::size_t missing = 64 - index;
        if (inputLength < missing)
        {
            std::memcpy(context->buffer + index, input, inputLength);
            return;
        }
        std::memcpy(context->buffer + index, input, missing);
        MD5Transform(context->state, context->buffer);
        used = missing;
    }

    for (; used + 64 <= inputLength; used += 64)
        MD5Transform(context->state, input + used);

    // Fewer than 64 bytes remain. The buffer is empty at this point, so they start at its
    // beginning.
    std::memcpy(context->buffer, input + used, inputLength - used);
}

void MD5Final(uint8_t digest[16], MD5_CTX* context)
{
    // The length is captured before padding because the padding's own MD5Update calls raise count.
    uint8_t length[8];
    storeLittleEndian(length, context->count[0]);
    storeLittleEndian(length + 4, context->count[1]);

    // Pad to 56 bytes modulo 64, then the length makes the last block whole.
    const std::size_t index = (context->count[0] >> 3) & 0x3F;
    // Example: index 60 gives 120 − 60 = 60 bytes of padding, reaching 120, which is 56 modulo 64.
    // The 8 length bytes then end a second block. Index 0 needs 56 bytes of padding.
    const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, padding, padLength);
    // After the padding, exactly 8 bytes are missing from a block, so this update completes it
    // through MD5Transform and leaves the buffer empty.
    MD5Update(context, length, 8);

    // The digest is the four state words in order, each least significant byte first.
    for (int i = 0; i < 4; ++i)
        storeLittleEndian(digest + 4 * i, context->state[i]);

    // Nothing of the message stays behind in memory.
    std::memset(context, 0, sizeof *context);
}
