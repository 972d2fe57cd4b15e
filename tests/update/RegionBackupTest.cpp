// What the update leaves in the device's region in the middle of an update, told apart from what a
// device may hold there.
#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"
#include "support/Pattern.h"
#include "update/RegionBackup.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
constexpr size_t regionSize = 0x20000;

// The image programmed up to `count` bytes, erased flash after it.
Bytes imageThenErased(const Bytes& image, size_t count)
{
    Bytes region(regionSize, 0xFF);
    std::copy(image.begin(), image.begin() + (std::ptrdiff_t) count, region.begin());
    return region;
}

// The image programmed up to `count` bytes, the next byte with half the bits it clears cleared,
// erased flash after it: what a power cut in the middle of a block leaves.
Bytes cutThenErased(const Bytes& image, size_t count)
{
    Bytes region = imageThenErased(image, count);
    region[count] = (uint8_t) ~(~image[count] & 0x0F);
    return region;
}

struct RegionCase
{
    const char* name;
    std::function<Bytes(const Bytes& image)> region;
    bool toolsOwn;
};

TEST(RegionBackup, TheToolsImageFromItsStartThenErasedFlashIsTheToolsOwn)
{
    static_assert(fewestBytesOfTheToolsImage == 16, "the rows below count on 16");
    // An image whose last bytes are erased, as a program's padding is: the programmed part may
    // then seem longer than it was.
    Bytes image = testsupport::pattern(0x10000, 17);
    std::fill(image.end() - 0x100, image.end(), 0xFF);

    const RegionCase cases[] = {
        { "the whole image", [](const Bytes& i) { return imageThenErased(i, i.size()); }, true },
        { "its first block", [](const Bytes& i) { return imageThenErased(i, 0x1000); }, true },
        { "all but its erased end", [](const Bytes& i) { return imageThenErased(i, i.size() - 0x100); }, true },
        // A power cut stops the programming in the middle of a block, and of a byte.
        { "cut after 0x8000 bytes and half a byte", [](const Bytes& i) { return cutThenErased(i, 0x8000); }, true },
        { "cut in its first block", [](const Bytes& i) { return cutThenErased(i, 0x344); }, true },
        { "cut after 16 bytes", [](const Bytes& i) { return imageThenErased(i, 16); }, true },
        // Too few bytes to tell: a device keeps small records in erased flash.
        { "cut after 15 bytes", [](const Bytes& i) { return imageThenErased(i, 15); }, false },
        { "one byte of it", [](const Bytes& i) { return imageThenErased(i, 1); }, false },
        { "a sparse record of the device's own, on its way to the image",
          [](const Bytes& i) {
              Bytes r(regionSize, 0xFF);
              for (size_t at = 0x100; at < 0x100 + 12; ++at)
                  r[at] = (uint8_t) (i[at] | 0x81);
              return r;
          },
          false },
        { "erased throughout", [](const Bytes&) { return Bytes(regionSize, 0xFF); }, false },
        { "the device's data", [](const Bytes&) { return testsupport::pattern(regionSize, 3); }, false },
        { "the image, then data",
          [](const Bytes& i) {
              auto r = imageThenErased(i, i.size());
              r[regionSize - 1] = 0x00;
              return r;
          },
          false },
        { "the image with a bit cleared that it keeps set",
          [](const Bytes& i) {
              auto r = imageThenErased(i, 0x1000);
              r[0x800] = (uint8_t) (i[0x800] & (i[0x800] - 1));
              return r;
          },
          false },
        { "the image further on",
          [](const Bytes& i) {
              Bytes r(regionSize, 0xFF);
              std::copy(i.begin(), i.end(), r.begin() + 0x1000);
              return r;
          },
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto region = c.region(image);
        EXPECT_EQ(holdsToolsOwnImage(region.data(), region.size(), image.data(), image.size()), c.toolsOwn);
    }
    const Bytes empty;
    EXPECT_FALSE(holdsToolsOwnImage(empty.data(), 0, image.data(), image.size()));
}

// The embedded device program is what the update writes there.
TEST(RegionBackup, TheEmbeddedDeviceProgramIsRecognised)
{
    const Bytes image(deviceImage64K.data, deviceImage64K.data + deviceImage64K.size);
    const auto region = imageThenErased(image, image.size());
    EXPECT_TRUE(holdsToolsOwnImage(region.data(), region.size(), image.data(), image.size()));
}
}

// A programming cut by a power failure stops inside a block: its bytes up to the cut, then a byte
// with only some of its bits cleared, then erased flash.
TEST(RegionBackup, ACutProgrammingLeavesWholeBlocksThenOneOnItsWayThenErasedFlash)
{
    const Bytes data = testsupport::pattern(0x10000, 29);
    const auto cutAt = [&](size_t count) { return cutThenErased(data, count); };
    struct Case
    {
        const char* name;
        Bytes region;
        bool cutProgramming;
    };
    Bytes bitTooMany = cutAt(0x8000);
    bitTooMany[0x9001] = 0xFE; // a bit cleared in the block after the cut's
    Bytes clearedWrongBit = imageThenErased(data, 0x1800);
    const auto kept = (size_t) (std::find_if(data.begin() + 0x1000, data.end(), [](uint8_t b) { return b != 0; }) - data.begin());
    clearedWrongBit[kept] &= (uint8_t) (clearedWrongBit[kept] - 1); // its lowest set bit cleared
    Bytes twoBlocksOnTheirWay = cutAt(0x2800);
    twoBlocksOnTheirWay[0x1000] = 0xFF; // an earlier block not whole
    Bytes afterTheData = imageThenErased(data, data.size());
    afterTheData[0x10000] = 0x7F;
    const Case cases[] = {
        { "the whole data", imageThenErased(data, data.size()), true },
        { "erased throughout", Bytes(regionSize, 0xFF), true },
        { "cut after 8 blocks", cutAt(0x8000), true },
        { "cut in the first byte", cutAt(0), true },
        { "cut in the middle of a block", cutAt(0x2345), true },
        { "a bit cleared after the cut's block", bitTooMany, false },
        { "a bit cleared that the data keeps set", clearedWrongBit, false },
        { "an earlier block not whole", twoBlocksOnTheirWay, false },
        { "something after the data's end", afterTheData, false },
        { "the device's own data", testsupport::pattern(regionSize, 3), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holdsCutProgrammingOf(c.region.data(), c.region.size(), data.data(), data.size()),
                  c.cutProgramming);
    }
}
