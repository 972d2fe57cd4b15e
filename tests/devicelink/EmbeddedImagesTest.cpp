#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"
#include "EmbeddedImages.h"
#include "support/SameBytes.h"
#include "support/TempDirectory.h"

#include <juce_core/juce_core.h>

#include <vector>

using testsupport::readFileBytes;
using testsupport::sameBytes;

// The committed images in resources/ are exactly what the generator writes, and the tool embeds
// them in table order; a change to the generator without regenerating (or a hand-edited file, or
// a table entry pointing at the wrong resource) fails here.
TEST(EmbeddedImages, CommittedFilesAndEmbeddedTableMatchTheGenerator)
{
    testsupport::ScopedTempDirectory temp;
    std::string error;
    ASSERT_TRUE(imagegen::writeEmbeddedImages(temp.getDirectory().getFullPathName().toStdString(), &error)) << error;

    const auto images = imagegen::buildEmbeddedImages();
    ASSERT_EQ(images.size(), (size_t) IMAGE_COUNT);
    const juce::File committedDir(QVD_RESOURCES_DIR);

    for (size_t i = 0; i < images.size(); ++i)
    {
        SCOPED_TRACE(images[i].fileName);
        const auto written = readFileBytes(temp.getDirectory().getChildFile(images[i].fileName));
        const auto committed = readFileBytes(committedDir.getChildFile(images[i].fileName));
        EXPECT_TRUE(sameBytes(written, images[i].bytes));
        EXPECT_TRUE(sameBytes(committed, written)) << "regenerate with: cmake --build build --target generate_images";

        const auto& embedded = embeddedImageTable[i];
        EXPECT_TRUE(sameBytes(std::vector<uint8_t>(embedded.data, embedded.data + embedded.size), images[i].bytes));
    }
}
