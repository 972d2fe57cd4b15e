#include "update/DeviceIdentity.h"

#include "update/RomFile.h"
#include "update/WorkFiles.h"

#include <cstring>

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

HeldIdentity identityToHoldTo()
{
    HeldIdentity held;
    std::memcpy(held.blockA, deviceIdBlockA, sizeof(held.blockA));
    std::memcpy(held.blockB, deviceIdBlockB, sizeof(held.blockB));

    const bool erasedA = isErasedBlock(held.blockA);
    const bool erasedB = isErasedBlock(held.blockB);
    uint8_t keptA[deviceIdLength];
    uint8_t keptB[deviceIdLength];
    if ((! erasedA && ! erasedB) || ! workfiles::readKeptIdentity(keptA, keptB))
        return held;

    if (erasedA && ! isErasedBlock(keptA))
    {
        std::memcpy(held.blockA, keptA, sizeof(held.blockA));
        held.fromRecord = true;
    }
    if (erasedB && ! isErasedBlock(keptB))
    {
        std::memcpy(held.blockB, keptB, sizeof(held.blockB));
        held.fromRecord = true;
    }
    return held;
}
