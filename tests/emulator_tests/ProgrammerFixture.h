#pragma once
// Drives the emulated programmer directly, frame by frame, and collects its replies.

#include "emulator/EmulatedProgrammer.h"
#include "support/Pattern.h"

#include <gtest/gtest.h>

#include <memory>

namespace emulatortest
{
using emulator::Bytes;
using emulator::EmulatedProgrammer;

struct Reply
{
    Bytes bytes;
    int delayMs;
    int64_t delayUs = -1;  // replies handed over in microseconds (paced ones)
};

class RecordingChannel : public testmidi::ReplyChannel
{
public:
    void send(std::vector<uint8_t> message, int delayMs) override { replies.push_back({std::move(message), delayMs}); }
    void sendAfterMicroseconds(std::vector<uint8_t> message, int64_t delayUs) override
    {
        replies.push_back({std::move(message), static_cast<int>((delayUs + 999) / 1000), delayUs});
    }
    std::vector<Reply> replies;
};

using testsupport::pattern;

inline Bytes ackFrame(uint8_t status) { return emulator::device::ack(status); }

// A 1 MiB chip of eight 128 KiB sectors unless a test asks otherwise.
class ProgrammerTest : public ::testing::Test
{
protected:
    static constexpr size_t kChipSize = 1024 * 1024;
    static constexpr size_t kSector = 128 * 1024;

    static EmulatedProgrammer::Config smallChip()
    {
        EmulatedProgrammer::Config c;
        c.flashModel = "S29GL256_S";
        c.flashSize = kChipSize;
        return c;
    }

    void SetUp() override { device = std::make_unique<EmulatedProgrammer>(smallChip()); }

    void recreate(const EmulatedProgrammer::Config& config) { device = std::make_unique<EmulatedProgrammer>(config); }

    // Sends one frame and returns the replies it produced.
    std::vector<Reply> send(const Bytes& frame)
    {
        RecordingChannel channel;
        device->receiveFromHost(0, frame.data(), static_cast<int>(frame.size()), channel);
        return channel.replies;
    }

    // The reply bytes only, for exact comparisons.
    std::vector<Bytes> sendFrames(const Bytes& frame)
    {
        std::vector<Bytes> frames;
        for (auto& r : send(frame))
            frames.push_back(std::move(r.bytes));
        return frames;
    }

    void downloadDriver(const Bytes& image)
    {
        ASSERT_TRUE(send(emulator::host::loadDriver()).empty());
        for (size_t at = 0; at < image.size(); at += emulator::kBlockSize)
        {
            const Bytes block(image.begin() + static_cast<std::ptrdiff_t>(at),
                              image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + emulator::kBlockSize)));
            ASSERT_EQ(sendFrames(emulator::host::data(block)), std::vector<Bytes>{ackFrame(0)});
        }
    }

    void downloadDriver(const std::string& flashName = "S29GL256_S", uint16_t sectors = 8)
    {
        downloadDriver(emulator::buildDriverImage({{128, sectors}}, "QVD828", flashName));
    }

    // Programs whole blocks from the bus address on; every block must be acknowledged with 0.
    void program(uint32_t busAddress, const Bytes& data)
    {
        ASSERT_TRUE(send(emulator::host::setAddress(busAddress, false)).empty());
        for (size_t at = 0; at < data.size(); at += emulator::kBlockSize)
        {
            const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + emulator::kBlockSize)));
            ASSERT_EQ(sendFrames(emulator::host::data(block)), std::vector<Bytes>{ackFrame(0)});
        }
    }

    // Reads one block the way the tool does: request, then one acknowledge per packet until a
    // packet flagged last. Returns the data of all packets; checks that nothing comes unasked.
    Bytes readBlock(uint32_t busAddress, int* packets = nullptr)
    {
        Bytes data;
        int count = 0;
        std::vector<Reply> replies = send(emulator::host::setAddress(busAddress, true));
        for (;;)
        {
            EXPECT_EQ(replies.size(), 1u) << "one packet per request or acknowledge";
            if (replies.size() != 1)
                break;
            bool last = false;
            Bytes chunk;
            EXPECT_TRUE(emulator::parseReadPacket(replies[0].bytes, last, chunk));
            data.insert(data.end(), chunk.begin(), chunk.end());
            ++count;
            if (last)
                break;
            replies = send(emulator::host::ack());
        }
        if (packets != nullptr)
            *packets = count;
        return data;
    }

    static Bytes withTrailer(const Bytes& block4096)
    {
        Bytes b = block4096;
        const auto t = emulator::checksumTrailer(block4096.data());
        b.insert(b.end(), t.begin(), t.end());
        return b;
    }

    std::unique_ptr<EmulatedProgrammer> device;
};
}
