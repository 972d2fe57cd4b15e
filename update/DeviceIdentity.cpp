#include "update/DeviceIdentity.h"

#include "update/RegionBackup.h"
#include "update/RomFile.h"
#include "update/WorkFiles.h"

#include <algorithm>
#include <cstring>
#include <iterator>

uint8_t deviceIdBlockA[deviceIdLength] = {};
uint8_t deviceIdBlockB[deviceIdLength] = {};
uint8_t idReadState = 0;
bool romAccepted = false;
bool deviceIdValid = false;
bool romCheckPending = false;

void resetDeviceIdentity()
{
    std::memset(deviceIdBlockA, 0, sizeof(deviceIdBlockA));
    std::memset(deviceIdBlockB, 0, sizeof(deviceIdBlockB));
    idReadState = 0;
    romAccepted = false;
    deviceIdValid = false;
    romCheckPending = false;
}

namespace
{
// A block the device reads erased, or part-way programmed on its way to the record's (NOR
// programming only clears bits, and a cut leaves some of them set), is the record's block that
// an interrupted update erased and had begun to write again.
bool holdToRecord(uint8_t (&block)[deviceIdLength], const uint8_t (&kept)[deviceIdLength])
{
    if (isErasedBlock(kept) || std::equal(std::begin(block), std::end(block), std::begin(kept))
        || ! onTheWayTo(block, kept, sizeof(block)))
        return false;
    std::memcpy(block, kept, sizeof(block));
    return true;
}
}

HeldIdentity identityToHoldTo()
{
    HeldIdentity held;
    std::memcpy(held.blockA, deviceIdBlockA, sizeof(held.blockA));
    std::memcpy(held.blockB, deviceIdBlockB, sizeof(held.blockB));

    // Without a record only an erased block is special (a factory-blank device): a block that
    // reads anything else is compared as it is.
    uint8_t keptA[deviceIdLength];
    uint8_t keptB[deviceIdLength];
    if (! workfiles::readKeptIdentity(keptA, keptB))
        return held;

    const bool heldA = holdToRecord(held.blockA, keptA);
    const bool heldB = holdToRecord(held.blockB, keptB);
    held.fromRecord = heldA || heldB;
    return held;
}
