// The winmm calls behind the Windows MIDI backend: nothing here but the calls themselves, the
// system's header records and the callback that forwards to the backend. Built only for Windows.
#include "platform/WinMidi.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <new>

namespace midiports::winmm
{
// The Result values returned here are winmm's own return codes passed straight through, so the
// backend's constants must equal winmm's. The build fails if any of them differ.
static_assert(result::ok == MMSYSERR_NOERROR && result::error == MMSYSERR_ERROR
                  && result::badDeviceId == MMSYSERR_BADDEVICEID && result::allocated == MMSYSERR_ALLOCATED
                  && result::invalidHandle == MMSYSERR_INVALHANDLE && result::noDriver == MMSYSERR_NODRIVER
                  && result::noMemory == MMSYSERR_NOMEM && result::invalidParameter == MMSYSERR_INVALPARAM
                  && result::unprepared == MIDIERR_UNPREPARED && result::stillPlaying == MIDIERR_STILLPLAYING
                  && result::notReady == MIDIERR_NOTREADY,
              "the backend's results are winmm's");
// nameOf reinterprets the WCHAR name field as char16_t, which needs the two types to be the same
// size.
static_assert(sizeof(WCHAR) == sizeof(char16_t), "device names are UTF-16");

namespace
{
// An output handle with the event its driver sets when a sent buffer comes back.
struct OutputDevice
{
    // The winmm handle, set by midiOutOpen only when the open succeeds.
    HMIDIOUT midi = nullptr;
    // Given to midiOutOpen with CALLBACK_EVENT, so the driver signals it, and outWait blocks on
    // it.
    HANDLE event = nullptr;
};

OutputDevice& outputOf(Handle handle)
{
    // An output Handle is the address of the OutputDevice that midiOutOpen allocates. It stays
    // valid until a successful midiOutClose deletes it.
    return *reinterpret_cast<OutputDevice*>(handle);
}

HMIDIIN inputOf(Handle handle)
{
    // An input Handle is the HMIDIIN itself, with no wrapper, because input reports through a
    // callback function rather than an event.
    return reinterpret_cast<HMIDIIN>(handle);
}

MIDIHDR* recordOf(const Header& header)
{
    // header.record holds the MIDIHDR address as an integer, and 0 while the header is not
    // prepared, which gives null here.
    return reinterpret_cast<MIDIHDR*>(header.record);
}

// The device's name from the capabilities a query filled (an output's or an input's).
template <typename Caps>
Result nameOf(Result r, const Caps& caps, std::u16string& name)
{
    if (r == result::ok)
        name = std::u16string(reinterpret_cast<const char16_t*>(caps.szPname), wcsnlen(caps.szPname, MAXPNAMELEN));
    return r;
}

// The header record winmm works on: it points at the backend's bytes and back at its header.
template <typename Prepare>
Result prepare(Header& header, Prepare&& call)
{
    // The nothrow form turns an allocation failure into the noMemory result instead of an
    // exception.
    auto* record = new (std::nothrow) MIDIHDR {};
    if (record == nullptr)
        return result::noMemory;
    record->lpData = reinterpret_cast<LPSTR>(header.data);
    record->dwBufferLength = header.length;
    // The back pointer lets inputCallback find the Header from the record winmm returns, so the
    // Header must not move while it is prepared.
    record->dwUser = reinterpret_cast<DWORD_PTR>(&header);
    const Result r = call(record);
    // The record is kept only when winmm accepted it. On failure it is freed and header.record
    // keeps its old value.
    if (r == result::ok)
        header.record = reinterpret_cast<uintptr_t>(record);
    else
        delete record;
    return r;
}

template <typename Unprepare>
Result unprepare(Header& header, Unprepare&& call)
{
    auto* record = recordOf(header);
    // A header that was never prepared gives unprepared without calling winmm.
    if (record == nullptr)
        return result::unprepared;
    const Result r = call(record);
    // The record is freed only on success. On a failure such as stillPlaying it stays attached, so
    // the call can be repeated.
    if (r == result::ok)
    {
        delete record;
        header.record = 0;
    }
    return r;
}

// winmm's input callback: hands the event over and returns; the backend makes no winmm call here
// and uses only the critical section and event of its CallbackSignal.
void CALLBACK inputCallback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
{
    // instance is the InputEvents address passed to midiInOpen, so that object must outlive the
    // open handle.
    auto* events = reinterpret_cast<InputEvents*>(instance);
    switch (message)
    {
        case MIM_DATA:
        case MIM_MOREDATA:
            // For short messages param1 holds the packed status and data bytes.
            events->shortMessage((uint32_t) param1);
            break;
        case MIM_LONGDATA:
        case MIM_LONGERROR:
        {
            auto* record = reinterpret_cast<MIDIHDR*>(param1);
            // For long data param1 is the returned record, and dwUser leads back to the Header set
            // by prepare.
            events->bufferReturned(*reinterpret_cast<Header*>(record->dwUser), record->dwBytesRecorded);
            break;
        }
        // Open, close and error notices are ignored.
        default:
            break;
    }
}

// A critical section and an auto-reset event: what winmm's callback may use.
class WinmmCallbackSignal final : public CallbackSignal
{
public:
    WinmmCallbackSignal()
    {
        InitializeCriticalSection(&section);
        // Auto-reset and initially unset: each set releases one wait and then clears itself. A set
        // made before a wait makes that wait return at once.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }

    ~WinmmCallbackSignal() override
    {
        if (event != nullptr)
            CloseHandle(event);
        DeleteCriticalSection(&section);
    }

    bool valid() const { return event != nullptr; }

    void lock() override { EnterCriticalSection(&section); }
    void unlock() override { LeaveCriticalSection(&section); }
    void set() override { SetEvent(event); }
    // A negative timeout becomes 0, which only polls the event.
    void wait(int timeoutMs) override { WaitForSingleObject(event, (DWORD) (timeoutMs < 0 ? 0 : timeoutMs)); }

private:
    CRITICAL_SECTION section;
    HANDLE event = nullptr;
};

class WinmmSystem final : public System
{
public:
    std::unique_ptr<CallbackSignal> makeCallbackSignal() override
    {
        auto signal = std::make_unique<WinmmCallbackSignal>();
        // A signal whose event could not be created is dropped, so callers get null rather than a
        // signal that cannot wake them.
        if (! signal->valid())
            return nullptr;
        return signal;
    }

    unsigned midiOutGetNumDevs() override { return ::midiOutGetNumDevs(); }

    Result midiOutGetDevCapsW(unsigned device, std::u16string& name) override
    {
        MIDIOUTCAPSW caps {};
        return nameOf(::midiOutGetDevCapsW(device, &caps, sizeof(caps)), caps, name);
    }

    Result midiOutOpen(unsigned device, Handle& handle) override
    {
        auto* output = new (std::nothrow) OutputDevice {};
        if (output == nullptr)
            return result::noMemory;
        output->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Starting at noMemory makes a failed CreateEventW report as out of memory. The open is
        // tried only when the event exists.
        Result r = result::noMemory;
        if (output->event != nullptr)
            r = ::midiOutOpen(&output->midi, device, reinterpret_cast<DWORD_PTR>(output->event), 0, CALLBACK_EVENT);
        // On any failure the event and wrapper are freed and handle is left untouched.
        if (r != result::ok)
        {
            if (output->event != nullptr)
                CloseHandle(output->event);
            delete output;
            return r;
        }
        handle = reinterpret_cast<Handle>(output);
        return r;
    }

    Result midiOutPrepareHeader(Handle handle, Header& header) override
    {
        return prepare(header, [&](MIDIHDR* record) { return ::midiOutPrepareHeader(outputOf(handle).midi, record, sizeof(MIDIHDR)); });
    }

    Result midiOutLongMsg(Handle handle, Header& header) override
    {
        return ::midiOutLongMsg(outputOf(handle).midi, recordOf(header), sizeof(MIDIHDR));
    }

    Result midiOutShortMsg(Handle handle, uint32_t packed) override { return ::midiOutShortMsg(outputOf(handle).midi, packed); }
    Result midiOutReset(Handle handle) override { return ::midiOutReset(outputOf(handle).midi); }

    Result midiOutUnprepareHeader(Handle handle, Header& header) override
    {
        return unprepare(header, [&](MIDIHDR* record) { return ::midiOutUnprepareHeader(outputOf(handle).midi, record, sizeof(MIDIHDR)); });
    }

    Result midiOutClose(Handle handle) override
    {
        auto* output = &outputOf(handle);
        const Result r = ::midiOutClose(output->midi);
        if (r == result::ok)
        {
            CloseHandle(output->event);
            delete output;
        }
        return r;
    }

    bool outHeaderDone(Handle, const Header& header) override
    {
        // The driver sets the flag from its own thread.
        const auto flags = reinterpret_cast<volatile const MIDIHDR*>(recordOf(header))->dwFlags;
        // The volatile read makes each poll load the flag from memory. The fence keeps later reads
        // from moving before it.
        std::atomic_thread_fence(std::memory_order_acquire);
        return (flags & MHDR_DONE) != 0;
    }

    void outWait(Handle handle, int timeoutMs) override
    {
        // Negative timeouts are clamped to 0, as in WinmmCallbackSignal::wait.
        WaitForSingleObject(outputOf(handle).event, (DWORD) (timeoutMs < 0 ? 0 : timeoutMs));
    }

    unsigned midiInGetNumDevs() override { return ::midiInGetNumDevs(); }

    Result midiInGetDevCapsW(unsigned device, std::u16string& name) override
    {
        MIDIINCAPSW caps {};
        return nameOf(::midiInGetDevCapsW(device, &caps, sizeof(caps)), caps, name);
    }

    Result midiInOpen(unsigned device, InputEvents& events, Handle& handle) override
    {
        HMIDIIN midi = nullptr;
        const Result r = ::midiInOpen(&midi, device, reinterpret_cast<DWORD_PTR>(&inputCallback),
                                      reinterpret_cast<DWORD_PTR>(&events), CALLBACK_FUNCTION);
        if (r == result::ok)
            handle = reinterpret_cast<Handle>(midi);
        return r;
    }

    Result midiInPrepareHeader(Handle handle, Header& header) override
    {
        return prepare(header, [&](MIDIHDR* record) { return ::midiInPrepareHeader(inputOf(handle), record, sizeof(MIDIHDR)); });
    }

    Result midiInAddBuffer(Handle handle, Header& header) override
    {
        auto* record = recordOf(header);
        if (record == nullptr)
            return result::unprepared;
        // Cleared before queueing, so a reused buffer does not carry the count from its last
        // return.
        record->dwBytesRecorded = 0;
        return ::midiInAddBuffer(inputOf(handle), record, sizeof(MIDIHDR));
    }

    Result midiInStart(Handle handle) override { return ::midiInStart(inputOf(handle)); }
    Result midiInStop(Handle handle) override { return ::midiInStop(inputOf(handle)); }
    Result midiInReset(Handle handle) override { return ::midiInReset(inputOf(handle)); }

    Result midiInUnprepareHeader(Handle handle, Header& header) override
    {
        return unprepare(header, [&](MIDIHDR* record) { return ::midiInUnprepareHeader(inputOf(handle), record, sizeof(MIDIHDR)); });
    }

    Result midiInClose(Handle handle) override { return ::midiInClose(inputOf(handle)); }
};
}

System& winmmSystem()
{
    // Never destroyed: a port's thread may come back from a driver's call after the backend's
    // short wait at the quit, while static objects are being destroyed, and call through it.
    static auto* const system = new WinmmSystem;
    return *system;
}
}

namespace midiports
{
Backend& winmmBackend()
{
    // Built once, on the first call, around the never-destroyed system. Function-local static
    // initialization is thread-safe in C++11.
    static const auto backend = winmm::makeBackend(winmm::winmmSystem());
    return *backend;
}
}
