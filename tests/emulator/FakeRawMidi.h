#pragma once
// A fake of the raw MIDI system calls, standing in for the kernel's raw MIDI devices on a machine
// without sound cards.
//
// Outputs behave as the kernel's do toward a hardware port: a buffer of fixed size (4096 bytes)
// that drains at a chosen rate, writes that take only what fits (0 when full) and a wait for room;
// closing an output waits until its buffer has drained, as the kernel's close does. A subdevice
// opens once per direction at a time (-EBUSY otherwise, or when "another program" holds it).
// Inputs give out the bytes fed to them piece by piece, so a test decides where a message is cut.
//
// An output can be wired to an endpoint (the emulated programmer): the bytes that drain out of it
// are gathered into whole messages for the endpoint, and each reply goes into the wired input cut
// at random points, with real-time bytes between the pieces.

#include "emulator/DriverWire.h"
#include "emulator/InMemoryMidi.h"
#include "platform/RawMidi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace testmidi
{
class FakeRawMidi : public midiports::rawmidi::System
{
public:
    using Direction = midiports::rawmidi::Direction;

    struct Address
    {
        int card = 0;
        int device = 0;
        int subdevice = 0;
    };

    struct OutputModel
    {
        size_t bufferBytes = 4096;
        double bytesPerSecond = 1.0e6;
    };

    FakeRawMidi();
    ~FakeRawMidi() override;

    // Adds a raw MIDI device to a card with the given subdevice names per direction (an empty
    // list: no stream in that direction).
    void addDevice(int card, int device, const std::string& name, const std::vector<std::string>& outputSubdevices,
                   const std::vector<std::string>& inputSubdevices);
    // Outputs opened from now on drain as the model says.
    void setOutputModel(const OutputModel& model);

    // Another program holds the subdevice: opening it gives -EBUSY.
    void setHeldElsewhere(Address address, Direction direction, bool held);
    // The card is unplugged: its open streams fail with -ENODEV, it is no longer listed.
    void unplug(int card);

    // Bytes a device sends: one piece per read, due after delayMs. Dropped when the input is not
    // open, as the kernel drops what arrives for a closed port.
    void feedInput(Address input, std::vector<uint8_t> piece, int delayMs = 0);

    // The bytes that drained out of an output so far, in order.
    std::vector<uint8_t> drainedFrom(Address output) const;
    // How full the output's buffer ever was, and how many writes found it full or took only part.
    size_t fullestBuffer(Address output) const;
    int shortWrites(Address output) const;
    // What the output's buffer holds now, not yet drained.
    size_t buffered(Address output) const;
    // Waits on the stream that found its device gone: a reader that ends makes one.
    int waitsWhileGone(Address address, Direction direction) const;
    // Writes the output refused because its device was gone.
    int writesWhileGone(Address output) const;

    // Messages drained out of the output go to the endpoint; its replies arrive on the input, cut
    // at points drawn from the seed, with real-time bytes between the pieces. Null unwires.
    void wire(Address output, Endpoint* endpoint, Address input, uint32_t seed = 1);
    int realTimeBytesSent() const;

    // Waits until every output's buffer has drained, the endpoints have answered, and every
    // piece fed to an open input has been read and handled (its reader came back for more).
    // False when that took longer than the limit.
    bool waitUntilIdle(int timeoutMs = 5000);

    // System
    std::vector<int> cards() override;
    std::vector<int> devices(int card) override;
    bool deviceInfo(int card, int device, Direction direction, midiports::rawmidi::DeviceInfo& info) override;
    int open(int card, int device, int subdevice, Direction direction,
             std::unique_ptr<midiports::rawmidi::Stream>& stream) override;

    struct Port;
    class FakeStream;

private:
    struct Wire;
    struct Device
    {
        std::string name;
        std::vector<std::string> outputs;
        std::vector<std::string> inputs;
    };
    using Key = std::tuple<int, int, int, int>; // card, device, subdevice, direction

    static Key keyOf(Address a, Direction d) { return { a.card, a.device, a.subdevice, (int) d }; }
    Port& port(Address a, Direction d);
    const Port* findPort(Address a, Direction d) const;
    // One value read from a port under the lock; the value's default for a port never made.
    template <typename Read>
    auto inspect(Address a, Direction d, Read read) const;
    void drainLoop();
    bool idleLocked() const;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<int, int>, Device> deviceTable;
    std::map<Key, std::unique_ptr<Port>> ports;
    std::map<Key, std::unique_ptr<Wire>> wires;
    OutputModel model;
    int drainsInProgress = 0;
    std::atomic<int> realTimeBytes { 0 };
    bool quitting = false;
    std::thread drainer;
};
}
