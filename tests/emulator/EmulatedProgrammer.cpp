/*
 * Emulates the programmer behind a test wire: each host frame is logged, checked against its exact
 * layout, and drives a small state machine (idle, loading a driver, programming, reading) whose
 * replies collect in an Out list before going to the reply channel, paced per byte when asked. A
 * read builds a ReadBlock whose packets go out one per host ack. Armed faults (silence, power cut,
 * held replies, failed operations, damaged read blocks, interrupted programming) bend that path at
 * a chosen frame index or command. stateMutex guards the state, and orderMutex keeps each frame's
 * handling and sending whole and in arrival order.
 */
#include "emulator/EmulatedProgrammer.h"

#include "devicelink/DriverCatalogue.h"

#include <algorithm>
#include <cstring>

namespace emulator
{
namespace
{
const uint8_t kHeader[5] = {0xF0, 0x00, 0x6E, 0x3C, 0x7D};

// Every byte between F0 and F7 below 0x80; a plain loop, as frames of several KiB pass here.
bool bodyIsSevenBit(const Bytes& f)
{
    const uint8_t* p = f.data();
    uint8_t any = 0;
    // Index 0 (F0) and the last byte (F7) are skipped; OR-ing the rest leaves bit 7 set if any
    // single byte had it.
    for (size_t i = 1; i + 1 < f.size(); ++i)
        any |= p[i];
    return (any & 0x80) == 0;
}

// Frame length (F0 to F7) of every command the tool may send.
int expectedLength(uint8_t command)
{
    switch (command)
    {
        case CMD_ACK: return 8;
        case CMD_DATA: return kHostDataFrameSize;
        case CMD_SET_ADDRESS: return 12;
        case CMD_LOAD_DRIVER: return 7;
        case CMD_ERASE_SECTOR: return 11;
        case CMD_TEST_FLASH: return 9;
        case CMD_IDENTIFY: return 9;
        // Unknown commands get -1, which no frame size equals, so process counts them as
        // malformed. Set address is 12 bytes: 6 of header, 4 of address, the read flag, F7.
        default: return -1;
    }
}

// -1 for a frame too short to hold a command byte, so it never matches a real code in triggers or
// counts.
int commandOf(const Bytes& frame) { return frame.size() > 5 ? frame[5] : -1; }

constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusRefused = 1;

// One more occurrence of what a fault waits for: true once the `skip` before it have passed.
bool pastSkipped(int& skip)
{
    if (skip > 0)
    {
        --skip;
        return false;
    }
    return true;
}
}

// A frame-index trigger fires on the first frame at or past frameIndex, whatever its command; a
// command trigger fires on the (skip+1)th frame with that command, since pastSkipped runs only for
// matching frames. Either way it fires once and disarms.
bool EmulatedProgrammer::Trigger::fires(int index, int frameCommand)
{
    if (!armed)
        return false;
    if (frameIndex >= 0)
    {
        if (index < frameIndex)
            return false;
    }
    else if (frameCommand != command || !pastSkipped(skip))
        return false;
    armed = false;
    return true;
}

bool EmulatedProgrammer::ProgramCut::fires(size_t blockOffset)
{
    // Only a block starting exactly at `offset` counts; skip passes over earlier blocks at that
    // same offset.
    if (!armed || blockOffset != offset || !pastSkipped(skip))
        return false;
    armed = false;
    return true;
}

EmulatedProgrammer::EmulatedProgrammer() : EmulatedProgrammer(Config{}) {}

EmulatedProgrammer::EmulatedProgrammer(Config config)
    : model(config.flashModel),
      size(config.flashSize),
      base(config.flashBase),
      flash(config.flashModel, config.flashSize),
      fullSpeed(config.fullSpeed),
      identifyFlagByte(config.identifyFlagByte),
      packetDataBytes(config.packetDataBytes)
{
}

void EmulatedProgrammer::receiveFromHost(int, const uint8_t* data, int frameSize, testmidi::ReplyChannel& replies)
{
    // Held through sendOut, so one frame's replies reach the channel before any later frame's;
    // being recursive, it lets the same thread enter again from within a send without deadlocking.
    std::lock_guard<std::recursive_mutex> order(orderMutex);
    Out out;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A null or empty frame is logged empty and, if powered, counted as malformed by process.
        Bytes frame;
        if (data != nullptr && frameSize > 0)
            frame.assign(data, data + frameSize);
        // Counts every frame, even ones received while unpowered or silent, so frame-index
        // triggers see the same numbering the log does.
        const int index = framesReceived++;
        log.push_back({Direction::FromHost, frame, 0, false});

        // The loop-back is marked echo so countSent ignores it and sendOut does not pace it.
        if (echo)
            out.push_back({Direction::ToHost, frame, 0, true});

        // Replies held back from the previous frame go out first, as the device answers in order.
        out.insert(out.begin(), std::make_move_iterator(heldReplies.begin()), std::make_move_iterator(heldReplies.end()));
        heldReplies.clear();

        const int command = commandOf(frame);
        // The power cut is checked first: an unpowered device processes nothing, yet replies held
        // from earlier frames still go out.
        if (powerCutTrigger.fires(index, command))
            powered = false;
        if (powered)
        {
            // Once silent, the device stays so until setSilent(false) or clearFaults.
            if (silenceTrigger.fires(index, command))
                silent = true;
            // Marks where this frame's own replies begin, so silencing or holding touches only
            // them, not the echo or earlier held replies.
            const size_t firstReply = out.size();
            process(frame, out);
            // A silent device still processes the frame: flash and mode change, only the replies
            // are dropped, and they never reach the log.
            if (silent)
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(firstReply), out.end());
            else if (holdTrigger.fires(index, command))
            {
                // Held replies wait for the next frame or releaseHeldReplies, and are logged only
                // when they go out.
                heldReplies.assign(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(firstReply)),
                                   std::make_move_iterator(out.end()));
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(firstReply), out.end());
            }
        }
        log.insert(log.end(), out.begin(), out.end());
    }
    // Sent outside stateMutex, which is not recursive, so a channel calling back into the
    // accessors does not deadlock.
    sendOut(out, replies);
}

void EmulatedProgrammer::sendOut(Out& out, testmidi::ReplyChannel& replies)
{
    std::chrono::nanoseconds pace;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        pace = pacePerByte;
    }
    // Unpaced, each reply goes out with just its own delay.
    if (pace.count() <= 0)
    {
        for (auto& entry : out)
            replies.send(std::move(entry.bytes), entry.delayMs);
        return;
    }
    // lineFree persists across calls and is touched only under orderMutex, held by both callers.
    const auto now = Clock::now();
    for (auto& entry : out)
    {
        // The loop-back of a host frame is not the device's: it does not wait for the device's line.
        if (entry.echo)
        {
            replies.send(std::move(entry.bytes), 0);
            continue;
        }
        // A reply leaves at its delay or when the line frees, whichever is later, and is delivered
        // once its last byte has passed. At 320000 ns per byte, two undelayed 100-byte replies
        // arrive after 32000 and 64000 microseconds.
        const auto leaves = std::max(now + std::chrono::milliseconds(entry.delayMs), lineFree);
        lineFree = leaves + pace * static_cast<int64_t>(entry.bytes.size());
        replies.sendAfterMicroseconds(std::move(entry.bytes),
                                      std::chrono::duration_cast<std::chrono::microseconds>(lineFree - now).count());
    }
}

void EmulatedProgrammer::releaseHeldReplies(testmidi::ReplyChannel& channel)
{
    std::lock_guard<std::recursive_mutex> order(orderMutex);
    Out out;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The held replies are taken and logged at once, without waiting for another host frame.
        out.swap(heldReplies);
        log.insert(log.end(), out.begin(), out.end());
    }
    sendOut(out, channel);
}

bool EmulatedProgrammer::holdsReplies() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return !heldReplies.empty();
}

void EmulatedProgrammer::setReplyPace(std::chrono::nanoseconds perByte)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // A negative pace is treated as zero, that is, unpaced.
    pacePerByte = std::max(perByte, std::chrono::nanoseconds(0));
}

void EmulatedProgrammer::reply(Out& out, Bytes bytes)
{
    // Each reply carries the delay in force when it was built, not when it is sent.
    out.push_back({Direction::ToHost, std::move(bytes), replyDelayMs, false});
}

void EmulatedProgrammer::process(const Bytes& f, Out& out)
{
    // Seven bytes is the shortest frame: five of header, the command, F7.
    const bool framed = f.size() >= 7 && f.front() == 0xF0 && f.back() == 0xF7
                     && std::equal(kHeader, kHeader + 5, f.begin()) && bodyIsSevenBit(f);
    if (!framed || static_cast<int>(f.size()) != expectedLength(f[5]))
    {
        ++counts.malformedFrames;
        return;
    }
    const uint8_t command = f[5];

    Bytes block;
    // The packed block is exactly kPackedBlockSize bytes after the header, as expectedLength
    // already checked; unpack7 rejects stray bit 7s.
    if (command == CMD_DATA && !unpack7(f.data() + kHeaderSize, kPackedBlockSize, block))
    {
        ++counts.malformedFrames;
        return;
    }
    // Ack's byte must be 0, set address's read flag 0 or 1, and identify's byte 7 equal to 1. A
    // malformed frame changes no state: a running read or mode survives it.
    if ((command == CMD_ACK && f[6] != 0) || (command == CMD_SET_ADDRESS && f[10] > 1)
        || (command == CMD_IDENTIFY && f[7] != 1))
    {
        ++counts.malformedFrames;
        return;
    }

    // The device handles one command at a time: a new command ends what ran before.
    if (command != CMD_ACK)
        read.active = false;
    if (command != CMD_ACK && command != CMD_DATA)
        mode = Mode::Idle;

    switch (command)
    {
        case CMD_ACK: onHostAck(out); break;
        case CMD_DATA: onDataBlock(block, out); break;
        case CMD_SET_ADDRESS: onSetAddress(decodeWordAddress(f.data() + 6), f[10] == 1, out); break;
        case CMD_LOAD_DRIVER:
            driverBytes.clear();
            header = {};
            driverLoaded = false;
            saveIoDriver = false;
            mode = Mode::LoadingDriver;  // the start frame itself is not acknowledged
            break;
        case CMD_ERASE_SECTOR: onErase(decodeWordAddress(f.data() + 6), out); break;
        case CMD_TEST_FLASH: onTestFlash(out); break;
        // The reply carries the port index taken from byte 6.
        case CMD_IDENTIFY: reply(out, device::identifyReply(f[6], identifyFlagByte, fullSpeed)); break;
        default: break;
    }
}

bool EmulatedProgrammer::takeFailure(Operation operation, uint8_t& status)
{
    // Works like pastSkipped, but per operation; when it fires, `status` replaces the normal
    // outcome and the operation is not carried out.
    Failure& failure = failures[static_cast<int>(operation)];
    if (!failure.armed)
        return false;
    if (failure.skip > 0)
    {
        --failure.skip;
        return false;
    }
    failure.armed = false;
    status = failure.status;
    return true;
}

bool EmulatedProgrammer::chipOffset(uint32_t busAddress, size_t& offset) const
{
    // Checked before subtracting so the unsigned difference cannot wrap; with base 0x100000 and
    // size 0x200000, 0x180000 maps to 0x80000 and 0x300000 is refused.
    if (busAddress < base || busAddress - base >= size)
        return false;
    offset = busAddress - base;
    return true;
}

void EmulatedProgrammer::onHostAck(Out& out)
{
    if (!read.active)
    {
        ++counts.unexpectedFrames;
        return;
    }
    sendNextPacket(out);
}

void EmulatedProgrammer::onDataBlock(const Bytes& block, Out& out)
{
    uint8_t status = kStatusOk;
    switch (mode)
    {
        case Mode::Idle: ++counts.unexpectedFrames; return;

        case Mode::LoadingDriver:
            // A failed driver block is answered with the failure status and not appended.
            if (!takeFailure(Operation::DriverBlock, status))
            {
                driverBytes.insert(driverBytes.end(), block.begin(), block.end());
                // The header is parsed only when the collected bytes reach exactly one block;
                // later blocks are appended without parsing again.
                if (driverBytes.size() == static_cast<size_t>(kBlockSize))
                {
                    // The header lies in the first block: the driver runs from here on.
                    header = parseDriverHeader(driverBytes.data(), driverBytes.size());
                    driverLoaded = header.valid;
                    saveIoDriver = driverBytes.size() == specialDriverImage.size
                                   && std::equal(driverBytes.begin(), driverBytes.end(), specialDriverImage.data);
                }
            }
            break;

        case Mode::Programming:
            // A failed block is neither written nor counted, so writeAddress stays and the next
            // block lands on the same address.
            if (takeFailure(Operation::ProgramBlock, status))
                break;
            size_t offset = 0;
            // A refused block still advances writeAddress below, as an accepted one does.
            if (!driverLoaded || !chipOffset(writeAddress, offset))
            {
                ++counts.flashErrors;
                status = kStatusRefused;
            }
            else if (programCut.fires(offset))
            {
                flash.programCut(offset, block.data(), block.size(), programCut.bytes, programCut.bitsCleared);
                // The power went in the middle of the block: nothing answers it, or anything after.
                powered = false;
                return;
            }
            else
                flash.program(offset, block.data(), block.size());
            // One block per accepted frame: 0x10000 becomes 0x11000.
            writeAddress += kBlockSize;
            break;
    }
    reply(out, device::ack(status));
}

void EmulatedProgrammer::onSetAddress(uint32_t address, bool isRead, Out& out)
{
    // A write address gets no reply; it only sets where the next data blocks go.
    if (!isRead)
    {
        writeAddress = address;
        mode = Mode::Programming;
        return;
    }
    // Without a driver a read request is counted and gets no reply at all.
    if (!driverLoaded)
    {
        ++counts.flashErrors;
        return;
    }
    startRead(address, out);
}

void EmulatedProgrammer::onErase(uint32_t address, Out& out)
{
    uint8_t status = kStatusOk;
    // An injected failure answers in place of the erase and leaves the flash untouched.
    if (takeFailure(Operation::Erase, status))
    {
        reply(out, device::ack(status));
        return;
    }

    size_t offset = 0;
    bool found = false;
    size_t sectorSize = 0;
    if (driverLoaded && chipOffset(address, offset))
    {
        size_t start = 0;
        for (const auto& group : header.map)
        {
            const size_t groupSectorSize = size_t(group.sectorSizeKB) * 1024;
            const size_t groupEnd = start + groupSectorSize * group.sectorCount;
            if (offset >= start && offset < groupEnd)
            {
                found = (offset - start) % groupSectorSize == 0;
                sectorSize = groupSectorSize;
                break;
            }
            start = groupEnd;
        }
    }
    // A sector reaching past the chip's end is refused even when the map holds it.
    if (!found || offset + sectorSize > size)
    {
        ++counts.flashErrors;
        reply(out, device::ack(kStatusRefused));
        return;
    }
    flash.erase(offset, sectorSize);
    reply(out, device::ack(kStatusOk));
}

void EmulatedProgrammer::onTestFlash(Out& out)
{
    uint8_t status = kStatusOk;
    if (!takeFailure(Operation::FlashTest, status))
        status = driverLoaded && (header.flashName == model || saveIoDriver) ? kStatusOk : kStatusRefused;
    reply(out, device::ack(status));
}

void EmulatedProgrammer::startRead(uint32_t address, Out& out)
{
    size_t offset = 0;
    if (!chipOffset(address, offset))
    {
        ++counts.flashErrors;
        offset = size;  // reads FF throughout
    }

    ReadBlock block;
    // Always one full block; at full speed the trailer makes it 4100 bytes.
    block.data = flash.read(offset, kBlockSize);
    if (fullSpeed)
    {
        auto trailer = checksumTrailer(block.data.data());
        if (corrupt.pending())
        {
            // Flips the low byte of oddSum, so the host's checksum check fails.
            trailer[0] ^= 0xFF;
            corrupt.consume();
        }
        block.data.insert(block.data.end(), trailer.begin(), trailer.end());
    }
    // 0 means the whole block goes in a single packet.
    block.packetBytes = packetDataBytes > 0 ? packetDataBytes : static_cast<int>(block.data.size());

    if (cut.pending() && cut.value < static_cast<int>(block.data.size()))
    {
        // A cut keeps at least one byte and applies only when shorter than the block.
        block.data.resize(static_cast<size_t>(std::max(1, cut.value)));
        cut.consume();
    }
    const int total = static_cast<int>(block.data.size());
    // Ceiling division: 4100 bytes at 1000 per packet gives five packets, the last holding 100.
    block.packetCount = (total + block.packetBytes - 1) / block.packetBytes;
    if (drop.pending() && drop.value < block.packetCount)
    {
        block.dropIndex = drop.value;
        drop.consume();
    }
    if (extra.pending())
    {
        block.extra = true;
        extra.consume();
    }
    block.active = true;
    read = std::move(block);
    // The first packet goes out at once; each later one answers a host ack.
    sendNextPacket(out);
}

void EmulatedProgrammer::sendNextPacket(Out& out)
{
    const int index = read.nextPacket++;
    const bool last = index == read.packetCount - 1;
    const size_t start = static_cast<size_t>(index) * static_cast<size_t>(read.packetBytes);
    // The last packet carries whatever remains, e.g. 100 of 4100 bytes at 1000 per packet.
    const size_t count = std::min(static_cast<size_t>(read.packetBytes), read.data.size() - start);
    // A dropped packet still uses up its index, so the host's next ack brings the one after it.
    if (index != read.dropIndex)
        reply(out, device::readPacket(last, read.data.data() + start, count));
    if (last)
    {
        read.active = false;
        if (read.extra)
        {
            // The extra packet follows the real last one and is marked last too, with 0x5A filler.
            const Bytes filler(static_cast<size_t>(read.packetBytes), 0x5A);
            reply(out, device::readPacket(true, filler.data(), filler.size()));
        }
    }
}

void EmulatedProgrammer::resetProcessor()
{
    // Called with stateMutex held; flash, faults, counters and the log survive, but a driver must
    // be loaded again.
    mode = Mode::Idle;
    driverBytes.clear();
    header = {};
    driverLoaded = false;
    saveIoDriver = false;
    writeAddress = 0;
    read = {};
}

// --- Settings and state -------------------------------------------------------------------------

void EmulatedProgrammer::setFullSpeed(bool on, bool flagByte)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    fullSpeed = on;
    identifyFlagByte = flagByte;
}

void EmulatedProgrammer::setPacketDataBytes(int bytes)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    packetDataBytes = std::max(0, bytes);
}

bool EmulatedProgrammer::hasDriver() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return driverLoaded;
}

DriverHeader EmulatedProgrammer::driver() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return header;
}

Bytes EmulatedProgrammer::driverImage() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return driverBytes;
}

bool EmulatedProgrammer::isPoweredOn() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return powered;
}

bool EmulatedProgrammer::isSilent() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return silent;
}

EmulatedProgrammer::Counters EmulatedProgrammer::counters() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return counts;
}

// --- Traffic ------------------------------------------------------------------------------------

std::vector<EmulatedProgrammer::TrafficEntry> EmulatedProgrammer::traffic() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return log;
}

std::vector<Bytes> EmulatedProgrammer::received() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<Bytes> frames;
    for (const auto& entry : log)
        if (entry.direction == Direction::FromHost)
            frames.push_back(entry.bytes);
    return frames;
}

std::vector<Bytes> EmulatedProgrammer::sent() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<Bytes> frames;
    for (const auto& entry : log)
        if (entry.direction == Direction::ToHost)
            frames.push_back(entry.bytes);
    return frames;
}

int EmulatedProgrammer::receivedCount() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return framesReceived;
}

int EmulatedProgrammer::countReceived(uint8_t command) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // Malformed frames count too, as long as they have a command byte.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const TrafficEntry& e) {
        return e.direction == Direction::FromHost && commandOf(e.bytes) == command;
    }));
}

int EmulatedProgrammer::countSent(uint8_t command) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const TrafficEntry& e) {
        // Loop-backs of host frames are left out.
        return e.direction == Direction::ToHost && !e.echo && commandOf(e.bytes) == command;
    }));
}

void EmulatedProgrammer::clearTraffic()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    log.clear();
}

// --- Flash --------------------------------------------------------------------------------------

Bytes EmulatedProgrammer::flashBytes(size_t offset, size_t length) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return flash.read(offset, length);
}

void EmulatedProgrammer::setFlashBytes(size_t offset, const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    flash.write(offset, bytes.data(), bytes.size());
}

void EmulatedProgrammer::fillFlash(size_t offset, size_t length, uint8_t value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    flash.fill(offset, length, value);
}

long long EmulatedProgrammer::compareFlash(size_t offset, const Bytes& expected) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // Tests compare whole chips of many megabytes: one memcmp for the usual match, and no copy.
    // A byte loop over them takes seconds under ThreadSanitizer.
    const size_t inside = flash.clip(offset, expected.size());
    // With nothing inside the chip, the pointer stays at the start and is never compared.
    const uint8_t* cells = flash.data() + (inside > 0 ? offset : 0);
    if (inside > 0 && std::memcmp(cells, expected.data(), inside) != 0)
        return std::mismatch(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(inside), cells).first
               - expected.begin();
    // -1 means every byte matched.
    if (inside == expected.size())
        return -1;
    // Past the chip's end the flash reads FF.
    const auto past = std::find_if(expected.begin() + static_cast<std::ptrdiff_t>(inside), expected.end(),
                                   [](uint8_t b) { return b != 0xFF; });
    return past == expected.end() ? static_cast<long long>(inside) : past - expected.begin();
}

bool EmulatedProgrammer::loadFlash(const juce::File& file, size_t offset)
{
    juce::MemoryBlock content;
    // The file is read before taking the lock; a failed read leaves the flash unchanged.
    if (!file.loadFileAsData(content))
        return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    flash.write(offset, static_cast<const uint8_t*>(content.getData()), content.getSize());
    return true;
}

bool EmulatedProgrammer::saveFlash(const juce::File& file) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return file.replaceWithData(flash.data(), flash.size());
}

// --- Faults -------------------------------------------------------------------------------------

void EmulatedProgrammer::silenceFromFrame(int frameIndex)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    silenceTrigger = {true, frameIndex, -1, 0};
}

void EmulatedProgrammer::silenceFromNext(uint8_t command, int skip)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    silenceTrigger = {true, -1, command, skip};
}

void EmulatedProgrammer::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    silent = on;
    // Disarms any pending trigger, so it cannot silence the device again later.
    silenceTrigger = {};
}

void EmulatedProgrammer::failNext(Operation operation, int skip, uint8_t status)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    failures[static_cast<int>(operation)] = {true, skip, status};
}

void EmulatedProgrammer::corruptTrailer(int times)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only the count of times is stored; the trailer byte to change is fixed in startRead.
    corrupt = {times, 0};
}

void EmulatedProgrammer::dropPacket(int packetIndex, int times)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    drop = {times, packetIndex};
}

void EmulatedProgrammer::extraPacket(int times)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    extra = {times, 0};
}

void EmulatedProgrammer::cutBlock(int bytes, int times)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    cut = {times, bytes};
}

void EmulatedProgrammer::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    replyDelayMs = std::max(0, ms);
}

void EmulatedProgrammer::holdRepliesToNext(uint8_t command, int skip)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    holdTrigger = {true, -1, command, skip};
}

void EmulatedProgrammer::setEcho(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    echo = on;
}

void EmulatedProgrammer::powerCutAtFrame(int frameIndex)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    powerCutTrigger = {true, frameIndex, -1, 0};
}

void EmulatedProgrammer::powerCutAtNext(uint8_t command, int skip)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    powerCutTrigger = {true, -1, command, skip};
}

void EmulatedProgrammer::powerCut()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    powered = false;
    // Disarms the trigger, so the device stays off until powerOn.
    powerCutTrigger = {};
}

void EmulatedProgrammer::cutProgrammingAt(size_t offset, size_t bytes, uint8_t bitsCleared, int skip)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    programCut = {true, offset, bytes, bitsCleared, skip};
}

void EmulatedProgrammer::powerOn()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    powered = true;
    powerCutTrigger = {};
    // Power-on restarts the processor but keeps the flash and the other armed faults.
    resetProcessor();
}

void EmulatedProgrammer::clearFaults()
{
    // Power state, flash, log and counters are left as they are.
    std::lock_guard<std::mutex> lock(stateMutex);
    silent = false;
    silenceTrigger = {};
    powerCutTrigger = {};
    holdTrigger = {};
    programCut = {};
    for (auto& failure : failures)
        failure = {};
    corrupt = drop = extra = cut = {};
    replyDelayMs = 0;
    echo = false;
    pacePerByte = std::chrono::nanoseconds(0);
}
}
