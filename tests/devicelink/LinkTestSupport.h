#pragma once
// Helpers shared by the link's tests: device-side frames built independently of the link's own
// packer, a capturing output port, and a fixture that drives the link by direct calls with the
// timer ticks given by hand.

#include "devicelink/Communication.h"
#include "devicelink/DeviceFrame.h"
#include "devicelink/LogWriter.h"
#include "emulator/DeviceProtocol.h"
#include "platform/Platform.h"
#include "support/MessagePump.h"
#include "support/RecordingListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace linktest
{
using Bytes = std::vector<uint8_t>;
using Posted = testsupport::RecordedMessage;

// Timer periods: long enough that only a test's own ticks count, or with nine ticks (over two
// seconds without a reply) far above the emulator's reply time even on a loaded machine.
constexpr int never = 3600 * 1000;
constexpr int patient = 250;
// The emulated programmer's flash in the tests that run it.
constexpr size_t chipSize = 1024 * 1024;

// How the tests against the emulated programmer run the link: a clock that stands still, any
// message box a failure, its posts and log recorded, and timers that wait only for the test's own
// ticks or for a patient reply.
inline void prepareLink(Communication& link, testsupport::RecordingListener& posts, LogWriter& log,
                        testsupport::RecordingListener& logView)
{
    platform::setTickSource([] { return 5000u; });
    platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << text; });
    log.setEditor(&logView);
    link.setListener(&posts);
    link.setLogWriter(&log);
    link.setTimerPeriods({ never, patient, patient });
}

// Gives the process its own clock and message boxes back.
inline void restorePlatform()
{
    platform::setTickSource(nullptr);
    platform::setMessageBoxHandler(nullptr);
}

// The recorded messages with one of the codes, in order.
inline std::vector<Posted> only(const testsupport::RecordingListener& listener, std::initializer_list<int> codes)
{
    std::vector<Posted> result;
    for (const auto& m : listener.messages)
        if (std::find(codes.begin(), codes.end(), m.code) != codes.end())
            result.push_back(m);
    return result;
}

inline int countOf(const testsupport::RecordingListener& listener, int code)
{
    return (int) only(listener, { code }).size();
}

// Pumps until the running operation posts its MSG_JOB_FINISHED and returns it.
inline Posted awaitJobFinished(testsupport::RecordingListener& posts)
{
    const int before = countOf(posts, MSG_JOB_FINISHED);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return countOf(posts, MSG_JOB_FINISHED) > before; }));
    testsupport::deliverPosted();
    const auto finished = only(posts, { MSG_JOB_FINISHED });
    return finished.empty() ? Posted {} : finished.back();
}

// The log text a listener received. Styled, bold and colour changes show inline as "<b>",
// "</b>" and "<#AARRGGBB>" ("<#black>" for 0xFF000000), so a highlight can be checked against
// the very text it covers.
inline juce::String logText(const testsupport::RecordingListener& listener, bool styled = false)
{
    juce::String text;
    for (const auto& m : listener.messages)
    {
        if (m.code == MSG_LOG_APPEND_TEXT)
            text << juce::String(m.text.c_str());
        else if (styled && m.code == MSG_LOG_SET_BOLD)
            text << (m.param1 != 0 ? "<b>" : "</b>");
        else if (styled && m.code == MSG_LOG_SET_COLOUR)
            text << ((uint32_t) m.param1 == 0xFF000000u ? juce::String("<#black>")
                                                        : "<#" + juce::String::toHexString(m.param1).toUpperCase() + ">");
    }
    return text;
}

inline Bytes deviceAck(int status)
{
    return emulator::device::ack((uint8_t) status);
}

// A read packet as the device sends it, from the emulator's own packer.
inline Bytes devicePacket(bool last, const uint8_t* data, size_t size)
{
    return emulator::device::readPacket(last, data, size);
}

// The 4096 data bytes of a block followed by the trailer the device appends in full-speed mode.
inline Bytes withTrailer(const Bytes& block)
{
    // The emulator's checksums, not the link's: the expected trailer must not share a fault with
    // the code under test.
    Bytes out = block;
    const auto trailer = emulator::checksumTrailer(block.data());
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// The 4096 bytes carried by a CMD_DATA frame of the tool.
inline Bytes blockOf(const Bytes& dataFrame)
{
    Bytes block(4096);
    DeviceFrame::unpack(dataFrame.data() + 6, DeviceFrame::packedBlockSize, block.data(), 0, 4096);
    return block;
}

// A flash-driver image with the given sector map and empty names.
inline Bytes driverImage(const std::vector<std::pair<int, int>>& groups, int size = 4096)
{
    std::vector<emulator::SectorGroup> map;
    for (const auto& [sizeKB, count] : groups)
        map.push_back({ (uint16_t) sizeKB, (uint16_t) count });
    return emulator::buildDriverImage(map, "", "", (size_t) size);
}

class CapturingOutput : public midiports::MidiOutputPort
{
public:
    juce::String getName() const override { return "capture"; }
    bool sendMessageNow(const juce::MidiMessage& message) override
    {
        const std::lock_guard<std::mutex> held(mutex);
        const auto* raw = message.getRawData();
        frames.emplace_back(raw, raw + message.getRawDataSize());
        return true;
    }
    std::vector<Bytes> sent() const
    {
        const std::lock_guard<std::mutex> held(mutex);
        return frames;
    }
    void clear()
    {
        const std::lock_guard<std::mutex> held(mutex);
        frames.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<Bytes> frames;
};

// The command byte of each frame, for quick comparisons of what was sent.
inline std::vector<int> commandsOf(const std::vector<Bytes>& frames)
{
    std::vector<int> commands;
    for (const auto& f : frames)
        commands.push_back(f.size() > 5 ? f[5] : -1);
    return commands;
}

// A scratch directory of the test's own, removed afterwards.
class ScratchDirectory
{
public:
    ScratchDirectory()
        : dir(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qvd-link-" + juce::Uuid().toString()))
    {
        dir.createDirectory();
    }
    ~ScratchDirectory() { dir.deleteRecursively(); }
    juce::File file(const juce::String& name) const { return dir.getChildFile(name); }
    juce::File write(const juce::String& name, const Bytes& content) const
    {
        auto f = file(name);
        f.replaceWithData(content.data(), content.size());
        return f;
    }

private:
    juce::File dir;
};

}
