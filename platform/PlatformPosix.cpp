// The platform layer's system calls on Linux and other POSIX systems, with JUCE's audio for
// the tones.
#include "platform/Platform.h"
#include "platform/PlatformSystem.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform
{
namespace
{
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
}

namespace platform::system
{
juce::String temporaryDirectory()
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getFullPathName();
}

uint32_t tickCount()
{
    // Unsigned arithmetic wraps at 2^32 as the system tick count does.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return (uint32_t) std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void tone(unsigned frequencyHz, unsigned durationMs)
{
    juce::AudioDeviceManager devices;
    const auto error = devices.initialiseWithDefaultDevices(0, 2);
    if (error.isNotEmpty() || devices.getCurrentAudioDevice() == nullptr || frequencyHz == 0)
    {
        // No audio output: the caller still expects the time to pass.
        sleepMs(durationMs);
        return;
    }

    ToneCallback playing(frequencyHz);
    devices.addAudioCallback(&playing);
    sleepMs(durationMs);
    devices.removeAudioCallback(&playing);
    devices.closeAudioDevice();
}

void tellUser(const juce::String& message)
{
    std::cerr << message << std::endl;
}

// No system here asks before it ends the session: nothing to show a reason on.
void sessionEndBlockReason(void*, const juce::String&) {}
}

namespace platform
{
// ---- The end of the session -----------------------------------------------------------------

bool sessionEndCanBeRefused()
{
    return false;
}

// ---- Paths -------------------------------------------------------------------------------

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

void sleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
}

int64_t fileLength(FILE* file)
{
    static_assert(sizeof(off_t) >= 8, "files over 2 GiB need 64-bit offsets");
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const int64_t length = ftello(file);
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return length;
}
}
