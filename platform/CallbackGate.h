#pragma once
// Guards the calls of one input port into its callback, so that stopping or closing the port can
// wait until no call is running. Shared by the MIDI backends; not part of the port interface.

#include "platform/MidiPorts.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace midiports
{
class CallbackGate
{
public:
    // Lets calls through from now on.
    void open()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
    }

    enum class Closed
    {
        afterWaiting,
        fromInsideCallback
    };

    // Stops letting calls through and waits until the running one (if any) has returned. When it
    // is called from inside that very call (the callback stops or closes its own port), waiting
    // would never end: it returns at once, and the caller's own call is the last one.
    Closed close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        isOpen = false;
        if (running > 0 && runningThread == std::this_thread::get_id())
            return Closed::fromInsideCallback;
        idle.wait(lock, [this] { return running == 0; });
        return Closed::afterWaiting;
    }

    // True when a call may go through; it then counts as running until leave().
    bool tryEnter()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (! isOpen)
            return false;
        ++running;
        runningThread = std::this_thread::get_id();
        return true;
    }

    void leave()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0)
        {
            runningThread = {};
            idle.notify_all();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable idle;
    bool isOpen = false;
    int running = 0;
    std::thread::id runningThread;
};

// Hands a message the port's own thread assembled to the port's callback, stamped with the time
// now, unless the gate is closed. The callback may close its own port: the gate outlives the call.
inline void deliverThrough(CallbackGate& gate, InputCallback& callback, MidiInputPort* port, const uint8_t* data, int size)
{
    if (! gate.tryEnter())
        return;
    callback.handleIncomingMidiMessage(port, juce::MidiMessage(data, size, juce::Time::getMillisecondCounterHiRes() * 0.001));
    gate.leave();
}

// Ends the port's own thread once the port's gate is closed. Closed from inside the callback, that
// thread is running the callback right now and cannot be joined from itself: it ends on its own.
inline void endPortThread(std::thread& thread, CallbackGate::Closed closed)
{
    if (closed == CallbackGate::Closed::fromInsideCallback)
        thread.detach();
    else
        thread.join();
}
}
