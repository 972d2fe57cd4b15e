#pragma once
// Internal to the link's own sources: the scope that serialises the MIDI input thread, the timer
// and the operation starts.

#include "devicelink/Communication.h"
#include "platform/Platform.h"

#include <utility>

class Communication::LinkLock
{
public:
    explicit LinkLock(Communication& c) : owner(c)
    {
        owner.lock.enter();
        ++owner.lockDepth;
    }

    ~LinkLock()
    {
        const bool showBox = --owner.lockDepth == 0 && std::exchange(owner.noOutputBoxPending, false);
        owner.lock.exit();
        // A modal box runs the message loop: never while the input thread may wait for the lock.
        if (showBox)
            platform::showMessageBox("No out device");
    }

private:
    Communication& owner;
    JUCE_DECLARE_NON_COPYABLE(LinkLock)
};
