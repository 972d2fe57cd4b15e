#include "platform/WinMidi.h"

#include "platform/WinMidiShared.h"

namespace midiports::winmm
{
namespace
{
using namespace detail;

class WinmmBackend final : public Backend
{
public:
    WinmmBackend(System& s, Options o) : system(s), options(o) {}

    // Threads still inside a driver's call at the quit are not waited for long: the system object
    // and what they hold are never freed.
    ~WinmmBackend() override { threads->waitForNone(millisecondsOf(options.handBackLimitMs)); }

    juce::Array<PortInfo> getAvailableInputs() override { return listPorts(system, Direction::input); }
    juce::Array<PortInfo> getAvailableOutputs() override { return listPorts(system, Direction::output); }

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback) override
    {
        unsigned device = 0;
        juce::String name;
        if (callback == nullptr || ! findDevice(system, Direction::input, identifier, device, name))
            return nullptr;
        return openInputPort(system, device, *callback, options, threads, name, identifier);
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier) override
    {
        unsigned device = 0;
        juce::String name;
        Handle handle = 0;
        if (! findDevice(system, Direction::output, identifier, device, name) || system.midiOutOpen(device, handle) != result::ok)
            return nullptr;
        return makeOutputPort(system, handle, options, threads, name);
    }

    int getNumPingOutputs() override { return (int) system.midiOutGetNumDevs(); }

    std::unique_ptr<PingOutput> openPingOutput(int index) override
    {
        // A negative index would reach winmm as the MIDI mapper's number.
        Handle handle = 0;
        if (index < 0 || system.midiOutOpen((unsigned) index, handle) != result::ok)
            return nullptr;
        return makePingOutput(system, handle, options, threads, (unsigned) index);
    }

private:
    System& system;
    const Options options;
    const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<WinmmBackend>(system, options);
}
}
