#pragma once
// The emulated programmer: stands in for the real device behind an in-memory MIDI output. It
// answers the tool's frames as the device does, keeps a simulated NOR flash, records all traffic
// and can inject faults. Deterministic: the same frames always give the same replies.
//
// Behaviour worth knowing when writing tests against it:
// - Every frame is checked (framing, manufacturer bytes, command length, 7-bit payload, a host
//   CMD_DATA of exactly 4689 bytes with clean packing). A malformed or unknown frame gets no
//   reply and counts in Counters::malformedFrames. A well-formed frame that does not fit the
//   current state (CMD_DATA with no download started, CMD_ACK with no read packet pending) gets
//   no reply and counts in Counters::unexpectedFrames.
// - Erase, programming and reading need a driver whose header is valid (a sector map and the
//   names). Without one, an erase or a program block answers status 1 and a read request gets
//   no answer; each counts in Counters::flashErrors.
// - An erase whose address is not the start of a sector of the driver's map, or whose sector does
//   not lie on the chip, answers status 1, erases nothing and counts in flashErrors.
// - A program block that starts on the chip programs the part on the chip (the tool always sends
//   whole 4096-byte blocks, so the last one may overhang the chip's end); one that starts off the
//   chip programs nothing, answers status 1 and counts in flashErrors. Either way the write
//   address advances by 4096.
// - A read block reads FF where it lies off the chip; a block starting off the chip counts in
//   flashErrors.
// - Every frame but CMD_ACK abandons a read block in progress, and every frame but CMD_DATA and
//   CMD_ACK ends a download (driver or program).
// - The flash test answers OK when the loaded driver names the chip's model, and after the
//   tool's special driver (the one the update sends before saving the I/O state) on any chip.
// - Frame indices (for the fault triggers) count every frame received since construction,
//   malformed ones included, from 0; clearTraffic() does not reset them.

#include "emulator/DeviceProtocol.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/NorFlash.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <mutex>

namespace emulator
{
class EmulatedProgrammer : public testmidi::Endpoint
{
public:
    static constexpr int kAlways = -1;  // for the `times` of the block faults

    struct Config
    {
        std::string flashModel = "S29GL256_S";
        size_t flashSize = 32u * 1024 * 1024;
        uint32_t flashBase = 0;       // byte address of the chip's first byte on the device's bus
        bool fullSpeed = true;        // identify flag 01, and read blocks carry the checksum trailer
        bool identifyFlagByte = true; // false: the 8-byte identify reply (meant with fullSpeed false)
        int packetDataBytes = 0;      // data bytes per read packet; 0: the whole block in one packet
    };

    // Operations whose status a test can force (failNext).
    enum class Operation
    {
        DriverBlock,
        ProgramBlock,
        Erase,
        FlashTest
    };

    enum class Direction
    {
        FromHost,
        ToHost
    };
    struct TrafficEntry
    {
        Direction direction;
        Bytes bytes;
        int delayMs = 0;    // replies only
        bool echo = false;  // a reply that is the loop-back of a host frame
    };

    struct Counters
    {
        int malformedFrames = 0;
        int unexpectedFrames = 0;
        int flashErrors = 0;
    };

    EmulatedProgrammer();
    explicit EmulatedProgrammer(Config config);

    // testmidi::Endpoint: runs on the host's sending thread; replies go out through `replies`
    // after the state has been updated.
    void receiveFromHost(int outputIndex, const uint8_t* data, int size, testmidi::ReplyChannel& replies) override;

    // --- Settings that may change while the device runs -----------------------------------------
    void setFullSpeed(bool fullSpeed, bool identifyFlagByte = true);
    void setPacketDataBytes(int bytes);

    // --- Device state ---------------------------------------------------------------------------
    bool hasDriver() const;        // a driver with a valid header was downloaded since power-on
    DriverHeader driver() const;   // the header of the last downloaded driver
    Bytes driverImage() const;     // every byte of the last driver download
    bool isPoweredOn() const;
    bool isSilent() const;
    Counters counters() const;

    // --- Traffic --------------------------------------------------------------------------------
    std::vector<TrafficEntry> traffic() const;
    std::vector<Bytes> received() const;
    std::vector<Bytes> sent() const;        // replies actually sent, echoes included
    int receivedCount() const;              // frames received since construction
    int countReceived(uint8_t command) const;
    int countSent(uint8_t command) const;   // echoes not counted
    void clearTraffic();

    // --- Flash, offsets from the chip's first byte ----------------------------------------------
    const std::string& flashModel() const { return model; }
    size_t flashSize() const { return size; }
    uint32_t flashBase() const { return base; }
    Bytes flashBytes(size_t offset, size_t length) const;
    void setFlashBytes(size_t offset, const Bytes& bytes);
    void fillFlash(size_t offset, size_t length, uint8_t value);
    // -1 when the flash at offset holds `expected`, otherwise the index of the first difference.
    long long compareFlash(size_t offset, const Bytes& expected) const;
    bool loadFlash(const juce::File& file, size_t offset = 0);
    bool saveFlash(const juce::File& file) const;

    // --- Faults ---------------------------------------------------------------------------------
    // No more replies from the given frame on (it and later frames are still processed).
    void silenceFromFrame(int frameIndex);
    void silenceFromNext(uint8_t command, int skip = 0);
    void setSilent(bool silent);
    // The next operation of that kind, after `skip` of them, answers `status` and is not carried
    // out (a failed program block does not advance the write address). Once.
    void failNext(Operation operation, int skip = 0, uint8_t status = 2);
    // The next read block(s) carry a wrong checksum trailer (full-speed mode only).
    void corruptTrailer(int times = 1);
    // Packet `packetIndex` of the next read block(s) is lost on the way: the device goes on as if
    // it had been sent and waits for its acknowledge.
    void dropPacket(int packetIndex, int times = 1);
    // After the last packet of the next read block(s), one more packet flagged last, as long as a
    // normal packet and filled with 5A.
    void extraPacket(int times = 1);
    // The next read block(s) end after `bytes` bytes, the packet holding the last of them
    // flagged last.
    void cutBlock(int bytes, int times = 1);
    // Every reply from now on is handed to the channel with this delay.
    void setReplyDelay(int ms);
    // The replies to the next frame of that command (after `skip` of them) are held until the
    // device receives its next frame, and then go out before that frame's own replies: a device
    // that answers later than the host's time-out, so that its late answer and its answer to the
    // host's repeated request arrive one after the other. Once.
    void holdRepliesToNext(uint8_t command, int skip = 0);
    // The held replies go out now, through the given channel, without waiting for a frame: a
    // device that answers late but on its own time, whatever the host does meanwhile.
    void releaseHeldReplies(testmidi::ReplyChannel& channel);
    bool holdsReplies() const;
    // Replies leave as on a cable: each one after the one before has left, taking `perByte` for
    // each of its bytes, and arrives when its last byte has (zero: every reply at once, after
    // the reply delay). A late answer then keeps every later one behind it.
    void setReplyPace(std::chrono::nanoseconds perByte);
    // Every received frame is also sent back at once, as a MIDI loop in the cabling would; this
    // happens even while the device is silent or without power.
    void setEcho(bool echo);
    // From the given frame on nothing is processed or answered until powerOn().
    void powerCutAtFrame(int frameIndex);
    void powerCutAtNext(uint8_t command, int skip = 0);
    void powerCut();
    // The power fails in the middle of a program block: the next programming of the block at
    // chip offset `offset` (after `skip` of them) stops part-way. Its first `bytes` bytes are
    // programmed, the byte after them gets only those of the bits it would clear that
    // `bitsCleared` names, the rest of the block keeps what it held (erased, after an erase).
    // The block is not answered, and the device is then without power as after powerCut().
    void cutProgrammingAt(size_t offset, size_t bytes, uint8_t bitsCleared = 0x0F, int skip = 0);
    // Power returns: a fresh processor without a driver; the flash keeps its content.
    void powerOn();
    // Switches every fault off (does not power the device on).
    void clearFaults();

private:
    struct Trigger
    {
        bool armed = false;
        int frameIndex = -1;  // or, when negative, by command:
        int command = -1;
        int skip = 0;
        bool fires(int index, int frameCommand);
    };

    struct ProgramCut
    {
        bool armed = false;
        size_t offset = 0;
        size_t bytes = 0;
        uint8_t bitsCleared = 0;
        int skip = 0;
        bool fires(size_t blockOffset);
    };

    struct Failure
    {
        bool armed = false;
        int skip = 0;
        uint8_t status = 2;
    };

    struct Countdown  // a block fault applied `times` more times (kAlways: for ever)
    {
        int times = 0;
        int value = 0;
        bool pending() const { return times != 0; }
        void consume()
        {
            if (times > 0)
                --times;
        }
    };

    enum class Mode
    {
        Idle,
        LoadingDriver,
        Programming
    };

    struct ReadBlock
    {
        bool active = false;
        Bytes data;  // what goes out: the block, trailer included, cut where asked
        int packetBytes = 0;
        int packetCount = 0;
        int nextPacket = 0;
        int dropIndex = -1;
        bool extra = false;
    };

    using Out = std::vector<TrafficEntry>;
    using Clock = std::chrono::steady_clock;

    // Hands replies to the channel, paced when a pace is set; under orderMutex.
    void sendOut(Out& out, testmidi::ReplyChannel& replies);

    void process(const Bytes& frame, Out& out);
    void reply(Out& out, Bytes bytes);
    void onHostAck(Out& out);
    void onDataBlock(const Bytes& block, Out& out);
    void onSetAddress(uint32_t address, bool read, Out& out);
    void onErase(uint32_t address, Out& out);
    void onTestFlash(Out& out);
    void startRead(uint32_t address, Out& out);
    void sendNextPacket(Out& out);
    bool takeFailure(Operation operation, uint8_t& status);
    void resetProcessor();
    bool chipOffset(uint32_t busAddress, size_t& offset) const;

    const std::string model;
    const size_t size;
    const uint32_t base;

    std::recursive_mutex orderMutex;  // keeps replies in processing order across host threads
    mutable std::mutex stateMutex;    // guards everything below

    NorFlash flash;
    bool fullSpeed;
    bool identifyFlagByte;
    int packetDataBytes;

    bool powered = true;
    Mode mode = Mode::Idle;
    Bytes driverBytes;
    DriverHeader header;
    bool driverLoaded = false;
    // The update's special driver only saves the processor's I/O state: its flash test answers
    // OK whatever chip is fitted.
    bool saveIoDriver = false;
    uint32_t writeAddress = 0;
    ReadBlock read;

    std::vector<TrafficEntry> log;
    int framesReceived = 0;
    Counters counts;

    bool silent = false;
    Trigger silenceTrigger;
    Trigger powerCutTrigger;
    Trigger holdTrigger;
    ProgramCut programCut;
    Out heldReplies;
    Failure failures[4];
    Countdown corrupt, drop, extra, cut;
    int replyDelayMs = 0;
    bool echo = false;
    std::chrono::nanoseconds pacePerByte { 0 };
    // When the reply that left last has arrived; under orderMutex.
    Clock::time_point lineFree {};
};
}
