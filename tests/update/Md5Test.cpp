// The tool's MD5: the RFC 1321 test suite, the padding at the block boundaries, updates split
// anywhere, the bit count past 32 bits, and agreement with the system's md5sum on a larger file.
#include <gtest/gtest.h>

#include "support/Pattern.h"
#include "support/TempDirectory.h"
#include "update/Md5.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace
{
// The digest of the bytes, fed to MD5Update in pieces of the given sizes (repeated; the last
// piece takes what is left). An empty list feeds everything at once.
std::string md5Of(const std::vector<uint8_t>& bytes, const std::vector<std::size_t>& pieces = {})
{
    MD5_CTX context;
    MD5Init(&context);
    std::size_t done = 0;
    for (std::size_t k = 0; done < bytes.size(); ++k)
    {
        std::size_t n = pieces.empty() ? bytes.size() : pieces[k % pieces.size()];
        n = std::min(n, bytes.size() - done);
        MD5Update(&context, bytes.data() + done, n);
        done += n;
    }
    uint8_t digest[16];
    MD5Final(digest, &context);
    return juce::String::toHexString(digest, 16, 0).toStdString();
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Md5, Rfc1321TestSuite)
{
    const struct
    {
        const char* message;
        const char* digest;
    } suite[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto& vector : suite)
    {
        SCOPED_TRACE(vector.message);
        EXPECT_EQ(md5Of(bytesOf(vector.message)), vector.digest);
    }
}

// Around 56 and 64 bytes the padding and the length either share the last block or need one
// more; the expected digests come from an independent implementation.
TEST(Md5, PaddingAtTheBlockBoundaries)
{
    const struct
    {
        std::size_t length;
        const char* digest;
    } cases[] = {
        { 55, "ef1772b6dff9a122358552954ad0df65" },  { 56, "3b0c8ac703f828b04c6c197006d17218" },
        { 57, "652b906d60af96844ebd21b674f35e93" },  { 63, "b06521f39153d618550606be297466d5" },
        { 64, "014842d480b571495a4a0363793f7367" },  { 65, "c743a45e0d2e6a95cb859adae0248435" },
        { 119, "8a7bd0732ed6a28ce75f6dabc90e1613" }, { 120, "5f61c0ccad4cac44c75ff505e1f1e537" },
        { 128, "e510683b3f5ffe4093d021808bc6ff70" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(md5Of(std::vector<uint8_t>(c.length, 'a')), c.digest);
    }
}

// Whatever the pieces, the digest is that of the whole message: the buffered part of a block
// and the blocks hashed straight from the input join up.
TEST(Md5, UpdatesSplitAnywhereGiveTheSameDigest)
{
    const auto message = testsupport::pattern(1000, 7);
    const std::string whole = md5Of(message);

    const std::vector<std::vector<std::size_t>> pieceSizes = { { 1 }, { 63 }, { 64 }, { 65 }, { 1, 63 }, { 64, 1 },
                                                                { 127, 3, 200 }, { 0, 5 } };
    for (const auto& pieces : pieceSizes)
    {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        EXPECT_EQ(md5Of(message, pieces), whole);
    }

    // Two updates, split at every position.
    for (std::size_t split = 0; split <= message.size(); ++split)
        ASSERT_EQ(md5Of(message, { split, message.size() - split }), whole) << "split at " << split;
}

TEST(Md5, FinalClearsTheContext)
{
    MD5_CTX context;
    MD5Init(&context);
    const auto message = bytesOf("secret firmware");
    MD5Update(&context, message.data(), message.size());
    uint8_t digest[16];
    MD5Final(digest, &context);

    const auto* raw = reinterpret_cast<const uint8_t*>(&context);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof context), std::vector<uint8_t>(sizeof context, 0));
}

// Files over 512 MiB count more than 2^32 bits: the low word carries into the high one, and the
// closing length holds both (low word first).
TEST(Md5, BitCountCarriesIntoTheHighWord)
{
    MD5_CTX context;
    MD5Init(&context);
    context.count[0] = 0xFFFFFE00u; // one block short of 2^32 bits
    const uint8_t bytes[128] = {};
    MD5Update(&context, bytes, sizeof bytes);
    EXPECT_EQ(context.count[0], 0x200u);
    EXPECT_EQ(context.count[1], 1u);
}

// The system's md5sum over a file of a few MiB, fed the way the checksum thread reads it.
TEST(Md5, AgreesWithTheSystemMd5sum)
{
    testsupport::ScopedTempDirectory temp;
    const auto bytes = testsupport::pattern(3 * 1024 * 1024 + 12345, 1321);
    const juce::File file = temp.writeFile("random.bin", bytes);

    juce::ChildProcess md5sum;
    if (! md5sum.start(juce::StringArray { "md5sum", file.getFullPathName() }))
        GTEST_SKIP() << "no md5sum program on this system (Windows has none)";
    const juce::String output = md5sum.readAllProcessOutput();
    ASSERT_TRUE(md5sum.waitForProcessToFinish(60000));
    ASSERT_EQ(md5sum.getExitCode(), 0u) << output;

    EXPECT_EQ(md5Of(bytes, { 131072 }), output.substring(0, 32).toStdString());
}
}
