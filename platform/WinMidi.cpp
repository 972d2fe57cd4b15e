/*
 * Adapts the winmm `System` to the `Backend` interface, relying on shared helpers for listing
 * ports, resolving identifiers and building ports. Inputs require a callback and are opened by
 * `openInputPort`. Outputs and ping outputs are opened here with `midiOutOpen` and then wrapped.
 * Each failure sets `whyNot` and returns null. All ports share one `ThreadCount`, which the
 * destructor waits on.
 */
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
    // `system` is held by reference and must outlive the backend and its ports; the options are
    // kept as a copy.
    WinmmBackend(System& s, Options o) : system(s), options(o) {}

    // Threads still inside a driver's call at the quit are not waited for long: the system object
    // and what they hold are never freed.
    ~WinmmBackend() override { threads->waitForNone(millisecondsOf(options.handBackLimitMs)); }

    juce::Array<PortInfo> getAvailableInputs() override { return listPorts(system, Direction::input); }
    juce::Array<PortInfo> getAvailableOutputs() override { return listPorts(system, Direction::output); }

    using Backend::openInput;
    using Backend::openOutput;
    using Backend::openPingOutput;

    std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, InputCallback* callback,
                                             juce::String& whyNot) override
    {
        unsigned device = 0;
        juce::String name;
        // Without a callback there is nothing to deliver to, so null is returned with `whyNot`
        // left unchanged.
        if (callback == nullptr)
            return nullptr;
        if (! findDevice(system, Direction::input, identifier, device, name))
        {
            whyNot = whyNotFound(Direction::input, identifier);
            return nullptr;
        }
        return openInputPort(system, device, *callback, options, threads, name, identifier, whyNot);
    }

    std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier, juce::String& whyNot) override
    {
        unsigned device = 0;
        juce::String name;
        if (! findDevice(system, Direction::output, identifier, device, name))
        {
            whyNot = whyNotFound(Direction::output, identifier);
            return nullptr;
        }
        Handle handle = 0;
        const Result opened = system.midiOutOpen(device, handle);
        // Any non-ok result, such as `allocated` when another program holds the device, becomes
        // the reason through `whyNotOpened`.
        if (opened != result::ok)
        {
            whyNot = whyNotOpened(opened);
            return nullptr;
        }
        return makeOutputPort(system, handle, options, threads, name);
    }

    // Ping outputs are addressed by winmm's raw index, 0 to this count minus one, opened without
    // `findDevice`.
    int getNumPingOutputs() override { return (int) system.midiOutGetNumDevs(); }

    std::unique_ptr<PingOutput> openPingOutput(int index, juce::String& whyNot) override
    {
        // A negative index would reach winmm as the MIDI mapper's number.
        if (index < 0)
        {
            whyNot = couldNotOpen::gone;
            return nullptr;
        }
        Handle handle = 0;
        const Result opened = system.midiOutOpen((unsigned) index, handle);
        if (opened != result::ok)
        {
            whyNot = whyNotOpened(opened);
            return nullptr;
        }
        return makePingOutput(system, handle, options, threads, (unsigned) index);
    }

private:
    System& system;
    const Options options;
    // Handed to every port opened here, so the destructor can wait for threads those ports leave
    // running.
    const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};
}

std::unique_ptr<Backend> makeBackend(System& system, Options options)
{
    return std::make_unique<WinmmBackend>(system, options);
}
}
