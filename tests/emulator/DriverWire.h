#pragma once
// The wire between a fake MIDI driver's ports and an endpoint (the emulated programmer), as both
// fakes of the system's MIDI calls model it: the bytes that drain out of the output are gathered
// into whole messages for the endpoint, and each reply goes to the wired input cut at points drawn
// from the seed, with real-time bytes between some of the pieces, as a driver hands them over.

#include "emulator/InMemoryMidi.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

namespace testmidi
{
class DriverWire : public ReplyChannel
{
public:
    // realTimeBytes counts the real-time bytes put between pieces; it outlives the wire.
    DriverWire(Endpoint* endpoint, uint32_t seed, std::atomic<int>& realTimeBytes);

    // Bytes that drained out of the wired output, in order: each System Exclusive message they
    // complete goes to the endpoint, told the output's index. The tool sends nothing else. One
    // thread at a time, the fake's own.
    void drained(int outputIndex, const std::vector<uint8_t>& bytes);

    // ReplyChannel: the endpoint's reply, cut.
    void send(std::vector<uint8_t> message, int delayMs) override;

protected:
    // Hands one piece to the wired input, due after delayMs.
    virtual void feed(std::vector<uint8_t> piece, int delayMs) = 0;

private:
    Endpoint* const endpoint;
    std::mt19937 random;
    std::atomic<int>& realTimeBytes;
    std::vector<uint8_t> gathered; // the host's message being gathered
    bool inMessage = false;
};
}
