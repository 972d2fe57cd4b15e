// The JUCE backend hands a System Exclusive message to the link only whole. On Linux the
// sequencer may carry a long message from a hardware port as several events (its MIDI parser
// has a small buffer); JUCE's input thread decodes each event into a 16 KiB buffer and its
// concatenator joins the pieces. This checks that chain with alsa-lib's own event coder, since
// no sequencer is available to the tests.
#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_basics/midi/juce_MidiDataConcatenator.h>

#include <alsa/asoundlib.h>

#include <vector>

namespace
{
struct Collector
{
    void handleIncomingMidiMessage(void*, const juce::MidiMessage& message)
    {
        const auto* raw = message.getRawData();
        whole.emplace_back(raw, raw + message.getRawDataSize());
    }
    void handlePartialSysexMessage(void*, const juce::uint8*, int, double) { ++partials; }

    std::vector<std::vector<uint8_t>> whole;
    int partials = 0;
};

TEST(SysExReassembly, AFrameSplitIntoSequencerEventsArrivesWhole)
{
    // A 4096-byte data block packed into 7-bit bytes, framed: 4689 bytes.
    std::vector<uint8_t> frame(4689);
    frame.front() = 0xF0;
    for (size_t i = 1; i + 1 < frame.size(); ++i)
        frame[i] = (uint8_t) ((i * 37) & 0x7F);
    frame.back() = 0xF7;

    for (const size_t eventSize : { (size_t) 256, (size_t) 4689 }) // split into pieces; one event
    {
        snd_midi_event_t* encoder = nullptr;
        snd_midi_event_t* decoder = nullptr;
        ASSERT_EQ(snd_midi_event_new(eventSize, &encoder), 0);
        ASSERT_EQ(snd_midi_event_new(16 * 1024, &decoder), 0); // JUCE's input buffer

        juce::MidiDataConcatenator concatenator(2048);
        Collector collector;
        std::vector<uint8_t> buffer(16 * 1024);
        int events = 0;
        const uint8_t* data = frame.data();
        long left = (long) frame.size();
        while (left > 0)
        {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            const auto used = snd_midi_event_encode(encoder, data, left, &event);
            ASSERT_GT(used, 0);
            data += used;
            left -= used;
            if (event.type != SND_SEQ_EVENT_SYSEX)
                continue;
            ++events;
            const auto decoded = snd_midi_event_decode(decoder, buffer.data(), (long) buffer.size(), &event);
            snd_midi_event_reset_decode(decoder);
            ASSERT_GT(decoded, 0);
            concatenator.pushMidiData(buffer.data(), (int) decoded, 0.0, (void*) nullptr, collector);
        }
        snd_midi_event_free(encoder);
        snd_midi_event_free(decoder);

        EXPECT_EQ(events, eventSize == 256 ? 19 : 1);
        ASSERT_EQ(collector.whole.size(), 1u) << eventSize;
        EXPECT_EQ(collector.whole[0], frame);
        EXPECT_EQ(collector.partials, events - 1);
    }
}
}
