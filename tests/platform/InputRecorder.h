#pragma once
// An input callback for the port tests: records what an input delivers, from which port and on
// which thread.

#include "platform/MidiPorts.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platformtest
{
class Recorder : public midiports::InputCallback
{
public:
    using Bytes = std::vector<uint8_t>;

    void handleIncomingMidiMessage(midiports::MidiInputPort* source, const juce::MidiMessage& message) override
    {
        const bool onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        if (onEach)
            onEach(source, message);
        const std::lock_guard<std::mutex> lock(mutex);
        const auto* raw = message.getRawData();
        received.emplace_back(raw, raw + message.getRawDataSize());
        sources.push_back(source);
        threads.push_back(std::this_thread::get_id());
        anyOnMessageThread = anyOnMessageThread || onMessageThread;
        changed.notify_all();
    }

    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
    }

    std::vector<Bytes> messages() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    size_t count() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    // Runs inside the port's callback before the message is recorded: it may hold the callback,
    // or stop or close the port.
    std::function<void(midiports::MidiInputPort*, const juce::MidiMessage&)> onEach;
    // The fields below are guarded by the mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> received;
    std::vector<midiports::MidiInputPort*> sources;
    std::vector<std::thread::id> threads;
    bool anyOnMessageThread = false;
};
}
