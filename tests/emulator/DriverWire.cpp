/*
 * Gathers the host's outgoing bytes into whole System Exclusive messages for the endpoint, and
 * cuts the endpoint's replies into random pieces for the input. drained keeps an unfinished
 * message in `gathered` between calls, so a message split across several drains still reaches the
 * endpoint whole. send draws its piece lengths and real-time bytes from the seeded generator, so
 * one seed always gives the same cuts.
 */
#include "emulator/DriverWire.h"

#include <algorithm>

namespace testmidi
{
DriverWire::DriverWire(Endpoint* e, uint32_t seed, std::atomic<int>& counter)
    : endpoint(e), random(seed), realTimeBytes(counter)
{
}

void DriverWire::drained(int outputIndex, const std::vector<uint8_t>& bytes)
{
    for (const uint8_t byte : bytes)
    {
        // A new F0 restarts gathering and drops any unfinished message; bytes outside a message
        // are ignored.
        if (byte == 0xF0)
        {
            gathered.assign(1, byte);
            inMessage = true;
        }
        else if (inMessage)
        {
            gathered.push_back(byte);
            if (byte == 0xF7)
            {
                inMessage = false;
                endpoint->receiveFromHost(outputIndex, gathered.data(), (int) gathered.size(), *this);
            }
        }
    }
}

void DriverWire::send(std::vector<uint8_t> message, int delayMs)
{
    // Cut points anywhere, real-time bytes between some pieces.
    size_t at = 0;
    while (at < message.size())
    {
        // Each piece is 1 to 700 bytes, clipped to what remains.
        const size_t length = std::min(message.size() - at, (size_t) std::uniform_int_distribution<int>(1, 700)(random));
        feed(std::vector<uint8_t>(message.begin() + (long) at, message.begin() + (long) (at + length)), delayMs);
        at += length;
        if (at < message.size() && std::uniform_int_distribution<int>(0, 2)(random) == 0)
        {
            feed({ (uint8_t) (std::uniform_int_distribution<int>(0, 1)(random) == 0 ? 0xF8 : 0xFE) }, delayMs);
            ++realTimeBytes;
        }
    }
}
}
