#pragma once
// What the parts of the winmm backend share: identifiers and names, the memory a driver kept, and
// the count of output threads. Not part of the port interface.

#include "platform/WinMidi.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace midiports::winmm::detail
{
enum class Direction
{
    output,
    input
};

juce::String identifierOf(Direction direction, unsigned index, const juce::String& name);
// The device's name, or "" when the query fails (a missing or broken driver).
bool deviceName(System& system, Direction direction, unsigned device, juce::String& name);
juce::Array<PortInfo> listPorts(System& system, Direction direction);
// The device an identifier names, when it is in the list now and still reports the same name.
bool findDevice(System& system, Direction direction, const juce::String& identifier, unsigned& device, juce::String& name);

// What a failed open's result says, in words for the discovery's log.
juce::String whyNotOpened(Result r);
// Why findDevice found nothing for the identifier, in the same words.
juce::String whyNotFound(Direction direction, const juce::String& identifier);

// Memory the driver did not give back stays allocated for good: the driver may still write into
// it. The list is never destroyed, not even at exit, since a driver thread may write until the
// process is gone.
void keepForever(std::shared_ptr<void> held);

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds millisecondsOf(int ms)
{
    return std::chrono::milliseconds(std::max(0, ms));
}

// The threads of the open ports and of closed ones whose driver still held a call: they call the
// system, so the backend waits a while for them when it goes.
class ThreadCount
{
public:
    void add()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }

    void remove()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --count;
        none.notify_all();
    }

    void waitForNone(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        none.wait_for(lock, limit, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable none;
    int count = 0;
};

// An output opened on `handle`, with the thread that makes its winmm calls (WinMidiOutputs.cpp).
std::unique_ptr<MidiOutputPort> makeOutputPort(System& system, Handle handle, const Options& options,
                                               const std::shared_ptr<ThreadCount>& threads, juce::String name);
std::unique_ptr<PingOutput> makePingOutput(System& system, Handle handle, const Options& options,
                                           const std::shared_ptr<ThreadCount>& threads, unsigned device);

// The input `device` opened with its buffers queued and its thread running; null when any of it
// fails, with the reason in `whyNot` (WinMidiInputs.cpp).
std::unique_ptr<MidiInputPort> openInputPort(System& system, unsigned device, InputCallback& callback, const Options& options,
                                             const std::shared_ptr<ThreadCount>& threads, juce::String name,
                                             juce::String identifier, juce::String& whyNot);
}
