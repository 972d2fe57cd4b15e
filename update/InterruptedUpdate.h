#pragma once
// What an interrupted update leaves behind belongs to one device: the lock, the backup and the
// identity record in the work directory, and what the device itself holds in its region at
// 0x40000 and in its identity bytes. These rules tell whether the device connected now is the one
// they belong to, and say so to the user when it is not.

#include "update/DeviceIdentity.h"
#include "update/WorkFiles.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// The region holds what an interrupted update of the backup's device leaves there: the backup
// itself, or a write-back of it cut short (its start, then erased flash); the tool's device
// image, whole or in part; or erased flash. A device that dropped a block of a programming leaves
// the other blocks of it shifted: blocks of the backup or the image alone, and erased flash, also
// count. Without a whole backup (null, or not the region's size) only the image and erased flash
// count.
bool regionLeftByInterruptedUpdate(const uint8_t* region, size_t regionSize, const uint8_t* backup, size_t backupSize,
                                   const uint8_t* image, size_t imageSize);

// The identity bytes read from the device are the record's device's: each block is on its way to
// the record's (equal, erased, or with bits only cleared towards it). Block B counts as far as the
// identity check compares it; the rest of it is firmware that an update rewrites.
bool identityBelongsTo(const uint8_t (&blockA)[deviceIdLength], const uint8_t (&blockB)[deviceIdLength],
                       const workfiles::KeptIdentity& record);

// The branch of the update the record was kept for. The tool's previous version kept no branch:
// beside a lock it was a small file's update (only those make the lock); without one it is taken
// for a large file's, since that version's small update made its lock before it changed the
// region, and only a large one could leave the region half written without a lock.
workfiles::RecordedBranch interruptedBranch(const workfiles::KeptIdentity& record, bool lockPresent);

// What the user is told, on the status line and in a dialog, when the work directory holds an
// interrupted update of another device; the dialog names the files of it that are there.
extern const char* const otherDeviceStatus;
juce::String otherDeviceMessage(const juce::String& workDirectory);

// ... and when a small file is chosen for a device whose last update, with a large file, was
// interrupted.
extern const char* const largeUpdateInterruptedStatus;
juce::String largeUpdateInterruptedMessage(const juce::String& workDirectory);
