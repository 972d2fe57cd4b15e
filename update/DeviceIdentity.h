#pragma once
// The device's identity as the tool last read it, and whether the firmware file chosen last
// matched it. Process-wide: one tool, one device.

#include <cstdint>

constexpr int deviceIdLength = 12;

// 12 bytes read at flash byte address 0x1FFF4.
extern uint8_t deviceIdBlockA[deviceIdLength];
// 12 bytes read at page 79, offset 0 (byte address 0x9E0000); only the first two are compared.
extern uint8_t deviceIdBlockB[deviceIdLength];
// 0: no identity read expected; 1: the next identity record is block A; 2: it is block B.
extern uint8_t idReadState;
// The file chosen last passed the identity check against the device connected now.
extern bool romAccepted;
// Both blocks were read from the device connected now; until then they stand for no device.
extern bool deviceIdValid;
// The work file awaits its identity check: it was chosen, or its device was looked for again,
// before the blocks of the device connected now were read.
extern bool romCheckPending;

// Back to the values of a fresh start (a new main component is a new run of the tool).
void resetDeviceIdentity();

// The identity a firmware file is held to: the blocks read from the device, but a block that
// reads erased, or only part-way programmed towards the record's (every bit set in the record is
// set in it), is taken from the identity record that an interrupted update left beside the lock,
// when there is one (an update erases the identity bytes before it writes them again, and a power
// cut may stop that writing in the middle of a block).
struct HeldIdentity
{
    uint8_t blockA[deviceIdLength];
    uint8_t blockB[deviceIdLength];
    // A block that differs from the record's was taken from it, and the record's block is not
    // erased itself.
    bool fromRecord = false;
};
HeldIdentity identityToHoldTo();
