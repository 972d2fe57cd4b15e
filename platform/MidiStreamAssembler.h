#pragma once
// Turns a raw MIDI byte stream into whole messages. A driver hands the bytes over in pieces of
// any size, so a System Exclusive message may be split anywhere, and real-time bytes (clock,
// active sensing) may sit between any two of its bytes. Channel messages keep running status.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace midiports
{
class MidiStreamAssembler
{
public:
    // System Exclusive messages longer than largestSysEx bytes (F0 and F7 included) are dropped.
    explicit MidiStreamAssembler(size_t largestSysEx) : largest(largestSysEx) {}

    // Calls deliver(const uint8_t* data, int size) for every message the bytes complete, in order.
    template <typename Deliver>
    void push(const uint8_t* data, size_t size, Deliver&& deliver)
    {
        for (size_t i = 0; i < size; ++i)
        {
            const uint8_t byte = data[i];
            if (byte >= 0xF8)
            {
                // Real-time bytes interrupt nothing.
                deliver(&byte, 1);
            }
            else if (byte == 0xF0)
            {
                // A new message start also ends a System Exclusive message that never got its
                // F7: the cut one is not delivered.
                sysex.clear();
                sysex.push_back(byte);
                inSysEx = true;
                tooLong = false;
                status = 0;
                pending = 0;
            }
            else if (byte == 0xF7)
            {
                if (inSysEx && ! tooLong && sysex.size() < largest)
                {
                    sysex.push_back(byte);
                    deliver(sysex.data(), (int) sysex.size());
                }
                endSysEx();
            }
            else if (byte >= 0x80)
            {
                endSysEx();
                startMessage(byte, deliver);
            }
            else if (inSysEx)
            {
                if (sysex.size() + 1 < largest)
                    sysex.push_back(byte);
                else
                    tooLong = true;
            }
            else if (status != 0)
            {
                message[pending++] = byte;
                if (pending == needed)
                {
                    deliver(message, needed);
                    // Channel messages repeat with running status; system common ones do not.
                    if (status < 0xF0)
                        pending = 1;
                    else
                        status = 0;
                }
            }
        }
    }

    // Forgets a message in progress (bytes that arrived while nobody listened).
    void reset()
    {
        endSysEx();
        status = 0;
        pending = 0;
    }

private:
    template <typename Deliver>
    void startMessage(uint8_t byte, Deliver& deliver)
    {
        status = 0;
        pending = 0;
        const int length = lengthOf(byte);
        if (length == 0)
            return; // undefined system common bytes
        message[0] = byte;
        if (length == 1)
        {
            deliver(message, 1);
            return;
        }
        status = byte;
        needed = length;
        pending = 1;
    }

    static int lengthOf(uint8_t statusByte)
    {
        switch (statusByte & 0xF0)
        {
            case 0xC0:
            case 0xD0:
                return 2;
            case 0xF0:
                break;
            default:
                return 3;
        }
        switch (statusByte)
        {
            case 0xF1:
            case 0xF3:
                return 2;
            case 0xF2:
                return 3;
            case 0xF6:
                return 1;
            default:
                return 0;
        }
    }

    void endSysEx()
    {
        inSysEx = false;
        tooLong = false;
        sysex.clear();
    }

    const size_t largest;
    std::vector<uint8_t> sysex;
    bool inSysEx = false;
    bool tooLong = false;
    uint8_t message[3] {};
    uint8_t status = 0;
    int needed = 0;
    int pending = 0;
};
}
