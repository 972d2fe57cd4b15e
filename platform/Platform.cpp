#include "platform/Platform.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace platform
{
namespace
{
// The hooks that tests install are read from the link's threads as well as the message thread.
std::mutex hookMutex;
juce::String tempOverride;
std::shared_ptr<std::function<uint32_t()>> tickSource;
std::shared_ptr<std::function<void(unsigned, unsigned)>> beepObserver;
std::shared_ptr<std::function<void(const juce::String&)>> messageBoxHandler;

template <typename T>
std::shared_ptr<T> readHook(const std::shared_ptr<T>& hook)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    return hook;
}

template <typename T>
void writeHook(std::shared_ptr<T>& hook, T value)
{
    auto replacement = value ? std::make_shared<T>(std::move(value)) : nullptr;
    const std::lock_guard<std::mutex> lock(hookMutex);
    hook = std::move(replacement);
}

// A path as the file system sees it: relative paths count from the working directory, as the C
// runtime would resolve them.
juce::File fileFor(const wchar_t* path)
{
    const auto text = toString(path);
    if (text.isEmpty())
        return {};
    if (juce::File::isAbsolutePath(text))
        return juce::File(text);
    return juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

// Plays a sine tone on the default output for as long as the caller keeps it registered.
class ToneCallback : public juce::AudioIODeviceCallback
{
public:
    explicit ToneCallback(unsigned frequency) : frequencyHz(frequency) {}

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        const auto rate = device->getCurrentSampleRate();
        phaseStep = rate > 0 ? juce::MathConstants<double>::twoPi * frequencyHz / rate : 0.0;
        phase = 0.0;
    }

    void audioDeviceStopped() override {}

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const auto sample = (float) (0.25 * std::sin(phase));
            phase += phaseStep;
            for (int channel = 0; channel < numOutputs; ++channel)
                if (outputs[channel] != nullptr)
                    outputs[channel][i] = sample;
        }
        phase = std::fmod(phase, juce::MathConstants<double>::twoPi);
    }

private:
    const unsigned frequencyHz;
    double phase = 0.0;
    double phaseStep = 0.0;
};
}

// ---- Paths -------------------------------------------------------------------------------

unsigned getTempPath(unsigned bufferLength, wchar_t* buffer)
{
    juce::String directory;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        directory = tempOverride;
    }
    if (directory.isEmpty())
        directory = juce::File::getSpecialLocation(juce::File::tempDirectory).getFullPathName();
    if (directory.isEmpty())
        return 0;
    if (! directory.endsWithChar((juce::juce_wchar) pathSeparator))
        directory << juce::String::charToString((juce::juce_wchar) pathSeparator);

    const auto* wide = directory.toWideCharPointer();
    const auto length = std::wcslen(wide);
    if (buffer == nullptr || length + 1 > bufferLength)
        return 0;
    std::wmemcpy(buffer, wide, length + 1);
    return (unsigned) length;
}

void setTempDirectoryOverride(const juce::String& directory)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    tempOverride = directory;
}

bool pathExists(const wchar_t* path)
{
    const auto file = fileFor(path);
    return file != juce::File() && file.exists();
}

bool isDirectory(const wchar_t* path)
{
    const auto file = fileFor(path);
    return file != juce::File() && file.isDirectory();
}

juce::String getExecutablePath()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
}

// ---- Time and tones ----------------------------------------------------------------------

uint32_t getTickCount()
{
    if (const auto source = readHook(tickSource))
        return (*source)();
    // Unsigned arithmetic wraps at 2^32 as the system tick count does.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return (uint32_t) std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void setTickSource(std::function<uint32_t()> source)
{
    writeHook(tickSource, std::move(source));
}

void beep(unsigned frequencyHz, unsigned durationMs)
{
    if (const auto observer = readHook(beepObserver))
    {
        (*observer)(frequencyHz, durationMs);
        return;
    }
    if (durationMs == 0)
        return;

    juce::AudioDeviceManager devices;
    const auto error = devices.initialiseWithDefaultDevices(0, 2);
    if (error.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr || frequencyHz == 0)
    {
        // No audio output: the caller still expects the time to pass.
        sleepMs(durationMs);
        return;
    }

    ToneCallback tone(frequencyHz);
    devices.addAudioCallback(&tone);
    sleepMs(durationMs);
    devices.removeAudioCallback(&tone);
    devices.closeAudioDevice();
}

void setBeepObserver(std::function<void(unsigned frequencyHz, unsigned durationMs)> observer)
{
    writeHook(beepObserver, std::move(observer));
}

void sleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Message box -------------------------------------------------------------------------

void showMessageBox(const juce::String& message)
{
    if (const auto handler = readHook(messageBoxHandler))
    {
        (*handler)(message);
        return;
    }
    // A modal loop, and any window, belongs to the message thread; from any other thread the box
    // is handed to it and shown there without waiting for the user.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && juce::MessageManager::getInstance()->isThisTheMessageThread())
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::InfoIcon, {}, message, "OK");
    else
        juce::MessageManager::callAsync([message] {
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, {}, message, "OK");
        });
}

void setMessageBoxHandler(std::function<void(const juce::String&)> handler)
{
    writeHook(messageBoxHandler, std::move(handler));
}

// ---- Text --------------------------------------------------------------------------------

int narrowToWide(const char* narrow, wchar_t* wide, int wideLength)
{
    if (wide == nullptr || wideLength <= 0)
        return 0;
    if (narrow == nullptr)
        narrow = "";
    int written = 0;
    for (;;)
    {
        const auto byte = (unsigned char) narrow[written];
        if (byte == 0 || written == wideLength - 1)
        {
            wide[written] = 0;
            return written + 1;
        }
        // Latin-1 maps every byte to the code point of the same value.
        wide[written++] = (wchar_t) byte;
    }
}

int wcscpy_s(wchar_t* dest, std::size_t size, const wchar_t* src)
{
    if (dest == nullptr || size == 0)
        return EINVAL;
    if (src == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    const auto length = std::wcslen(src);
    if (length >= size)
    {
        dest[0] = 0;
        return ERANGE;
    }
    std::wmemmove(dest, src, length + 1);
    return 0;
}

int wcscat_s(wchar_t* dest, std::size_t size, const wchar_t* src)
{
    if (dest == nullptr || size == 0)
        return EINVAL;
    if (src == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    // The existing text must end inside the buffer; never read past it looking for the end.
    const auto* end = std::wmemchr(dest, 0, size);
    if (end == nullptr)
    {
        dest[0] = 0;
        return EINVAL;
    }
    const auto used = (std::size_t) (end - dest);
    const auto length = std::wcslen(src);
    if (used + length >= size)
    {
        dest[0] = 0;
        return ERANGE;
    }
    std::wmemmove(dest + used, src, length + 1);
    return 0;
}

// ---- Files -------------------------------------------------------------------------------

int wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode)
{
    if (file == nullptr)
        return EINVAL;
    *file = nullptr;
    if (path == nullptr || mode == nullptr || path[0] == 0 || mode[0] == 0)
        return EINVAL;

    // Modes are plain ASCII; anything else is not a mode the C runtime knows.
    char narrowMode[16] = {};
    for (std::size_t i = 0; mode[i] != 0; ++i)
    {
        if (i + 1 >= sizeof(narrowMode) || mode[i] < 0x20 || mode[i] > 0x7E)
            return EINVAL;
        narrowMode[i] = (char) mode[i];
    }

    // The C runtime here opens a directory for reading; the system call this stands for does not.
    if (isDirectory(path))
        return EACCES;

    errno = 0;
    *file = std::fopen(toString(path).toRawUTF8(), narrowMode);
    if (*file == nullptr)
        return errno != 0 ? errno : EINVAL;
    return 0;
}

bool flushToDisk(FILE* file, const wchar_t* path)
{
    if (file == nullptr || std::fflush(file) != 0)
        return false;
#if defined(_WIN32)
    // The C runtime's commit flushes the file's handle (FlushFileBuffers); NTFS journals the name.
    juce::ignoreUnused(path);
    return ::_commit(::_fileno(file)) == 0;
#else
    if (::fsync(::fileno(file)) != 0)
        return false;
    if (path == nullptr)
        return true;
    // A new file's name lives in its directory, which has a cache of its own.
    const auto directory = fileFor(path).getParentDirectory().getFullPathName();
    const int fd = ::open(directory.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#endif
}

int64_t fileLength(FILE* file)
{
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    const int64_t length = _ftelli64(file);
    if (length < 0 || _fseeki64(file, 0, SEEK_SET) != 0)
        return -1;
#else
    static_assert(sizeof(off_t) >= 8, "files over 2 GiB need 64-bit offsets");
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const int64_t length = ftello(file);
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return -1;
#endif
    return length;
}

juce::String toString(const wchar_t* text)
{
    return text != nullptr ? juce::String(text) : juce::String();
}
}
