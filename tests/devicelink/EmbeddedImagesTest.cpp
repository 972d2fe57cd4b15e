#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"
#include "EmbeddedImages.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace
{
std::vector<uint8_t> readFile(const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData(block))
        return {};
    auto* begin = static_cast<const uint8_t*>(block.getData());
    return std::vector<uint8_t>(begin, begin + block.getSize());
}

// Names the first differing byte instead of printing whole images.
::testing::AssertionResult sameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "first difference at offset " << i;
    return ::testing::AssertionSuccess();
}

struct ScopedTempDirectory
{
    ScopedTempDirectory()
        : dir(juce::File::getSpecialLocation(juce::File::tempDirectory)
                  .getNonexistentChildFile("qvd_images_", "", false))
    {
        dir.createDirectory();
    }
    ~ScopedTempDirectory() { dir.deleteRecursively(); }
    juce::File dir;
};
}

// The committed images in resources/ are exactly what the generator writes, and the tool embeds
// them in table order; a change to the generator without regenerating (or a hand-edited file, or
// a table entry pointing at the wrong resource) fails here.
TEST(EmbeddedImages, CommittedFilesAndEmbeddedTableMatchTheGenerator)
{
    ScopedTempDirectory temp;
    std::string error;
    ASSERT_TRUE(imagegen::writeEmbeddedImages(temp.dir.getFullPathName().toStdString(), &error)) << error;

    const auto images = imagegen::buildEmbeddedImages();
    ASSERT_EQ(images.size(), (size_t) IMAGE_COUNT);
    const juce::File committedDir(QVD_RESOURCES_DIR);

    for (size_t i = 0; i < images.size(); ++i)
    {
        SCOPED_TRACE(images[i].fileName);
        const auto written = readFile(temp.dir.getChildFile(images[i].fileName));
        const auto committed = readFile(committedDir.getChildFile(images[i].fileName));
        EXPECT_TRUE(sameBytes(written, images[i].bytes));
        EXPECT_TRUE(sameBytes(committed, written)) << "regenerate with: cmake --build build --target generate_images";

        const auto& embedded = embeddedImageTable[i];
        EXPECT_TRUE(sameBytes(std::vector<uint8_t>(embedded.data, embedded.data + embedded.size), images[i].bytes));
    }
}
