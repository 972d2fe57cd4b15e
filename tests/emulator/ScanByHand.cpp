#include "emulator/ScanByHand.h"

namespace testmidi
{
bool finishScanByHand(Communication& link, const std::function<bool()>& waitUntilIdle)
{
    // Pass 0 only pings, pass 1 listens, pass 2 chooses the pair, the tick after closes the rest.
    for (int tick = 0; tick < 4; ++tick)
    {
        if (! waitUntilIdle())
            return false;
        link.timerCallback();
    }
    return link.chosenOutput != nullptr;
}

bool finishScanByHand(Communication& link, InMemoryBackend& backend)
{
    return finishScanByHand(link, [&backend] { return backend.waitUntilIdle(); });
}
}
