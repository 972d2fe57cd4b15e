/*
 * Builds driver images byte by byte and checks how the catalogue code reads them: the sector map
 * from offset 16 up to a zero entry, and the two 16-byte name fields after the first zero word.
 * The helpers lay out a header as 16 code bytes, four little-endian bytes per sector group, a zero
 * word and the names. They then pad or cut it to a chosen length, so each case can put the zero
 * word or a name just inside or just outside the length handed over. The embedded tables are
 * checked against expected sizes, names and maps, and the default catalogue against the first five
 * table entries.
 */
#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// ---- Building driver headers --------------------------------------------------------------

// A 16-byte name field: the text, padded with 0xFF.
std::string field(const std::string& text)
{
    // resize pads with 0xFF when the text is shorter and cuts it at 16 bytes when it is longer;
    // "QVD828" gains ten 0xFF bytes.
    std::string f = text;
    f.resize(16, '\xFF');
    return f;
}

// Code bytes, sector map, zero word, the two name fields, then filler up to size (or cut at size).
std::vector<uint8_t> header(const std::vector<SectorGroup>& map, const std::string& mcuField,
                            const std::string& flashField, size_t size)
{
    std::vector<uint8_t> image(16, 0xC3);
    // Each group is two 16-bit little-endian values, size then count: { 128, 512 } gives the bytes
    // 80 00 00 02.
    for (const auto& g : map)
        image.insert(image.end(), { (uint8_t) g.sectorSizeKB, (uint8_t) (g.sectorSizeKB >> 8),
                                    (uint8_t) g.sectorCount, (uint8_t) (g.sectorCount >> 8) });
    // This zero word ends the map; with one group it sits at 20, so the names run from 24 and 40
    // and end at 56, the offsets the length cases below are measured against.
    image.insert(image.end(), 4, 0);
    image.insert(image.end(), mcuField.begin(), mcuField.end());
    image.insert(image.end(), flashField.begin(), flashField.end());
    // Filler 0x5A never forms a zero word; a smaller size cuts the image instead, which lets a
    // case end inside the map, the zero word or a name.
    image.resize(size, 0x5A);
    return image;
}

std::vector<uint8_t> standardHeader(size_t size)
{
    return header({ { 128, 512 } }, field("QVD828"), field("S29GL512_S"), size);
}

// 16 bytes of code, then non-zero words up to size.
std::vector<uint8_t> withoutZeroWord(size_t size) { return std::vector<uint8_t>(size, 0x5A); }

// An image cut short: its first bytes, the zero word sits where a standard header puts it.
std::vector<uint8_t> cut(std::vector<uint8_t> image, size_t length)
{
    image.resize(length);
    return image;
}

// What follows an image in memory when the caller hands over a length shorter than its buffer:
// a complete header tail that a search running past the end would take for its own.
const std::vector<uint8_t> decoyTail = [] {
    // The tail starts with a zero word, so a parser reading past the given length would find it at
    // once and take the decoy names.
    std::vector<uint8_t> tail(4, 0);
    for (const auto& f : { field("DECOY_MCU"), field("DECOY_FLASH") })
        tail.insert(tail.end(), f.begin(), f.end());
    tail.resize(128, 0);
    return tail;
}();
}

// ---- Embedded images and catalogue ----------------------------------------------------------

struct EmbeddedExpectation
{
    // Index into embeddedImageTable; the first five rows must have index equal to their position,
    // since the catalogue test looks them up by position.
    int index;
    uint32_t size;
    const char* flashName; // null: not a driver, no header
    uint16_t sectorCount;
};

const EmbeddedExpectation embeddedExpectations[] = {
    { 0, 4096, "S29GL256_S", 256 },
    { 1, 4096, "S29GL01G+256_S", 1280 },
    { 2, 4096, "S29GL512_S", 512 },
    { 3, 4096, "S29GL01G_S", 1024 },
    { 4, 4096, "2xS29GL01G_S", 2048 },
    { IMAGE_ZERO_4K, 4096, nullptr, 0 },
    { IMAGE_SPECIAL_DRIVER, 4096, "S29GL512_S", 512 },
    { IMAGE_DEVICE_64K, 65536, nullptr, 0 },
};

TEST(EmbeddedImages, SizesNamesAndSectorMaps)
{
    for (const auto& e : embeddedExpectations)
    {
        SCOPED_TRACE("entry " + std::to_string(e.index));
        const auto& image = embeddedImageTable[e.index];
        ASSERT_NE(image.data, nullptr);
        EXPECT_EQ(image.size, e.size);
        if (e.flashName == nullptr)
            continue;

        // One group of 128 KiB sectors, the zero word at 20, the names at 24 and 40.
        const auto map = readSectorMap(image.data, (int) image.size);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map[0].sectorSizeKB, 128);
        EXPECT_EQ(map[0].sectorCount, e.sectorCount);
        // With one group, bytes 20 to 23 are the zero word that ends the map.
        EXPECT_EQ(std::vector<uint8_t>(image.data + 20, image.data + 24), std::vector<uint8_t>(4, 0));

        const DriverImageInfo info(image.data, (int) image.size);
        EXPECT_EQ(info.status, DriverImageInfo::STATUS_OK);
        EXPECT_STREQ(info.mcuName, "QVD828");
        EXPECT_STREQ(info.flashName, e.flashName);
        EXPECT_LE(std::strlen(e.flashName), 16u);
    }
}

TEST(EmbeddedImages, ZeroImageIsZeroAndSpecialDriverCodeDiffersFromItsCatalogueTwin)
{
    const auto& zero = zeroImage4K;
    EXPECT_TRUE(std::all_of(zero.data, zero.data + zero.size, [](uint8_t b) { return b == 0; }));
    // The zero word is found at once and the "names" there are zero bytes: empty, but found.
    const DriverImageInfo info(zero.data, (int) zero.size);
    EXPECT_EQ(info.status, DriverImageInfo::STATUS_OK);
    EXPECT_STREQ(info.mcuName, "");
    EXPECT_STREQ(info.flashName, "");

    const auto& twin = embeddedImageTable[2];
    const auto& special = specialDriverImage;
    // Sizes are asserted equal first, because the last comparison reads twin's bytes over
    // special's length.
    ASSERT_EQ(special.size, twin.size);
    EXPECT_NE(std::memcmp(special.data, twin.data, 16), 0) << "entry code";
    EXPECT_NE(std::memcmp(special.data + 56, twin.data + 56, special.size - 56), 0) << "code after the names";
    EXPECT_EQ(std::memcmp(special.data + 16, twin.data + 16, 40), 0) << "map and names";

    // The pointers are compared, so the named image and the table entry must be the same storage,
    // not only equal bytes.
    EXPECT_EQ(deviceImage64K.data, embeddedImageTable[IMAGE_DEVICE_64K].data);
}

TEST(DriverCatalogue, HoldsTheFiveCatalogueDriversInTableOrder)
{
    const DriverCatalogue catalogue;
    ASSERT_EQ(catalogue.size(), 5);
    for (int i = 0; i < catalogue.size(); ++i)
    {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto& entry = catalogue.getReference(i);
        // Entries point at the table's own data, as the pointer comparison requires.
        EXPECT_EQ(entry.image, embeddedImageTable[i].data);
        EXPECT_EQ(entry.size, 4096);
        EXPECT_STREQ(entry.mcuName, "QVD828");
        EXPECT_STREQ(entry.flashName, embeddedExpectations[i].flashName);
    }
}

TEST(DriverCatalogue, ImageWithoutNamesStillBecomesAnEntry)
{
    // Names of exactly 16 characters leave no padding byte, so each name must stop at its field's
    // end.
    const auto full = header({ { 64, 8 } }, "ABCDEFGHIJKLMNOP", "0123456789abcdef", 4096);
    const auto nameless = withoutZeroWord(4096);
    const EmbeddedImage images[] = { { full.data(), (uint32_t) full.size() },
                                     { nameless.data(), (uint32_t) nameless.size() } };

    // The nameless image still becomes an entry, with empty names, so the catalogue keeps one
    // entry per image.
    const DriverCatalogue catalogue(images, 2);
    ASSERT_EQ(catalogue.size(), 2);
    EXPECT_STREQ(catalogue[0].mcuName, "ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(catalogue[0].flashName, "0123456789abcdef");
    EXPECT_EQ(catalogue[1].image, nameless.data());
    EXPECT_EQ(catalogue[1].size, 4096);
    EXPECT_STREQ(catalogue[1].mcuName, "");
    EXPECT_STREQ(catalogue[1].flashName, "");
}

// ---- Parsing the names ----------------------------------------------------------------------

struct ParseCase
{
    const char* what;
    std::vector<uint8_t> image; // its size is the length handed to the parser
    int status;
    std::string mcuName;
    std::string flashName;
};

std::vector<ParseCase> parseCases()
{
    const int ok = DriverImageInfo::STATUS_OK;
    const int none = DriverImageInfo::STATUS_NO_NAMES;
    // Lengths follow the one-group layout: 56 holds both names, 55 cuts the flash name by a byte
    // and 24 holds the zero word but no names. A name only partly inside the length gives
    // STATUS_NO_NAMES with both names empty, not a shortened name.
    return {
        { "two sector groups: zero word at 24", header({ { 8, 8 }, { 64, 127 } }, field("QVD828"), field("MX"), 4096), ok,
          "QVD828", "MX" },
        { "all words non-zero", withoutZeroWord(4096), none, "", "" },
        { "16-character names without padding", header({ { 128, 1 } }, "ABCDEFGHIJKLMNOP", "0123456789abcdef", 64), ok,
          "ABCDEFGHIJKLMNOP", "0123456789abcdef" },
        { "sixteen 0xFF give an empty name", header({ { 128, 1 } }, field(""), field("F"), 64), ok, "", "F" },
        { "only trailing 0xFF are cut", header({ { 128, 1 } }, field("A\xFF" "B"), field("C\xFF\xFF" "D"), 64), ok,
          "A\xFF" "B", "C\xFF\xFF" "D" },
        { "zero image", std::vector<uint8_t>(4096, 0), ok, "", "" },
        { "names end exactly at the end", standardHeader(56), ok, "QVD828", "S29GL512_S" },
        { "odd length past complete names", standardHeader(59), ok, "QVD828", "S29GL512_S" },
        { "flash name cut by one byte", standardHeader(55), none, "", "" },
        { "zero word is the last word", standardHeader(24), none, "", "" },
        { "zero word half inside", standardHeader(22), none, "", "" },
        { "odd length, last word partly inside", standardHeader(23), none, "", "" },
        { "code only", standardHeader(16), none, "", "" },
        { "shorter than the code", standardHeader(3), none, "", "" },
        { "length 0", {}, none, "", "" },
    };
}

TEST(DriverImageInfo, ParseFindsNamesOnlyInsideTheImage)
{
    const auto previous = standardHeader(4096);
    for (const auto& c : parseCases())
    {
        SCOPED_TRACE(c.what);
        const int length = (int) c.image.size();

        // Exactly sized storage: under AddressSanitizer any read past length is reported.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.image.size() + (c.image.empty() ? 1 : 0)]);
        std::copy(c.image.begin(), c.image.end(), exact.get());
        const DriverImageInfo fresh(exact.get(), length);
        EXPECT_EQ(fresh.status, c.status);
        EXPECT_EQ(std::string(fresh.mcuName), c.mcuName);
        EXPECT_EQ(std::string(fresh.flashName), c.flashName);
        // A freshly parsed image has an empty path.
        EXPECT_EQ(fresh.path[0], L'\0');

        // Followed by a valid-looking header tail and parsed by an object that held names before:
        // neither the tail nor the old names may show through.
        auto padded = c.image;
        padded.insert(padded.end(), decoyTail.begin(), decoyTail.end());
        // reused starts out holding QVD828 and S29GL512_S, so a case expecting STATUS_NO_NAMES
        // also proves that parse clears the old names.
        DriverImageInfo reused(previous.data(), (int) previous.size());
        // The length stays the case's own, so the decoy tail lies in memory just past the end the
        // parser is told of.
        reused.parse(padded.data(), length);
        EXPECT_EQ(reused.status, c.status);
        EXPECT_EQ(std::string(reused.mcuName), c.mcuName);
        EXPECT_EQ(std::string(reused.flashName), c.flashName);
    }
}

TEST(DriverImageInfo, NamesAsTextKeepEveryByte)
{
    const auto image = header({ { 128, 1 } }, field("QVD828"), field("S29\xB5" "X"), 64);
    const DriverImageInfo info(image.data(), (int) image.size());
    EXPECT_EQ(info.getMcuName(), juce::String("QVD828"));
    // The byte 0xB5 comes back as U+00B5: each byte becomes the character of the same value,
    // neither dropped nor replaced.
    EXPECT_EQ(info.getFlashName(), juce::String(L"S29\u00B5X"));
}

// ---- Sector map -------------------------------------------------------------------------------

TEST(SectorMap, GroupsUpToTheZeroEntryOrTheEndOfTheImage)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> image;
        std::vector<std::pair<int, int>> groups;
    };
    const Case cases[] = {
        { "two groups", header({ { 8, 8 }, { 64, 127 } }, field("M"), field("F"), 4096), { { 8, 8 }, { 64, 127 } } },
        { "a group with count 0 ends the map", header({ { 8, 2 }, { 64, 0 }, { 8, 3 } }, field("M"), field("F"), 4096),
          { { 8, 2 } } },
        { "no zero entry before the end", cut(header({ { 8, 2 }, { 16, 4 } }, "", "", 24), 24), { { 8, 2 }, { 16, 4 } } },
        { "last group partly inside", cut(header({ { 8, 2 }, { 16, 4 } }, "", "", 24), 23), { { 8, 2 } } },
        { "code only", standardHeader(19), {} },
        { "length 0", {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One spare byte gives the length-0 case storage to point at; the reader still gets the
        // case's own size.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.image.size() + 1]);
        std::copy(c.image.begin(), c.image.end(), exact.get());
        std::vector<std::pair<int, int>> groups;
        for (const auto& g : readSectorMap(exact.get(), (int) c.image.size()))
            groups.emplace_back(g.sectorSizeKB, g.sectorCount);
        EXPECT_EQ(groups, c.groups);
    }
}
