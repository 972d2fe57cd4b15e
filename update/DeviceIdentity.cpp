#include "update/DeviceIdentity.h"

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
