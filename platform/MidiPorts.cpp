#include "platform/MidiPorts.h"

#include "platform/AlsaErrors.h"
#include "platform/CallbackGate.h"
#include "platform/RawMidi.h"
#include "platform/WinMidi.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <mutex>

namespace midiports
{
namespace
{
juce::Array<PortInfo> toPortInfos(const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::Array<PortInfo> ports;
    for (const auto& device : devices)
        ports.add({ device.name, device.identifier });
    return ports;
}

// JUCE's ALSA client is created, started and destroyed without a lock, so listing, opening,
// starting, stopping and closing go through this lock one at a time. JUCE holds its own callback
// lock while it opens or closes a port and while it calls an input's callback: a callback must
// therefore not open ports or start or close other ports of this backend (sending, and stopping
// or closing its own port, are fine).
std::recursive_mutex& portsMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// The client shares one sequencer handle and its buffers among all ports and does not serialise
// sends; the link sends from the message thread and from the input thread. A lock of its own,
// taken last, so that a callback may send while another thread opens or closes a port.
std::mutex& sendMutex()
{
    static std::mutex mutex;
    return mutex;
}

class JuceInputPort final : public MidiInputPort, private juce::MidiInputCallback
{
public:
    explicit JuceInputPort(InputCallback& c) : callback(c) {}

    ~JuceInputPort() override
    {
        if (gate->close() == CallbackGate::Closed::fromInsideCallback)
        {
            // JUCE's input thread is inside this port's callback and holds JUCE's callback lock;
            // deleting JUCE's port here could end JUCE's client on its own input thread. The
            // stopped input is deleted later on the message thread instead.
            input->stop();
            juce::MessageManager::callAsync([doomed = std::shared_ptr<juce::MidiInput>(input.release())]() mutable {
                const std::lock_guard<std::recursive_mutex> lock(portsMutex());
                doomed.reset();
            });
            return;
        }
        // JUCE waits for a callback in progress while deleting its port, so the input goes
        // while this object is still whole.
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        input.reset();
    }

    bool open(const juce::String& identifier)
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        input = juce::MidiInput::openDevice(identifier, this);
        return input != nullptr;
    }

    void start() override
    {
        gate->open();
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        input->start();
    }

    void stop() override
    {
        // JUCE's own stop() does not wait for a callback in progress; the gate does. Inside the
        // callback JUCE's callback lock is held already, and taking ours could deadlock.
        if (gate->close() == CallbackGate::Closed::fromInsideCallback)
        {
            input->stop();
            return;
        }
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        input->stop();
    }

    juce::String getName() const override { return input->getName(); }
    juce::String getIdentifier() const override { return input->getIdentifier(); }

private:
    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message) override
    {
        // The callback may close this port: keep the gate, touch nothing else afterwards.
        const auto keep = gate;
        if (! keep->tryEnter())
            return;
        callback.handleIncomingMidiMessage(this, message);
        keep->leave();
    }

    // JUCE reassembles System Exclusive messages that the sequencer splits into several events
    // and hands the pieces here as it goes; the whole message follows through the call above.
    void handlePartialSysexMessage(juce::MidiInput*, const juce::uint8*, int, double) override {}

    InputCallback& callback;
    const std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
    std::unique_ptr<juce::MidiInput> input;
};

class JuceOutputPort final : public MidiOutputPort
{
public:
    explicit JuceOutputPort(std::unique_ptr<juce::MidiOutput> o) : output(std::move(o)) {}

    ~JuceOutputPort() override
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        output.reset();
    }

    juce::String getName() const override { return output->getName(); }

    bool sendMessageNow(const juce::MidiMessage& message) override
    {
        const std::lock_guard<std::mutex> lock(sendMutex());
        output->sendMessageNow(message);
        return true; // JUCE does not tell
    }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class JucePingOutput final : public PingOutput
{
public:
    explicit JucePingOutput(std::unique_ptr<juce::MidiOutput> o) : output(std::move(o)) {}

    ~JucePingOutput() override
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        output.reset();
    }

    bool queryName(juce::String& name) override
    {
        name = output->getName();
        return true;
    }

    bool sendSysEx(const uint8_t* data, int size) override
    {
        if (! isWholeSysEx(data, size))
            return false;
        const std::lock_guard<std::mutex> lock(sendMutex());
        output->sendMessageNow(juce::MidiMessage(data, size));
        return true;
    }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class JuceBackend final : public Backend
{
public:
    JuceBackend() { silenceAlsaErrors(); }

    juce::Array<PortInfo> getAvailableInputs() override
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        return toPortInfos(juce::MidiInput::getAvailableDevices());
    }

    juce::Array<PortInfo> getAvailableOutputs() override
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        return toPortInfos(juce::MidiOutput::getAvailableDevices());
    }

    using Backend::openInput;
    using Backend::openOutput;
    using Backend::openPingOutput;

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback,
                                             juce::String& whyNot) override
    {
        if (callback == nullptr || identifier.isEmpty())
            return nullptr;
        auto port = std::make_unique<JuceInputPort>(*callback);
        if (! port->open(identifier))
        {
            const std::lock_guard<std::recursive_mutex> lock(portsMutex());
            whyNot = whyNotOpened(juce::MidiInput::getAvailableDevices(), identifier);
            return nullptr;
        }
        return port;
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier, juce::String& whyNot) override
    {
        if (identifier.isEmpty())
            return nullptr;
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        auto output = juce::MidiOutput::openDevice(identifier);
        if (output == nullptr)
        {
            whyNot = whyNotOpened(juce::MidiOutput::getAvailableDevices(), identifier);
            return nullptr;
        }
        return std::make_unique<JuceOutputPort>(std::move(output));
    }

    int getNumPingOutputs() override { return getAvailableOutputs().size(); }

    std::unique_ptr<PingOutput> openPingOutput(int index, juce::String& whyNot) override
    {
        const std::lock_guard<std::recursive_mutex> lock(portsMutex());
        const auto outputs = juce::MidiOutput::getAvailableDevices();
        if (! juce::isPositiveAndBelow(index, outputs.size()))
        {
            whyNot = couldNotOpen::gone;
            return nullptr;
        }
        auto output = juce::MidiOutput::openDevice(outputs.getReference(index).identifier);
        if (output == nullptr)
        {
            whyNot = whyNotOpened(outputs, outputs.getReference(index).identifier);
            return nullptr;
        }
        return std::make_unique<JucePingOutput>(std::move(output));
    }

private:
    // JUCE only returns nothing: all it lets one tell is whether the port is still listed.
    static juce::String whyNotOpened(const juce::Array<juce::MidiDeviceInfo>& listed, const juce::String& identifier)
    {
        for (const auto& device : listed)
            if (device.identifier == identifier)
                return "refused by the system";
        return couldNotOpen::gone;
    }
};

std::atomic<Backend*> installed { nullptr };
}

Backend& current()
{
    if (auto* backend = installed.load())
        return *backend;
#if JUCE_LINUX
    // The sequencer drops the tail of messages longer than a hardware port's buffer; raw MIDI
    // carries every frame whole.
    return rawMidiBackend();
#elif JUCE_WINDOWS
    // JUCE's Windows MIDI calls the link back inside winmm's callback and can wait for ever on a
    // send; the winmm backend does neither.
    return winmmBackend();
#else
    return juceBackend();
#endif
}

void setCurrent(Backend* backend)
{
    installed.store(backend);
}

Backend& juceBackend()
{
    static JuceBackend backend;
    return backend;
}
}
