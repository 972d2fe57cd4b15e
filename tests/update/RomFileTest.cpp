// The firmware file's pure rules: the byte transform, the conversion into the work file, the
// identity check on bytes (erased blocks included) and the update-file rules.
#include "support/ByName.h"
#include "support/TempDirectory.h"
#include "update/RomFile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using Bytes = std::vector<uint8_t>;

// The expected outputs are fixed worked values; a change to the transform table shows up here
// before it reaches a device.
TEST(TransformRomByte, GivesTheWorkedValues)
{
    EXPECT_EQ(transformRomByte(0x00), 0xA6);
    EXPECT_EQ(transformRomByte(0xFF), 0x59);
    EXPECT_EQ(transformRomByte(0x12), 0x2E);
    // The signature of a good update file, as picked and as converted.
    EXPECT_EQ(transformRomByte(0x26), 0x02);
    EXPECT_EQ(transformRomByte(0x27), 0x42);
    EXPECT_EQ(transformRomByte(0x87), 0x44);
}

// Checking all 256 inputs proves the transform is an involution, so the same call both converts a
// picked file and undoes the conversion.
TEST(TransformRomByte, IsItsOwnInverseOverAllValues)
{
    for (int value = 0; value < 256; ++value)
        EXPECT_EQ(transformRomByte(transformRomByte((uint8_t) value)), value) << value;
}

// The buffer is 3 + 2304 + 5 = 2312 bytes, and (i * 7) / 9 climbs by at most one per step, so
// after the uint8_t wrap every value lands at several offsets within an eight-byte word.
TEST(TransformRomByte, ABufferGivesEveryByteItsValueWhereverItLies)
{
    // Every value at every place of an eight-byte word, from an odd start, with an odd tail.
    Bytes buffer(3 + 256 * 9 + 5);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t) ((i * 7) / 9);
    Bytes expected(buffer);
    for (auto& b : expected)
        b = transformRomByte(b);
    transformRomBytes(buffer.data() + 3, buffer.size() - 3);
    for (size_t i = 3; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], expected[i]) << "at " << i;
    // Byte 0 was 0 and would have become 0xA6 if touched, so this shows the call writes nothing
    // before its start pointer.
    EXPECT_EQ(buffer[0], 0);
}

// Each test gets its own temporary directory; write puts the given bytes into a named file inside
// it.
class RomFiles : public ::testing::Test
{
protected:
    juce::File write(const juce::String& name, const Bytes& bytes) { return temp.writeFile(name, bytes); }

    testsupport::ScopedTempDirectory temp;
};

TEST_F(RomFiles, ConversionReplacesTheWorkFileWithTheTransformedBytes)
{
    // The size 0x180001 is 1.5 MiB plus one byte, so the last chunk is odd. The `i >> 11` term
    // keeps the pattern from repeating with period 256.
    Bytes picked(0x180001);
    for (size_t i = 0; i < picked.size(); ++i)
        picked[i] = (uint8_t) (i * 7 + (i >> 11));
    const auto chosen = write("picked.bin", picked);
    // A longer work file from an earlier choice must not leave its tail behind.
    const auto work = write("tmpwrite.bin", Bytes(0x200000, 0x55));

    const auto result = convertRomFile(chosen, work);
    EXPECT_TRUE(result.opened);
    EXPECT_TRUE(result.workFileWritten);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.size, (int64_t) picked.size());
    EXPECT_EQ(result.written, (int64_t) picked.size());
    Bytes expected(picked);
    transformRomBytes(expected.data(), expected.size());
    EXPECT_EQ(testsupport::readFileBytes(work), expected);
}

// Even when the source can't be opened, the work file is truncated to zero bytes rather than
// keeping its old 16 bytes.
TEST_F(RomFiles, AFileThatCannotBeOpenedLeavesAnEmptyWorkFile)
{
    const auto work = write("tmpwrite.bin", Bytes(16, 0x55));
    const auto result = convertRomFile(temp.getFile("missing.bin"), work);
    EXPECT_FALSE(result.opened);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(work.existsAsFile());
    EXPECT_EQ(work.getSize(), 0);
}

// An empty source still counts as complete and yields an empty work file.
TEST_F(RomFiles, AnEmptyFileConvertsWholeAndAWorkFileThatCannotBeMadeDoesNot)
{
    const auto empty = convertRomFile(write("empty.bin", {}), temp.getFile("tmpwrite.bin"));
    EXPECT_TRUE(empty.complete);
    EXPECT_EQ(temp.getFile("tmpwrite.bin").getSize(), 0);

    // A folder of that name that is not empty can be neither deleted nor opened as a file.
    const auto folder = temp.getFile("folder.bin");
    folder.getChildFile("inside").create();
    const auto blocked = convertRomFile(write("picked.bin", Bytes(0x1000, 0x12)), folder);
    EXPECT_TRUE(blocked.opened);
    EXPECT_FALSE(blocked.workFileWritten);
    EXPECT_FALSE(blocked.complete);
}

// ---- Identity check ------------------------------------------------------------------------

const uint8_t deviceA[deviceIdLength] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
// Only the first two bytes of block B are non-zero; those are the bytes the check compares against
// offset 0x9E0000.
const uint8_t deviceB[deviceIdLength] = { 0x4B, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
const uint8_t erased[deviceIdLength] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

// `size` is the work file's length. `blockA` and `blockB` point to what the device reports.
// `passed` and `skipped` are the expected verdict.
struct IdentityCase
{
    const char* name;
    size_t size;
    bool fileHasA; // the file holds block A's bytes at 0x1FFF4 (else other bytes)
    bool fileHasB; // the file holds block B's first two bytes at 0x9E0000
    const uint8_t (*blockA)[deviceIdLength];
    const uint8_t (*blockB)[deviceIdLength];
    bool passed;
    bool skipped;
};

// Google Test calls this to print a row by its name in failure messages.
void PrintTo(const IdentityCase& row, std::ostream* os) { *os << row.name; }

class IdentityCheck : public RomFiles, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P(IdentityCheck, ComparesTheBlocksTheDeviceHas)
{
    const auto& row = GetParam();
    Bytes file(row.size, 0x33);
    // The bound stops writing at the file's end, so short files hold only part of block A, or none
    // of it. The filler 0x33 and the substitutes 0x80 + i and 0x77 never match the device's bytes.
    for (int i = 0; i < deviceIdLength && identityOffsetA + i < (int64_t) row.size; ++i)
        file[(size_t) identityOffsetA + (size_t) i] = row.fileHasA ? deviceA[i] : (uint8_t) (0x80 + i);
    for (int i = 0; i < identityLengthB && identityOffsetB + i < (int64_t) row.size; ++i)
        file[(size_t) identityOffsetB + (size_t) i] = row.fileHasB ? deviceB[i] : (uint8_t) 0x77;

    const auto verdict = checkIdentity(write("work.bin", file), *row.blockA, *row.blockB);
    EXPECT_EQ(verdict.passed, row.passed);
    EXPECT_EQ(verdict.erasedBlockSkipped, row.skipped);
    EXPECT_EQ(verdict.fileSize, (int64_t) row.size);
}

// The rows trace the size limits. At 0x1FFFF, block A (0x1FFF4 to 0x1FFFF) lacks its last byte and
// fails. At 0x9DFFFF, the file ends before block B, which is then not compared. At 0x9E0000 and
// 0x9E0001, B's bytes are absent or incomplete and the check fails, even when the device's B is
// erased. An erased device block passes with `skipped` set, but only if the other block and the
// file length allow it.
INSTANTIATE_TEST_SUITE_P(
    Blocks, IdentityCheck,
    ::testing::Values(IdentityCase { "Matching", 0x40000, true, true, &deviceA, &deviceB, true, false },
                      IdentityCase { "FirstDiffers", 0x40000, false, true, &deviceA, &deviceB, false, false },
                      IdentityCase { "TooShortForTheFirst", 0x1FFFF, true, true, &deviceA, &deviceB, false, false },
                      IdentityCase { "Empty", 0, true, true, &deviceA, &deviceB, false, false },
                      IdentityCase { "SecondNotReached", 0x9DFFFF, true, false, &deviceA, &deviceB, true, false },
                      IdentityCase { "SecondMissing", 0x9E0000, true, true, &deviceA, &deviceB, false, false },
                      IdentityCase { "SecondDiffers", 0x9E0002, true, false, &deviceA, &deviceB, false, false },
                      IdentityCase { "FirstErased", 0x40000, false, true, &erased, &deviceB, true, true },
                      IdentityCase { "FirstErasedFileTooShort", 0x1FFFF, false, true, &erased, &deviceB, false, false },
                      IdentityCase { "SecondErased", 0x9E0002, true, false, &deviceA, &erased, true, true },
                      IdentityCase { "SecondErasedFirstDiffers", 0x9E0002, false, false, &deviceA, &erased, false,
                                     true },
                      IdentityCase { "SecondErasedFileTooShort", 0x9E0001, true, false, &deviceA, &erased, false,
                                     false }),
    testsupport::ByName());

// Clearing a single bit in the last byte is enough to stop a block counting as erased.
TEST(ErasedBlock, IsAllFFOnly)
{
    uint8_t block[deviceIdLength];
    std::memset(block, 0xFF, sizeof(block));
    EXPECT_TRUE(isErasedBlock(block));
    block[11] = 0xFE;
    EXPECT_FALSE(isErasedBlock(block));
}

// ---- Update-file rules ---------------------------------------------------------------------

struct RuleCase
{
    const char* name;
    size_t size;
    uint8_t first;
    uint8_t signature0;
    UpdateFileRule rule;
};

void PrintTo(const RuleCase& row, std::ostream* os) { *os << row.name; }

// The file is zeros apart from byte 0 and the signature pair at 0xFFF8. Good rows use 0x02, 0x42
// and 0x44, which are the converted values of 0x26, 0x27 and 0x87.
class UpdateFileRules : public RomFiles, public ::testing::WithParamInterface<RuleCase>
{
};

TEST_P(UpdateFileRules, TheFirstThatAppliesDecides)
{
    const auto& row = GetParam();
    Bytes file(row.size, 0x00);
    if (! file.empty())
        file[0] = row.first;
    // Files too short to reach offset 0xFFF9 get no signature.
    if (file.size() > 0xFFF9)
    {
        file[0xFFF8] = row.signature0;
        file[0xFFF9] = 0x44;
    }
    const auto written = write("update.bin", file);
    EXPECT_EQ(checkUpdateFileRules(written, (int64_t) row.size), row.rule);
}

// TooSmall and NotAMultiple carry a correct signature yet are still rejected, which shows the size
// rules are checked before the bytes. 0x40000 and 0x80000 pass, 0x3FFFF and 0x50000 do not.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateFileRules,
    ::testing::Values(RuleCase { "TooSmallWhateverItHolds", 0x3FFFF, 0x02, 0x42, UpdateFileRule::tooSmall },
                      RuleCase { "NotAMultiple", 0x50000, 0x02, 0x42, UpdateFileRule::notMultiple },
                      RuleCase { "Good", 0x40000, 0x02, 0x42, UpdateFileRule::accepted },
                      RuleCase { "GoodAndLarge", 0x80000, 0x02, 0x42, UpdateFileRule::accepted },
                      RuleCase { "WrongFirstByte", 0x40000, 0x03, 0x42, UpdateFileRule::signatureWrong },
                      RuleCase { "WrongSignature", 0x40000, 0x02, 0x43, UpdateFileRule::signatureWrong }),
    testsupport::ByName());

// The size passed in satisfies the size rules, but the file no longer exists, so its signature
// bytes can't be read and the rule falls to signatureWrong.
TEST_F(RomFiles, AFileGoneSinceItsSizeWasTakenHasTheWrongSignature)
{
    EXPECT_EQ(checkUpdateFileRules(temp.getFile("gone.bin"), 0x40000), UpdateFileRule::signatureWrong);
}
}
