#pragma once
// Runs a link's device scan over test ports by hand: the scan timer never fires in the tests, so
// each pass ends when the test calls the timer callback after the replies are in.

#include "devicelink/Communication.h"
#include "emulator/InMemoryMidi.h"

#include <functional>

namespace testmidi
{
// After a restart of the scan: lets the three passes and the closing tick run, waiting before
// each tick until the ports are idle (false when they are not within the wait's own limit). True
// when the link then holds an output (a device answered).
bool finishScanByHand(Communication& link, const std::function<bool()>& waitUntilIdle);
bool finishScanByHand(Communication& link, InMemoryBackend& backend);
}
