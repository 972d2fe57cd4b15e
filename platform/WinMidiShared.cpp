/*
 * Builds and checks the text identifiers of winmm ports, lists and finds devices through the
 * System interface, turns failed results into words for a log, and keeps memory a driver still
 * holds alive. An identifier is the direction's prefix, the device index and the device's name at
 * listing time. listPorts makes one identifier per index. findDevice parses an identifier back and
 * accepts it only when the same index still reports the same non-empty name. whyNotFound repeats
 * findDevice's checks to explain a miss.
 */
#include "platform/WinMidiShared.h"

#include <vector>

namespace midiports::winmm::detail
{
namespace
{
juce::String prefixOf(Direction direction)
{
    return direction == Direction::output ? "winmm:out:" : "winmm:in:";
}

// Writing the parts back refuses signs, leading zeros and anything but this backend's own form.
bool parseIdentifier(const juce::String& identifier, Direction direction, unsigned& index, juce::String& name)
{
    const auto prefix = prefixOf(direction);
    if (! identifier.startsWith(prefix))
        return false;
    const auto rest = identifier.substring(prefix.length());
    // Only the first colon splits, so the name may hold colons: for "winmm:out:3:A:B" the colon is
    // at 1, the index is 3 and the name is "A:B".
    const int colon = rest.indexOfChar(':');
    const auto digits = rest.substring(0, colon);
    // No colon (-1) or an empty index (0) fails. At most nine digits are allowed, so getIntValue
    // cannot overflow an int.
    if (colon <= 0 || colon > 9 || ! digits.containsOnly("0123456789"))
        return false;
    index = (unsigned) digits.getIntValue();
    name = rest.substring(colon + 1);
    // Rebuilding refuses forms that parse to the same parts: "winmm:out:03:A" reads index 3 but
    // rebuilds as "winmm:out:3:A".
    return identifier == identifierOf(direction, index, name);
}

juce::String fromUtf16(const std::u16string& text)
{
    static_assert(sizeof(juce::CharPointer_UTF16::CharType) == sizeof(char16_t), "UTF-16 code units");
    // c_str supplies the terminator the UTF-16 pointer reads up to, so a code unit 0 inside the
    // text ends the string there.
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())));
}
}

juce::String identifierOf(Direction direction, unsigned index, const juce::String& name)
{
    return prefixOf(direction) + juce::String(index) + ":" + name;
}

bool deviceName(System& system, Direction direction, unsigned device, juce::String& name)
{
    std::u16string raw;
    const Result r = direction == Direction::output ? system.midiOutGetDevCapsW(device, raw)
                                                    : system.midiInGetDevCapsW(device, raw);
    name = r == result::ok ? fromUtf16(raw) : juce::String();
    return r == result::ok;
}

juce::Array<PortInfo> listPorts(System& system, Direction direction)
{
    const unsigned count = direction == Direction::output ? system.midiOutGetNumDevs() : system.midiInGetNumDevs();
    juce::Array<PortInfo> ports;
    for (unsigned device = 0; device < count; ++device)
    {
        juce::String name;
        // The result is ignored, so a device whose query fails is still listed, with an empty name
        // and an identifier such as "winmm:in:2:".
        deviceName(system, direction, device, name);
        ports.add({ name, identifierOf(direction, device, name) });
    }
    return ports;
}

bool findDevice(System& system, Direction direction, const juce::String& identifier, unsigned& device, juce::String& name)
{
    if (! parseIdentifier(identifier, direction, device, name) || name.isEmpty())
        return false;
    const unsigned count = direction == Direction::output ? system.midiOutGetNumDevs() : system.midiInGetNumDevs();
    juce::String now;
    // device and name are written by the parse even when this returns false.
    return device < count && deviceName(system, direction, device, now) && now == name;
}

juce::String whyNotOpened(Result r)
{
    switch (r)
    {
        case result::allocated:
            // A music program, another account's copy or an elevated copy holds the device.
            return couldNotOpen::inUse;
        case result::badDeviceId:
        case result::noDriver:
            return couldNotOpen::gone;
        case result::noMemory:
            return "out of memory";
        default:
            return "winmm error " + juce::String((int) r);
    }
}

juce::String whyNotFound(Direction direction, const juce::String& identifier)
{
    unsigned device = 0;
    juce::String name;
    if (! parseIdentifier(identifier, direction, device, name))
        return "not a winmm port";
    // Listed without a name, it cannot be told from another device that took its place.
    if (name.isEmpty())
        return "its driver does not tell its name";
    return couldNotOpen::gone;
}

void keepForever(std::shared_ptr<void> held)
{
    // Both objects are allocated and never deleted, so no destructor runs at exit. The mutex
    // serializes pushes from any threads that call this.
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    const std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(std::move(held));
}
}
