#pragma once
// The port layer over ALSA's raw MIDI interface, the backend the tool uses on Linux.
//
// Through the sequencer (JUCE's MIDI on Linux) the kernel copies each event toward a hardware
// port into a raw MIDI buffer of 4096 bytes and silently drops what does not fit at that moment,
// so a frame of 4689 bytes loses its tail. Written to the raw MIDI device directly, a frame waits
// for room and arrives whole, whatever its size.
//
// The system calls sit behind `System`, thin enough to hold no logic worth testing; tests put a
// fake raw MIDI device in its place. Everything above it (names, identifiers, the write that waits
// for room, the reading thread, the assembly of whole messages) is the backend's own.

#include "platform/MidiPorts.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace midiports::rawmidi
{
enum class Direction
{
    output,
    input
};

// One raw MIDI device in one direction, as the card describes it.
struct DeviceInfo
{
    std::string name;                        // the device's own name
    std::vector<std::string> subdeviceNames; // one entry per subdevice, possibly empty texts
};

// One open stream of one subdevice, never blocking. The destructor closes it; the kernel's close
// of an output waits (up to 10 s) until what the output holds has gone out, so the backend empties
// or drops it first. Opening, closing and setting the buffer size take a lock of the whole device
// (both directions, every subdevice), which that wait holds.
class Stream
{
public:
    virtual ~Stream() = default;
    // Takes what fits now: the count taken (0 when the buffer is full), or a negative errno.
    virtual long write(const uint8_t* data, size_t size) = 0;
    // Gives what has arrived: the count read (0 when nothing has), or a negative errno.
    virtual long read(uint8_t* buffer, size_t size) = 0;
    // Waits until an output has room or an input has bytes: 1 ready, 0 time up, or a negative
    // errno (the device is gone).
    virtual int wait(int timeoutMs) = 0;
    // Drops what an output still holds: 0, or a negative errno (a device that is gone refuses,
    // and what it holds stays for the close to wait on). After a send gave up, the rest of the
    // frame must not go out later.
    virtual int discard() = 0;
    // The bytes an output holds that have not gone out yet, or a negative errno.
    virtual long pending() = 0;
    // What the kernel says of an input: the bytes it dropped because its buffer was full since the
    // last call (it counts them afresh after each), and the bytes waiting to be read. 0, or a
    // negative errno.
    virtual int overrun(size_t& lost, size_t& waiting) = 0;
    // Sets the size of an input's kernel buffer: 0, or a negative errno, and the buffer stays as
    // it was (4096 bytes as the kernel opens it). Current kernels answer 0 even when the resize
    // failed.
    virtual int setBufferSize(size_t bytes) = 0;
};

// The system calls the backend makes; ALSA's in the tool, a fake device in the tests.
class System
{
public:
    virtual ~System() = default;
    // The sound cards present now, in ascending order.
    virtual std::vector<int> cards() = 0;
    // The raw MIDI devices of a card, in ascending order.
    virtual std::vector<int> devices(int card) = 0;
    // False when the device has no stream in that direction.
    virtual bool deviceInfo(int card, int device, Direction direction, DeviceInfo& info) = 0;
    // Opens one subdevice in one direction without waiting: a subdevice someone else holds gives
    // -EBUSY at once. 0, or a negative errno with `stream` left empty.
    virtual int open(int card, int device, int subdevice, Direction direction, std::unique_ptr<Stream>& stream) = 0;
};

// ALSA's raw MIDI and control interfaces.
System& alsaSystem();

struct Options
{
    // A send gives up when its bytes have not all been taken this long after they could have left
    // at the slowest rate below (an interface that stopped draining, or drains a byte now and
    // then), so that no thread, the message thread least of all, waits for ever. The link's own
    // timeouts then report the missing reply. Closing an output waits as long for what it holds
    // to go out, then drops the rest.
    int stallLimitMs = 3000;
    // A MIDI cable carries 31250 baud, 3125 bytes a second.
    int slowestBytesPerSecond = 3125;
    // How long the reading thread waits for bytes before it looks whether it should end: closing
    // an input waits for it, on the message thread, once per input at every scan pass.
    int readPollMs = 10;
    // A System Exclusive message longer than this is dropped instead of growing without end. The
    // device's longest frame is under 5 KiB.
    size_t largestSysEx = 1024 * 1024;
    // Where the backend reports what the port interface cannot carry (an input's overrun, an
    // input left with a small buffer); JUCE's logger when empty.
    std::function<void(const juce::String&)> log;
};

// A backend over the given system, which must outlive it, every port it opens and the closes of a
// device that is gone: the kernel's close of its output may then wait 10 s for bytes that can no
// longer leave, holding the device's lock that the close of its input waits for, so both run on
// threads of their own and the ports' destructors return at once. Its ports
// are named "hw:<card>,<device>,<subdevice>" by their identifiers; ports are listed card by card,
// device by device, subdevice by subdevice.
std::unique_ptr<Backend> makeBackend(System& system, Options options = {});
}

namespace midiports
{
// The backend over ALSA's raw MIDI; the one the tool uses on Linux.
Backend& rawMidiBackend();
}
