// The raw MIDI system calls on ALSA: nothing here but the calls themselves and their errors.
#include "platform/AlsaErrors.h"
#include "platform/RawMidi.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <string>

namespace midiports::rawmidi
{
namespace
{
// One of alsa-lib's opaque records (parameters, status), freed on every path; null when it could
// not be had.
template <typename Record, int (*allocate)(Record**), void (*release)(Record*)>
struct AlsaRecord
{
    AlsaRecord() { allocate(&record); }
    ~AlsaRecord()
    {
        if (record != nullptr)
            release(record);
    }
    AlsaRecord(const AlsaRecord&) = delete;
    AlsaRecord& operator=(const AlsaRecord&) = delete;
    Record* record = nullptr;
};

using Params = AlsaRecord<snd_rawmidi_params_t, snd_rawmidi_params_malloc, snd_rawmidi_params_free>;
using Status = AlsaRecord<snd_rawmidi_status_t, snd_rawmidi_status_malloc, snd_rawmidi_status_free>;

class AlsaStream final : public Stream
{
public:
    explicit AlsaStream(snd_rawmidi_t* h) : handle(h)
    {
        // A handle's descriptors never change. Without them, wait() reports the device gone.
        const int count = snd_rawmidi_poll_descriptors_count(handle);
        if (count > 0 && count <= maxDescriptors && snd_rawmidi_poll_descriptors(handle, fds, (unsigned) count) == count)
            fdCount = count;
        // The status tells an output's free room; what it holds is the rest of its buffer.
        Params p;
        if (p.record != nullptr && snd_rawmidi_params_current(handle, p.record) == 0)
            bufferBytes = snd_rawmidi_params_get_buffer_size(p.record);
    }

    ~AlsaStream() override { snd_rawmidi_close(handle); }

    long write(const uint8_t* data, size_t size) override
    {
        const auto written = snd_rawmidi_write(handle, data, size);
        return written == -EAGAIN ? 0 : (long) written;
    }

    long read(uint8_t* buffer, size_t size) override
    {
        const auto got = snd_rawmidi_read(handle, buffer, size);
        return got == -EAGAIN ? 0 : (long) got;
    }

    int wait(int timeoutMs) override
    {
        if (fdCount == 0)
            return -ENODEV;
        // poll() writes its results into the descriptors: one thread waits on a stream at a time
        // (the input's reader, the output's sender under its port's lock).
        const int ready = poll(fds, (nfds_t) fdCount, timeoutMs);
        if (ready < 0)
            return -errno;
        if (ready == 0)
            return 0;
        unsigned short revents = 0;
        if (snd_rawmidi_poll_descriptors_revents(handle, fds, (unsigned) fdCount, &revents) < 0)
            return -ENODEV;
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return -ENODEV; // unplugged
        return 1;
    }

    int discard() override { return snd_rawmidi_drop(handle); }

    // The stream's status now: 0, or a negative errno.
    int readStatus(Status& s)
    {
        if (s.record == nullptr)
            return -ENOMEM;
        const int result = snd_rawmidi_status(handle, s.record);
        return result < 0 ? result : 0;
    }

    long pending() override
    {
        if (bufferBytes == 0)
            return -EIO; // what it holds cannot be told: the backend drops it
        Status s;
        if (const int result = readStatus(s))
            return result;
        const size_t room = snd_rawmidi_status_get_avail(s.record);
        return room >= bufferBytes ? 0 : (long) (bufferBytes - room);
    }

    int overrun(size_t& lost, size_t& waiting) override
    {
        // The kernel zeroes its count of dropped bytes each time it reports it.
        Status s;
        if (const int result = readStatus(s))
            return result;
        lost = snd_rawmidi_status_get_xruns(s.record);
        waiting = snd_rawmidi_status_get_avail(s.record);
        return 0;
    }

    int setBufferSize(size_t bytes) override
    {
        Params p;
        if (p.record == nullptr)
            return -ENOMEM;
        int result = snd_rawmidi_params_current(handle, p.record);
        if (result == 0)
            result = snd_rawmidi_params_set_buffer_size(handle, p.record, bytes);
        // Current kernels answer 0 here even when they kept the old buffer (their input
        // parameters call drops the resize's error), and nothing reads the size back: only older
        // kernels let a failure show.
        if (result == 0)
            result = snd_rawmidi_params(handle, p.record);
        return result;
    }

private:
    static constexpr int maxDescriptors = 4;
    snd_rawmidi_t* const handle;
    struct pollfd fds[maxDescriptors] {};
    int fdCount = 0;
    size_t bufferBytes = 0;
};

std::string cardName(int card)
{
    return "hw:" + std::to_string(card);
}

class AlsaSystem final : public System
{
public:
    AlsaSystem() { silenceAlsaErrors(); }

    std::vector<int> cards() override
    {
        std::vector<int> found;
        int card = -1;
        while (snd_card_next(&card) == 0 && card >= 0)
            found.push_back(card);
        return found;
    }

    std::vector<int> devices(int card) override
    {
        std::vector<int> found;
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, cardName(card).c_str(), SND_CTL_NONBLOCK) < 0)
            return found;
        int device = -1;
        while (snd_ctl_rawmidi_next_device(ctl, &device) == 0 && device >= 0)
            found.push_back(device);
        snd_ctl_close(ctl);
        return found;
    }

    bool deviceInfo(int card, int device, Direction direction, DeviceInfo& info) override
    {
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, cardName(card).c_str(), SND_CTL_NONBLOCK) < 0)
            return false;
        snd_rawmidi_info_t* raw = nullptr;
        if (snd_rawmidi_info_malloc(&raw) < 0)
        {
            snd_ctl_close(ctl);
            return false;
        }
        snd_rawmidi_info_set_device(raw, (unsigned) device);
        snd_rawmidi_info_set_subdevice(raw, 0);
        snd_rawmidi_info_set_stream(raw, direction == Direction::output ? SND_RAWMIDI_STREAM_OUTPUT : SND_RAWMIDI_STREAM_INPUT);
        bool present = snd_ctl_rawmidi_info(ctl, raw) == 0;
        if (present)
        {
            info.name = snd_rawmidi_info_get_name(raw);
            const unsigned count = snd_rawmidi_info_get_subdevices_count(raw);
            info.subdeviceNames.clear();
            if (count > 0)
                info.subdeviceNames.push_back(snd_rawmidi_info_get_subdevice_name(raw)); // asked for above
            for (unsigned sub = 1; sub < count; ++sub)
            {
                snd_rawmidi_info_set_subdevice(raw, sub);
                info.subdeviceNames.push_back(snd_ctl_rawmidi_info(ctl, raw) == 0 ? snd_rawmidi_info_get_subdevice_name(raw) : "");
            }
        }
        snd_rawmidi_info_free(raw);
        snd_ctl_close(ctl);
        return present;
    }

    int open(int card, int device, int subdevice, Direction direction, std::unique_ptr<Stream>& stream) override
    {
        const auto name = "hw:" + std::to_string(card) + "," + std::to_string(device) + "," + std::to_string(subdevice);
        snd_rawmidi_t* handle = nullptr;
        // Without NONBLOCK the kernel would make the open wait until another program lets the
        // port go. The streams stay non-blocking: the backend waits for room or bytes itself,
        // with a time limit.
        const int result = direction == Direction::output
                               ? snd_rawmidi_open(nullptr, &handle, name.c_str(), SND_RAWMIDI_NONBLOCK)
                               : snd_rawmidi_open(&handle, nullptr, name.c_str(), SND_RAWMIDI_NONBLOCK);
        if (result < 0 || handle == nullptr)
            return result < 0 ? result : -ENODEV;
        stream = std::make_unique<AlsaStream>(handle);
        return 0;
    }
};
}

System& alsaSystem()
{
    static AlsaSystem system;
    return system;
}
}

namespace midiports
{
Backend& rawMidiBackend()
{
    static const auto backend = rawmidi::makeBackend(rawmidi::alsaSystem());
    return *backend;
}
}
