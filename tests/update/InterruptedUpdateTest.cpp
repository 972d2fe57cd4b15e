// Whether the device connected now is the one an interrupted update in the work directory belongs
// to: its region, its identity bytes, and the branch the identity record says was interrupted.
#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"
#include "support/Pattern.h"
#include "update/InterruptedUpdate.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
constexpr size_t regionSize = 0x20000;
constexpr size_t blockSize = 4096;

// `data` programmed up to `count` bytes, erased flash after it.
Bytes programmedThenErased(const Bytes& data, size_t count)
{
    Bytes region(regionSize, 0xFF);
    std::copy(data.begin(), data.begin() + (std::ptrdiff_t) count, region.begin());
    return region;
}

struct RegionCase
{
    const char* name;
    std::function<Bytes(const Bytes& backup, const Bytes& image)> region;
    bool withBackup;   // the lock's backup is whole; otherwise it is missing or cut short
    bool leftByUpdate; // what an interrupted update of the backup's device leaves there
};

TEST(InterruptedUpdate, TheRegionHoldsWhatTheUpdateOfTheBackupsDeviceLeavesThere)
{
    const Bytes backup = testsupport::pattern(regionSize, 5);
    const Bytes image(deviceImage64K.data, deviceImage64K.data + deviceImage64K.size);
    const Bytes anotherUnit = testsupport::pattern(regionSize, 6);

    const RegionCase cases[] = {
        // The region before the update erased it, and while the backup is written back.
        { "the backup itself", [](const Bytes& b, const Bytes&) { return b; }, true, true },
        { "the backup's first blocks, then erased flash",
          [](const Bytes& b, const Bytes&) { return programmedThenErased(b, 8 * blockSize); }, true, true },
        { "the backup's blocks, then one on its way to the backup's next",
          [](const Bytes& b, const Bytes&) {
              auto region = programmedThenErased(b, 3 * blockSize);
              for (size_t i = 0; i < 100; ++i)
                  region[3 * blockSize + i] = b[3 * blockSize + i];
              region[3 * blockSize + 100] = (uint8_t) (b[3 * blockSize + 100] | 0xF0);
              return region;
          },
          true, true },
        // The tool's image, whole or in part, and the erase before it.
        { "the image", [](const Bytes&, const Bytes& i) { return programmedThenErased(i, i.size()); }, true, true },
        { "half the image", [](const Bytes&, const Bytes& i) { return programmedThenErased(i, i.size() / 2); }, true,
          true },
        { "erased throughout", [](const Bytes&, const Bytes&) { return Bytes(regionSize, 0xFF); }, true, true },
        { "the image, without a whole backup",
          [](const Bytes&, const Bytes& i) { return programmedThenErased(i, i.size()); }, false, true },
        { "erased, without a whole backup", [](const Bytes&, const Bytes&) { return Bytes(regionSize, 0xFF); },
          false, true },
        // Another unit's own data, and what no programming of either leaves.
        { "another unit's data", [&](const Bytes&, const Bytes&) { return anotherUnit; }, true, false },
        { "the backup, without the backup to compare", [](const Bytes& b, const Bytes&) { return b; }, false, false },
        // A device that acknowledged a block of the write-back without programming it: the
        // blocks after it one place early, the last one erased.
        { "the backup with a block dropped",
          [](const Bytes& b, const Bytes&) {
              auto region = b;
              std::copy(b.begin() + 6 * blockSize, b.end(), region.begin() + 5 * blockSize);
              std::fill(region.end() - blockSize, region.end(), 0xFF);
              return region;
          },
          true, true },
        { "the image with a block dropped",
          [](const Bytes&, const Bytes& i) {
              auto region = programmedThenErased(i, i.size());
              std::copy(i.begin() + 3 * blockSize, i.end(), region.begin() + 2 * blockSize);
              std::fill(region.begin() + (long) i.size() - blockSize, region.begin() + (long) i.size(), 0xFF);
              return region;
          },
          true, true },
        { "the backup with one byte erased",
          [](const Bytes& b, const Bytes&) {
              // Its block is on its way to the backup's, but a cut programming leaves erased flash
              // after that block, not the rest of the data.
              auto region = b;
              *std::find_if(region.begin(), region.end(), [](uint8_t v) { return v != 0xFF; }) = 0xFF;
              return region;
          },
          true, false },
        { "another unit's data with one block of the backup",
          [&](const Bytes& b, const Bytes&) {
              auto region = anotherUnit;
              std::copy(b.begin() + 2 * blockSize, b.begin() + 3 * blockSize, region.begin() + 2 * blockSize);
              return region;
          },
          true, false },
        { "the backup's start, then another unit's data",
          [&](const Bytes& b, const Bytes&) {
              auto region = anotherUnit;
              std::copy(b.begin(), b.begin() + blockSize, region.begin());
              return region;
          },
          true, false },
        { "the image's start, then another unit's data",
          [&](const Bytes&, const Bytes& i) {
              auto region = anotherUnit;
              std::copy(i.begin(), i.begin() + blockSize, region.begin());
              return region;
          },
          true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto region = c.region(backup, image);
        ASSERT_EQ(region.size(), regionSize);
        const Bytes halfBackup(backup.begin(), backup.begin() + regionSize / 2);
        const Bytes& given = c.withBackup ? backup : halfBackup;
        EXPECT_EQ(regionLeftByInterruptedUpdate(region.data(), region.size(), given.data(), given.size(), image.data(),
                                                image.size()),
                  c.leftByUpdate);
        if (! c.withBackup)
        {
            EXPECT_EQ(regionLeftByInterruptedUpdate(region.data(), region.size(), nullptr, 0, image.data(), image.size()),
                      c.leftByUpdate);
        }
    }
}

workfiles::KeptIdentity record(workfiles::RecordedBranch branch = workfiles::RecordedBranch::smallFile)
{
    workfiles::KeptIdentity kept;
    for (int i = 0; i < deviceIdLength; ++i)
    {
        kept.blockA[i] = (uint8_t) (0x51 + i);
        kept.blockB[i] = (uint8_t) (0x4B + i);
    }
    kept.branch = branch;
    return kept;
}

struct IdentityCase
{
    const char* name;
    std::function<void(uint8_t (&a)[deviceIdLength], uint8_t (&b)[deviceIdLength])> change;
    bool belongs;
};

// Equal, erased, or a cut programming of the record's bytes: the record's device. Another model's
// bytes, or a bit cleared that the record sets: another device. Past the two bytes the identity
// check compares, block B is firmware that an update rewrites.
TEST(InterruptedUpdate, AnIdentityOnItsWayToTheRecordsIsTheRecordsDevice)
{
    const IdentityCase cases[] = {
        { "equal", [](auto&, auto&) {}, true },
        { "block A erased", [](auto& a, auto&) { std::memset(a, 0xFF, deviceIdLength); }, true },
        { "both erased",
          [](auto& a, auto& b) {
              std::memset(a, 0xFF, deviceIdLength);
              std::memset(b, 0xFF, deviceIdLength);
          },
          true },
        { "block A's first six bytes, then erased",
          [](auto& a, auto&) { std::memset(a + 6, 0xFF, deviceIdLength - 6); }, true },
        { "block A half programmed", [](auto& a, auto&) { a[3] |= 0xC0; }, true },
        { "block B rewritten past its first two bytes", [](auto&, auto& b) { b[5] = 0x00; }, true },
        { "block A of another model", [](auto& a, auto&) { a[0] = 0x11; }, false },
        { "block A with a bit cleared that the record sets", [](auto& a, auto&) { a[11] = (uint8_t) (a[11] & ~0x04); },
          false },
        { "block B's first byte of another model", [](auto&, auto& b) { b[0] = 0x00; }, false },
    };
    const auto kept = record();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t a[deviceIdLength];
        uint8_t b[deviceIdLength];
        std::memcpy(a, kept.blockA, sizeof(a));
        std::memcpy(b, kept.blockB, sizeof(b));
        c.change(a, b);
        EXPECT_EQ(identityBelongsTo(a, b, kept), c.belongs);
    }
}

// The previous version's record says no branch: beside a lock it was a small file's update,
// without one it is taken for a large file's. A record that says its branch is taken at its word.
TEST(InterruptedUpdate, TheBranchOfARecordWithoutOneDependsOnTheLock)
{
    using Branch = workfiles::RecordedBranch;
    EXPECT_EQ(interruptedBranch(record(Branch::unknown), true), Branch::smallFile);
    EXPECT_EQ(interruptedBranch(record(Branch::unknown), false), Branch::largeFile);
    for (const bool lock : { true, false })
    {
        EXPECT_EQ(interruptedBranch(record(Branch::smallFile), lock), Branch::smallFile);
        EXPECT_EQ(interruptedBranch(record(Branch::largeFile), lock), Branch::largeFile);
    }
}
}
