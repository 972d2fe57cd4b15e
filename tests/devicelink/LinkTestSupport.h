#pragma once
// Helpers shared by the link's tests: device-side frames built independently of the link's own
// packer, a capturing output port, and a fixture that drives the link by direct calls with the
// timer ticks given by hand.

#include "devicelink/Communication.h"
#include "devicelink/DeviceFrame.h"
#include "devicelink/LogWriter.h"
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
    return { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, (uint8_t) status, 0xF7 };
}

// A read packet as the device sends it: groups of up to 7 data bytes, each followed by the byte
// that carries their bit 7s, the first data byte in the highest used bit.
inline Bytes devicePacket(bool last, const uint8_t* data, size_t size)
{
    Bytes frame = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x01, (uint8_t) (last ? 1 : 0) };
    for (size_t at = 0; at < size; at += 7)
    {
        const size_t n = std::min<size_t>(7, size - at);
        uint8_t bits = 0;
        for (size_t i = 0; i < n; ++i)
        {
            frame.push_back((uint8_t) (data[at + i] & 0x7F));
            bits = (uint8_t) ((bits << 1) | (data[at + i] >> 7));
        }
        frame.push_back(bits);
    }
    frame.push_back(0xF7);
    return frame;
}

// The 4096 data bytes of a block followed by the trailer the device appends in full-speed mode.
inline Bytes withTrailer(const Bytes& block)
{
    Bytes out = block;
    const uint32_t odd = DeviceFrame::oddSum(block.data());
    const uint32_t even = DeviceFrame::evenSum(block.data());
    out.push_back((uint8_t) (odd & 0xFF));
    out.push_back((uint8_t) ((odd >> 8) & 0xFF));
    out.push_back((uint8_t) (even & 0xFF));
    out.push_back((uint8_t) ((even >> 8) & 0xFF));
    return out;
}

// The 4096 bytes carried by a CMD_DATA frame of the tool.
inline Bytes blockOf(const Bytes& dataFrame)
{
    Bytes block(4096);
    DeviceFrame::unpack(dataFrame.data() + 6, DeviceFrame::packedBlockSize, block.data(), 0, 4096);
    return block;
}

// A flash-driver image: 16 bytes of code, the sector map, a zero word, the two names.
inline Bytes driverImage(std::vector<std::pair<int, int>> groups, int size = 4096)
{
    Bytes image((size_t) size, 0xC3);
    size_t at = 16;
    for (const auto& [sizeKB, count] : groups)
    {
        image[at++] = (uint8_t) (sizeKB & 0xFF);
        image[at++] = (uint8_t) (sizeKB >> 8);
        image[at++] = (uint8_t) (count & 0xFF);
        image[at++] = (uint8_t) (count >> 8);
    }
    for (int i = 0; i < 4; ++i)
        image[at++] = 0;
    for (int i = 0; i < 32; ++i)
        image[at + (size_t) i] = 0xFF;
    return image;
}

class CapturingOutput : public midiports::MidiOutputPort
{
public:
    juce::String getName() const override { return "capture"; }
    void sendMessageNow(const juce::MidiMessage& message) override
    {
        const std::lock_guard<std::mutex> held(mutex);
        const auto* raw = message.getRawData();
        frames.emplace_back(raw, raw + message.getRawDataSize());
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

inline Bytes readAll(const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData(block);
    const auto* p = static_cast<const uint8_t*>(block.getData());
    return Bytes(p, p + block.getSize());
}

inline Bytes patternBytes(size_t size, unsigned seed)
{
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    return out;
}
}
