#pragma once
// What the tests of the MIDI backends over a fake of the system's driver share: frames of a given
// size, two threads sending at once, the ways a driver may cut the device's replies, and the
// checks every backend must pass with them. Each backend's test adds what its driver does alone.

#include "InputRecorder.h"
#include "platform/MidiPorts.h"
#include "support/Pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platformtest
{
using Bytes = std::vector<uint8_t>;
// Opens the input under test for a recorder; null when it cannot be opened.
using OpenInput = std::function<std::unique_ptr<midiports::MidiInputPort>(Recorder&)>;

// A System Exclusive frame of the given total size, F0 and F7 included.
inline Bytes frameOf(size_t size, int seed)
{
    Bytes frame = testsupport::pattern(size, (uint32_t) seed);
    for (auto& b : frame)
        b &= 0x7F;
    frame.front() = 0xF0;
    frame.back() = 0xF7;
    return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline juce::MidiMessage messageOf(const Bytes& bytes)
{
    return juce::MidiMessage(bytes.data(), (int) bytes.size());
}

// Holds the port's callback on its first message (of those `holds` picks) until released, as a
// link busy sending would, so that what the driver or kernel does meanwhile can be watched.
class HeldCallback
{
public:
    explicit HeldCallback(Recorder& recorder, std::function<bool(const juce::MidiMessage&)> holds = nullptr)
    {
        recorder.onEach = [this, holds](midiports::MidiInputPort*, const juce::MidiMessage& message) {
            if (holds != nullptr && ! holds(message))
                return;
            std::unique_lock<std::mutex> lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        };
    }

    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return held; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

// One open that must fail, and the reason the backend must give for it (the discovery logs it).
struct RefusedOpen
{
    const char* name;
    std::function<bool(juce::String&)> opens; // true when the port opened
    const char* why;
};

inline void expectRefusedWithTheirReasons(std::initializer_list<RefusedOpen> cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::String why;
        EXPECT_FALSE(c.opens(why));
        EXPECT_EQ(why, c.why);
    }
}

// "name @ identifier" for each port of a list.
inline std::vector<std::string> describe(const juce::Array<midiports::PortInfo>& ports)
{
    std::vector<std::string> lines;
    for (const auto& p : ports)
        lines.push_back((p.name + " @ " + p.identifier).toStdString());
    return lines;
}

// --- Two threads sending on one output -------------------------------------------------------------

// Three frames for each of two senders: A's are blocks of data, packed; B's have other sizes.
struct TwoSenders
{
    std::vector<Bytes> fromA, fromB;
};

inline TwoSenders framesOfTwoSenders()
{
    TwoSenders frames;
    for (int i = 0; i < 3; ++i)
    {
        frames.fromA.push_back(frameOf(4689, 10 + i));
        frames.fromB.push_back(frameOf(3000 + 700 * i, 20 + i));
    }
    return frames;
}

// Sends A's frames from this thread while another thread sends B's.
inline void sendAtOnce(midiports::MidiOutputPort& output, const TwoSenders& frames)
{
    auto sendAll = [&](const std::vector<Bytes>& list) {
        for (const auto& f : list)
            output.sendMessageNow(messageOf(f));
    };
    std::thread other([&] { sendAll(frames.fromB); });
    sendAll(frames.fromA);
    other.join();
}

// Every frame that arrived is one a sender sent, whole, and each sender's frames came in its own
// order, however the two were interleaved.
inline void expectEachSendersFramesWholeAndInOrder(const std::vector<Bytes>& arrived, const TwoSenders& frames)
{
    std::vector<Bytes> gotA, gotB;
    for (const auto& f : arrived)
    {
        if (std::find(frames.fromA.begin(), frames.fromA.end(), f) != frames.fromA.end())
            gotA.push_back(f);
        else if (std::find(frames.fromB.begin(), frames.fromB.end(), f) != frames.fromB.end())
            gotB.push_back(f);
        else
            ADD_FAILURE() << f.size() << " bytes arrived that are not one whole frame sent";
    }
    EXPECT_EQ(gotA, frames.fromA);
    EXPECT_EQ(gotB, frames.fromB);
}

// --- Input cut anywhere ----------------------------------------------------------------------------

// The pieces a driver hands over and the messages the callback must get from them.
struct InputCase
{
    std::string name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;
};

inline std::vector<Bytes> eachByte(const Bytes& frame)
{
    std::vector<Bytes> pieces;
    for (const auto byte : frame)
        pieces.push_back({ byte });
    return pieces;
}

inline std::vector<Bytes> cut(const Bytes& frame, std::initializer_list<size_t> at)
{
    std::vector<Bytes> pieces;
    size_t from = 0;
    for (const size_t to : at)
    {
        pieces.emplace_back(frame.begin() + (long) from, frame.begin() + (long) to);
        from = to;
    }
    pieces.emplace_back(frame.begin() + (long) from, frame.end());
    return pieces;
}

inline std::vector<Bytes> withBetween(const std::vector<Bytes>& pieces, const Bytes& between)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        if (i > 0)
            out.push_back(between);
        out.push_back(pieces[i]);
    }
    return out;
}

// Replies cut anywhere, with real-time bytes between and inside the pieces. `a` is a frame of a
// read block's size, `b` a short one; `oddPoints` are cuts in `a` on and around the backend's own
// buffer boundaries, and `cutShortAfter` how much of `a` comes before `b` cuts it short.
inline std::vector<InputCase> inputCutCases(const Bytes& a, const Bytes& b, std::initializer_list<size_t> oddPoints,
                                            size_t cutShortAfter)
{
    const Bytes clock = { 0xF8 };
    const Bytes sensing = { 0xFE };
    Bytes clockInside = b;
    clockInside.insert(clockInside.begin() + 4, 0xF8);
    clockInside.insert(clockInside.begin() + 1, 0xFE);
    std::vector<Bytes> clocksThenA(oddPoints.size(), clock);
    clocksThenA.push_back(a);

    return {
        { "whole", { a }, { a } },
        { "one byte per piece", eachByte(b), { b } },
        { "after F0 and before F7", cut(a, { 1, a.size() - 1 }), { a } },
        { "at odd points, clock between", withBetween(cut(a, oddPoints), clock), clocksThenA },
        { "real-time bytes inside a piece", { clockInside }, { sensing, clock, b } },
        { "two frames and the head of a third, then its tail", { concat({ b, a, Bytes(a.begin(), a.begin() + 7) }), Bytes(a.begin() + 7, a.end()) }, { b, a, a } },
        { "a frame cut short by the next", { Bytes(a.begin(), a.begin() + (long) cutShortAfter), b }, { b } },
        { "channel messages with running status", { { 0x90, 0x40, 0x7F, 0x41 }, { 0x00, 0xC2, 0x05, 0x06 } },
          { { 0x90, 0x40, 0x7F }, { 0x90, 0x41, 0x00 }, { 0xC2, 0x05 }, { 0xC2, 0x06 } } },
        { "a message that ends a frame", { Bytes(a.begin(), a.begin() + 50), { 0xB0, 0x07, 0x64 }, b }, { { 0xB0, 0x07, 0x64 }, b } },
    };
}

// Opens a fresh input for each case, feeds it the case's pieces, and checks that exactly the
// expected messages reached the callback, each from that port. feed hands the fake driver one
// piece, settled waits until the fake has dealt with all of them, alsoCheck adds the backend's
// own checks of what was recorded.
inline void expectInputCasesArriveWhole(const std::vector<InputCase>& cases, const OpenInput& open,
                                        const std::function<void(const Bytes&)>& feed, const std::function<bool()>& settled,
                                        const std::function<void(const Recorder&)>& alsoCheck = {})
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto input = open(recorder);
        ASSERT_NE(input, nullptr);
        input->start();
        for (const auto& piece : c.pieces)
            feed(piece);
        ASSERT_TRUE(settled());
        EXPECT_TRUE(recorder.waitFor(c.expected.size()));
        const auto* const port = input.get();
        input.reset(); // waits for the port's thread
        EXPECT_EQ(recorder.messages(), c.expected);
        for (auto* source : recorder.sources)
            EXPECT_EQ(source, port);
        if (alsoCheck)
            alsoCheck(recorder);
    }
}

// --- Closing and stopping --------------------------------------------------------------------------

// Opens the input again as soon as the port's thread has let the device go, trying every 2 ms.
inline std::unique_ptr<midiports::MidiInputPort> openOnceFree(const OpenInput& open, Recorder& recorder, int attempts)
{
    std::unique_ptr<midiports::MidiInputPort> again;
    for (int i = 0; i < attempts && again == nullptr; ++i)
    {
        again = open(recorder);
        if (again == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return again;
}

// The callback closes its own port, as the link may when a reply ends everything: the device
// sends the frame twice and the port is gone after the first. settled, where given, waits until
// the fake has dealt with both before the port is looked at.
inline void expectClosedByItsOwnCallback(const OpenInput& open, Recorder& recorder, const std::function<void(const Bytes&)>& feed,
                                         const Bytes& frame, const std::function<bool()>& settled = {})
{
    std::unique_ptr<midiports::MidiInputPort> input = open(recorder);
    ASSERT_NE(input, nullptr);
    std::mutex portMutex;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) {
        const std::lock_guard<std::mutex> lock(portMutex);
        input.reset();
    };
    input->start();
    feed(concat({ frame, frame }));
    ASSERT_TRUE(recorder.waitFor(1));
    if (settled)
    {
        ASSERT_TRUE(settled());
    }
    {
        const std::lock_guard<std::mutex> lock(portMutex);
        EXPECT_EQ(input, nullptr);
    }
    // No callback of the closed port runs any more; the next port of this recorder needs none.
    recorder.onEach = nullptr;
}

// stop() returns only when no callback of the port runs any more: the link frees what its
// callback uses right after. deliverOne makes the device send one message.
inline void expectStopWaitsForTheRunningCallback(const OpenInput& open, const std::function<void()>& deliverOne)
{
    Recorder recorder;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inside = false;
    bool release = false;
    recorder.onEach = [&](midiports::MidiInputPort*, const juce::MidiMessage&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        inside = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return release; });
    };
    auto input = open(recorder);
    ASSERT_NE(input, nullptr);
    input->start();
    deliverOne();
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return inside; }));
    }
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        input->stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load()) << "stop() returned while the callback was still running";
    {
        const std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
        gateChanged.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(stopped.load());
}
}
