#pragma once
// A fake of the raw MIDI system calls, standing in for the kernel's raw MIDI devices on a machine
// without sound cards. It is as strict as the kernel, never kinder:
// - An output is a buffer of fixed size (4096 bytes) that drains at a chosen rate (an interface
//   may drain at the cable's pace, a byte every 2 s, or not at all); a write takes only what fits
//   (0 when full), a wait waits for room. Its close waits until the buffer has drained, for up to
//   10 s, whatever the stream's mode; what is left then is lost.
// - After an unplug every call on the card's streams answers -ENODEV, the drop included: what an
//   output holds stays, drains no more, and its close waits the full 10 s.
// - An input is a kernel buffer of 4096 bytes unless a size was set; what arrives while it is full
//   is dropped without an error from the read, and only the count of lost bytes says so (zeroed
//   each time it is read, as the kernel does), except for a piece that meets an exactly full
//   buffer: current kernels drop it whole without counting it. Setting the size can be made to
//   fail.
// - A subdevice opens once per direction at a time (-EBUSY otherwise, also while its close still
//   runs, or when "another program" holds it).
// - Every open, close and buffer setting takes one lock of the whole device (both directions,
//   every subdevice), and an output's close holds it while it waits for the drain: after an
//   unplug, the close of the same device's input, or an open, waits for that drain's 10 s.
// Inputs give out the bytes fed to them piece by piece, so a test decides where a message is cut.
// Time can run faster than real time (setTimeScale), the kernel's 10 s and the drain rates with
// it, so that a test sees a slow interface without waiting as long.
//
// An output can be wired to an endpoint (the emulated programmer): the bytes that drain out of it
// are gathered into whole messages for the endpoint, and each reply goes into the wired input cut
// at random points, with real-time bytes between the pieces.

#include "emulator/DriverWire.h"
#include "emulator/InMemoryMidi.h"
#include "platform/RawMidi.h"

#include <atomic>
#include <chrono>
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

    // How an output's interface drains its buffer, in the fake's own seconds (see setTimeScale).
    struct OutputModel
    {
        size_t bufferBytes = 4096;
        double bytesPerSecond = 1.0e6;

        // A MIDI cable, 31250 baud.
        static OutputModel cable() { return { 4096, 3125.0 }; }
        // A byte every 2 s: an interface that barely drains.
        static OutputModel trickling() { return { 4096, 0.5 }; }
        // Takes what fits and never drains: a wedged USB interface.
        static OutputModel wedged() { return { 4096, 0.0 }; }
    };

    // A call on a stream that the tests look for: its result and the thread that made it.
    struct Call
    {
        std::string name; // "drop", "close" or "params"; "open" among the waits for a device
        long result = 0;  // the close's: 0 drained, -ETIMEDOUT when it waited its full limit
        std::thread::id thread;
        uint64_t order = 0; // when it began among every call of the fake, counting from 1
    };

    static constexpr int closeDrainLimitMs = 10000;
    static constexpr size_t kernelInputBufferBytes = 4096;

    FakeRawMidi();
    // Waits for closes still running on threads of their own: every stream handed out must be
    // closed by then, or the fake aborts the test run.
    ~FakeRawMidi() override;

    // Adds a raw MIDI device to a card with the given subdevice names per direction (an empty
    // list: no stream in that direction).
    void addDevice(int card, int device, const std::string& name, const std::vector<std::string>& outputSubdevices,
                   const std::vector<std::string>& inputSubdevices);
    // Outputs opened from now on drain as the model says.
    void setOutputModel(const OutputModel& model);
    // This output, opened from now on, drains as its own model says (an interface that wedged).
    void setOutputModel(Address output, const OutputModel& model);
    // Real seconds per second of the fake's time: 0.05 makes the kernel's 10 s last 0.5 s and an
    // output drain 20 times faster than its model says. Set before anything is opened.
    void setTimeScale(double realSecondsPerFakeSecond);
    // Every later attempt to set an input's buffer size fails with this error (0: succeeds).
    void setParamsResult(int error);

    // Another program holds the subdevice: opening it gives -EBUSY.
    void setHeldElsewhere(Address address, Direction direction, bool held);
    // The card is unplugged: every call on its open streams fails with -ENODEV, it is no longer
    // listed.
    void unplug(int card);
    // The card is unplugged once that many bytes have left the output: in the middle of a frame,
    // at a point the test chooses.
    void unplugWhenDrained(Address output, size_t bytes);

    // Bytes a device sends: one piece per read, arriving after delayMs (real time). Dropped when
    // the input is not open, as the kernel drops what arrives for a closed port; what does not fit
    // into the kernel's buffer when it arrives is lost.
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
    // The drops, closes and buffer settings of the port's streams, in order.
    std::vector<Call> calls(Address address, Direction direction) const;
    // The opens, closes and buffer settings on the device that found its lock held by another
    // call and waited for it, in order.
    std::vector<Call> waitsForDevice(int card, int device) const;
    // The size of the input's kernel buffer, and the bytes it lost to overruns in all, counted by
    // the kernel or not.
    size_t inputBuffer(Address input) const;
    size_t lostBytes(Address input) const;

    // Messages drained out of the output go to the endpoint; its replies arrive on the input, cut
    // at points drawn from the seed, with real-time bytes between the pieces. Null unwires.
    void wire(Address output, Endpoint* endpoint, Address input, uint32_t seed = 1);
    int realTimeBytesSent() const;

    // Waits until every output's buffer has drained (but those that never drain), the endpoints have answered, and every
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
    // Moves the pieces that have arrived by now into their inputs' kernel buffers.
    void arriveLocked(Port& p);
    void unplugLocked(int card);
    std::chrono::milliseconds realMs(int fakeMs) const;
    // The device's lock, as the kernel's open_mutex: taken by opens, closes and buffer settings.
    void lockDeviceLocked(std::unique_lock<std::mutex>& lock, Address a, const char* call);
    void unlockDeviceLocked(Address a);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<int, int>, Device> deviceTable;
    std::map<Key, std::unique_ptr<Port>> ports;
    std::map<Key, std::unique_ptr<Wire>> wires;
    std::map<std::pair<int, int>, bool> deviceLocked;
    std::map<std::pair<int, int>, std::vector<Call>> deviceWaits;
    uint64_t callsMade = 0;
    OutputModel model;
    double timeScale = 1.0;
    int paramsResult = 0;
    int liveStreams = 0; // streams handed out and not closed yet
    int drainsInProgress = 0;
    std::atomic<int> realTimeBytes { 0 };
    bool quitting = false;
    std::thread drainer;
};
}
