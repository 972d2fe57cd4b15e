#pragma once
// The work files of the update, all in the temporary directory. The directory is looked up
// afresh every time a path is built, never cached.

#include "platform/Platform.h"
#include "update/DeviceIdentity.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace workfiles
{
// The converted firmware image that the update programs and verifies.
constexpr const wchar_t* romFile = L"tmpwrite.bin";
// Present while the flash region at 0x40000 may differ from the device's own content.
constexpr const wchar_t* lockFile = L"qvd_update.lock";
// The 128 KiB region at 0x40000 as read before an update rewrote it; never deleted.
constexpr const wchar_t* backupFile = L"qvd_backup.tmp";
// Flash contents read back for verification.
constexpr const wchar_t* readBackFile = L"qvd_tmp_read.tmp";
// The device's 12 identity bytes.
constexpr const wchar_t* versionFile = L"qvd_read_version.bin";
// The device's two identity blocks as they stood when an update began; kept beside the lock
// until that update completed, so that a device whose identity bytes it erased is still
// checked against its own.
constexpr const wchar_t* identityFile = L"qvd_identity.bin";

// The temporary directory without a trailing separator; empty when the system names none.
juce::String temporaryDirectory();

// The full path of a work file: the temporary directory, the separator, the name. Never cut;
// empty when there is no temporary directory.
juce::String path(const wchar_t* fileName);

// The identity record: both blocks, when the record exists and is whole.
bool readKeptIdentity(uint8_t (&blockA)[deviceIdLength], uint8_t (&blockB)[deviceIdLength]);

// Writes the identity record at path, unless it holds these blocks already, and makes it reach
// the disk. False when it could not be written.
bool keepIdentity(const wchar_t* path, const uint8_t (&blockA)[deviceIdLength],
                  const uint8_t (&blockB)[deviceIdLength]);

// Deletes the identity record; true when none is left.
bool deleteKeptIdentity();

// The same into a fixed path buffer. False, with an empty buffer, when there is no temporary
// directory or the path does not fit (a path is refused, never cut).
bool path(const wchar_t* fileName, wchar_t* dest, std::size_t destSize);
}

// Deletes "tmpwrite.bin", "qvd_tmp_read.tmp" and "qvd_read_version.bin" when they exist; the lock
// and the backup stay. Reports nothing: a file that cannot be deleted stays. Removing the
// converted firmware file also withdraws its acceptance (romAccepted).
void deleteTempWorkFiles();
