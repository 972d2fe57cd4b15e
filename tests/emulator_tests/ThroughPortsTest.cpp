// The emulated programmer behind the in-memory MIDI ports, driven the way the link drives it:
// frames out through an output, replies on the delivery thread, read packets acknowledged from
// inside the input callback.
#include "ProgrammerFixture.h"

#include <condition_variable>
#include <mutex>

using namespace emulator;
using namespace emulatortest;

namespace
{
juce::MidiMessage toMidi(const Bytes& bytes) { return juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size())); }

// A minimal host: collects what arrives; while a read runs it acknowledges every packet not
// flagged last from the delivery thread, as the link does.
class Host : public midiports::InputCallback
{
public:
    void handleIncomingMidiMessage(midiports::MidiInputPort*, const juce::MidiMessage& message) override
    {
        const Bytes bytes(message.getRawData(), message.getRawData() + message.getRawDataSize());
        bool last = false;
        Bytes chunk;
        const bool packet = acknowledgePackets && parseReadPacket(bytes, last, chunk);
        if (packet && !last)
            output->sendMessageNow(toMidi(host::ack()));
        const std::lock_guard<std::mutex> lock(mutex);
        received.push_back(bytes);
        changed.notify_all();
    }

    // Waits until `count` messages arrived in all; the limit only guards against a hang.
    std::vector<Bytes> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return received.size() >= count; });
        return received;
    }

    midiports::MidiOutputPort* output = nullptr;
    bool acknowledgePackets = true;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> received;
};

class ThroughPorts : public ProgrammerTest
{
protected:
    void SetUp() override
    {
        ProgrammerTest::SetUp();
        backend.addInput("QVD In");
        backend.addOutput("Other Out");
        backend.addOutput("QVD Out");
        backend.wire(1, device.get(), 0);
        input = backend.openInput(backend.getAvailableInputs()[0].identifier, &host);
        output = backend.openOutput(backend.getAvailableOutputs()[1].identifier);
        host.output = output.get();
        input->start();
    }

    void TearDown() override
    {
        input.reset();
        output.reset();
        backend.wire(1, nullptr, 0);
    }

    void out(const Bytes& frame) { output->sendMessageNow(toMidi(frame)); }

    testmidi::InMemoryBackend backend;
    Host host;
    std::unique_ptr<midiports::MidiInputPort> input;
    std::unique_ptr<midiports::MidiOutputPort> output;
};
}

TEST_F(ThroughPorts, WholeSessionFromPingToReadBack)
{
    device->setPacketDataBytes(512);

    // The discovery's ping by output index reaches the device as well.
    auto ping = backend.openPingOutput(1);
    ASSERT_NE(ping, nullptr);
    const Bytes identify = host::identify(1);
    ASSERT_TRUE(ping->sendSysEx(identify.data(), static_cast<int>(identify.size())));
    ping.reset();
    EXPECT_EQ(host.waitFor(1).back(), device::identifyReply(1, true, true));

    out(host::loadDriver());
    out(host::data(buildDriverImage({{128, 8}}, "QVD828", "S29GL256_S")));
    out(host::testFlash());
    out(host::eraseSector(kSector));
    const Bytes data = pattern(2 * kBlockSize, 9);
    out(host::setAddress(kSector, false));
    out(host::data(Bytes(data.begin(), data.begin() + kBlockSize)));
    out(host::data(Bytes(data.begin() + kBlockSize, data.end())));
    EXPECT_EQ(host.waitFor(6), (std::vector<Bytes>{device::identifyReply(1, true, true), ackFrame(0), ackFrame(0),
                                                   ackFrame(0), ackFrame(0), ackFrame(0)}));

    // Nine packets, eight of them acknowledged from the delivery thread.
    out(host::setAddress(kSector + kBlockSize, true));
    const auto all = host.waitFor(6 + 9);
    ASSERT_EQ(all.size(), 15u);
    Bytes block;
    for (size_t i = 6; i < all.size(); ++i)
    {
        bool last = false;
        Bytes chunk;
        ASSERT_TRUE(parseReadPacket(all[i], last, chunk));
        EXPECT_EQ(last, i == all.size() - 1);
        block.insert(block.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(block, withTrailer(Bytes(data.begin() + kBlockSize, data.end())));
    EXPECT_TRUE(backend.waitUntilIdle());

    EXPECT_EQ(device->compareFlash(kSector, data), -1);
    EXPECT_EQ(device->countReceived(CMD_ACK), 8);
    const auto counters = device->counters();
    EXPECT_EQ(counters.malformedFrames + counters.unexpectedFrames + counters.flashErrors, 0);
}

TEST_F(ThroughPorts, EchoComesAtOnceAndTheLateReplyAfterIt)
{
    device->setEcho(true);
    device->setReplyDelay(30);
    out(host::identify(0));
    EXPECT_EQ(host.waitFor(2), (std::vector<Bytes>{host::identify(0), device::identifyReply(0, true, true)}));
}

TEST_F(ThroughPorts, PowerCutMidDownloadKeepsWhatWasProgrammed)
{
    out(host::loadDriver());
    out(host::data(buildDriverImage({{128, 8}}, "QVD828", "S29GL256_S")));
    device->powerCutAtNext(CMD_DATA, 1);
    const Bytes data = pattern(3 * kBlockSize, 10);
    out(host::setAddress(0, false));
    for (size_t at = 0; at < data.size(); at += kBlockSize)
        out(host::data(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + kBlockSize))));
    EXPECT_TRUE(backend.waitUntilIdle());
    EXPECT_EQ(host.waitFor(2).size(), 2u);  // the driver block and the first program block

    device->powerOn();
    EXPECT_EQ(device->compareFlash(0, Bytes(data.begin(), data.begin() + kBlockSize)), -1);
    EXPECT_EQ(device->flashBytes(kBlockSize, 2 * kBlockSize), Bytes(2 * kBlockSize, 0xFF));
    out(host::testFlash());
    EXPECT_EQ(host.waitFor(3).back(), ackFrame(1));  // the driver is gone
}
