#pragma once
// Runs a link's device scan over in-memory ports by hand: the scan timer never fires in the
// tests, so each pass ends when the test calls the timer callback after the replies are in.

#include "devicelink/Communication.h"
#include "emulator/InMemoryMidi.h"

namespace testmidi
{
// After a restart of the scan: lets the three passes and the closing tick run. True when the
// link then holds an output (a device answered).
bool finishScanByHand(Communication& link, InMemoryBackend& backend);
}
