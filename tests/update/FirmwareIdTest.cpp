// The firmware identity record read from real files: the version bytes, the product-name
// descriptor with good and bad headers, and the missing file.
#include <gtest/gtest.h>

#include "support/ByName.h"
#include "support/TempDirectory.h"
#include "update/FirmwareId.h"

#include <vector>

namespace
{
constexpr int descriptorOffset = 0x192;

// The first 12 characters of the record as numbers.
std::vector<int> versionOf(const FirmwareIdRecord& record)
{
    return std::vector<int>(record.text, record.text + FirmwareIdRecord::versionLength);
}

// Everything but the given range must be zero.
void expectZeroOutside(const FirmwareIdRecord& record, int first, int end)
{
    for (int i = 0; i < FirmwareIdRecord::size; ++i)
    {
        if (i < first || i >= end)
        {
            EXPECT_EQ((int) record.text[i], 0) << "character " << i;
        }
    }
}

class FirmwareId : public ::testing::Test
{
protected:
    std::unique_ptr<FirmwareIdRecord> read(const juce::File& file, int base)
    {
        return readFirmwareId(file.getFullPathName().toWideCharPointer(), base);
    }

    testsupport::ScopedTempDirectory temp;
};

TEST_F(FirmwareId, MissingFileOrEmptyPathGivesError)
{
    for (const wchar_t* path : { L"", (const wchar_t*) nullptr })
    {
        auto record = readFirmwareId(path, 0xFEE);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->textAt(0), "error");
        expectZeroOutside(*record, 0, 5);
    }

    auto record = read(temp.getFile("qvd_read_version.bin"), 0xFEE);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->textAt(0), "error");
    expectZeroOutside(*record, 0, 5);
}

// The device's identity file is 12 bytes; its descriptor offset lies far beyond it.
TEST_F(FirmwareId, IdentityFileGivesTheTwelveBytesZeroExtendedAndNoText)
{
    std::vector<uint8_t> bytes { 'V', '2', '.', '0', '3', 0x00, 0x7F, 0x80, 0x9E, 0xC3, 0xFE, 0xFF };
    const auto file = temp.writeFile("qvd_read_version.bin", bytes);

    auto record = read(file, 0xFEE);

    EXPECT_EQ(versionOf(*record), std::vector<int>(bytes.begin(), bytes.end()));
    EXPECT_EQ(record->textAt(0), "V2.03") << "the version text ends at its first zero byte";
    expectZeroOutside(*record, 0, FirmwareIdRecord::versionLength);
}

TEST_F(FirmwareId, ShortFileLeavesTheMissingVersionCharactersZero)
{
    const auto file = temp.writeFile("short.bin", { 1, 2, 3, 4, 5 });

    auto record = read(file, 0);

    EXPECT_EQ(versionOf(*record), (std::vector<int> { 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0 }));
    expectZeroOutside(*record, 0, 5);
}

// A file with a product-name descriptor: each descriptor byte sits in the high byte of a
// little-endian word; the low byte of the header word is junk that must not matter.
struct DescriptorFile
{
    int length;                   // bLength
    uint16_t type;                // the second header word
    std::vector<uint16_t> first;  // a(k) per character
    std::vector<uint16_t> second; // b(k) per character
    size_t cutAfter;              // bytes of the descriptor kept (from the header on)
};

std::vector<uint8_t> makeFile(int base, const DescriptorFile& d)
{
    std::vector<uint8_t> bytes((size_t) (base + descriptorOffset), 0xA5);
    for (int i = 0; i < 12; ++i)
        bytes[(size_t) i] = (uint8_t) ('A' + i);

    std::vector<uint8_t> descriptor;
    auto word = [&](uint16_t w) {
        descriptor.push_back((uint8_t) (w & 0xFF));
        descriptor.push_back((uint8_t) (w >> 8));
    };
    word((uint16_t) ((d.length << 8) | 0x55));
    word(d.type);
    for (size_t k = 0; k < d.first.size(); ++k)
    {
        word(d.first[k]);
        word(d.second[k]);
    }
    descriptor.resize(std::min(descriptor.size(), d.cutAfter));
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    return bytes;
}

// The usual encoding of a UTF-16 text: first byte then second byte, each in a high byte.
DescriptorFile descriptorOf(const std::u16string& text, int length, uint16_t type = 0x0300, size_t cutAfter = 100000)
{
    DescriptorFile d { length, type, {}, {}, cutAfter };
    for (char16_t c : text)
    {
        d.first.push_back((uint16_t) ((c & 0xFF) << 8));
        d.second.push_back((uint16_t) (c & 0xFF00));
    }
    return d;
}

struct DescriptorCase
{
    const char* name;
    DescriptorFile file;
    std::u16string expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class FirmwareIdDescriptor : public FirmwareId, public ::testing::WithParamInterface<DescriptorCase>
{
};

TEST_P(FirmwareIdDescriptor, YieldsTheProductNameOnlyForAnAcceptedDescriptor)
{
    const DescriptorCase& c = GetParam();
    constexpr int base = 0x1FFEE;
    const auto file = temp.writeFile("rom.bin", makeFile(base, c.file));

    auto record = read(file, base);

    EXPECT_EQ(record->textAt(0), "ABCDEFGHIJKL");
    const std::u16string name(record->text + FirmwareIdRecord::productNameStart);
    EXPECT_EQ(name, c.expected);
    expectZeroOutside(*record, 0, FirmwareIdRecord::productNameStart + (int) c.expected.size());
    for (int i = FirmwareIdRecord::versionLength; i < FirmwareIdRecord::productNameStart; ++i)
        EXPECT_EQ((int) record->text[i], 0);
}

const std::u16string twelve = u"QVD828 Prog\u4E2D";
const std::u16string longest(126, u'x');

INSTANTIATE_TEST_SUITE_P(
    FirmwareId, FirmwareIdDescriptor,
    ::testing::Values(
        DescriptorCase { "TwelveCharacters", descriptorOf(twelve, 0x1A), twelve },
        DescriptorCase { "LengthCountsNotTheFile", descriptorOf(twelve, 0x0A), u"QVD8" },
        DescriptorCase { "LongestFillsTheRecord", descriptorOf(longest, 0xFE), longest },
        DescriptorCase { "SecondWordLowByteOrsIntoTheCharacter",
                         DescriptorFile { 6, 0x0300, { 0x4100, 0x4200 }, { 0x0004, 0x0000 }, 100000 }, u"EB" },
        DescriptorCase { "LengthZero", descriptorOf(twelve, 0), u"" },
        DescriptorCase { "LengthTwo", descriptorOf(twelve, 2), u"" },
        DescriptorCase { "OddLength", descriptorOf(twelve, 0x1B), u"" },
        DescriptorCase { "TypeNotString", descriptorOf(twelve, 0x1A, 0x0301), u"" },
        DescriptorCase { "TypeWithLowByte", descriptorOf(twelve, 0x1A, 0x0303), u"" },
        DescriptorCase { "HeaderCutShort", descriptorOf(twelve, 0x1A, 0x0300, 3), u"" },
        DescriptorCase { "FileEndsAfterFiveCharacters", descriptorOf(twelve, 0x1A, 0x0300, 4 + 5 * 4), u"QVD82" },
        DescriptorCase { "FileEndsInsideACharacter", descriptorOf(twelve, 0x1A, 0x0300, 4 + 5 * 4 + 2), u"QVD82" }),
    testsupport::ByName());
}
