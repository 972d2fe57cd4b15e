// The platform layer's system calls on Linux and other POSIX systems, with JUCE's audio for
// the tones: the work directory under the XDG state folder, and files opened under the work
// files' rules with the system's own calls (O_NOFOLLOW, O_NONBLOCK, fstat).
#include "platform/Platform.h"
#include "platform/PlatformSystem.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// mkdir -p, each folder made private.
int makeDirectories(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
    {
        const auto parent = path.substr(0, slash);
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0)
        {
            if (errno != ENOENT)
                return errno;
            if (const int error = makeDirectories(parent); error != 0)
                return error;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

struct stat statOf(int fd)
{
    struct stat info {};
    ::fstat(fd, &info);
    return info;
}

// Why the rules refuse the open file, or null: a regular file only, and a work file only when
// it is the user's own and no one else may write to it.
const char* refusalOf(int fd, bool workFile)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refusal::notRegular;
    if (S_ISDIR(info.st_mode))
        return refusal::folder;
    if (! S_ISREG(info.st_mode))
        return refusal::notRegular;
    if (workFile && info.st_uid != ::geteuid())
        return refusal::otherOwner;
    if (workFile && (info.st_mode & 022) != 0)
        return refusal::othersMayWrite;
    return nullptr;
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
juce::String defaultWorkDirectory()
{
    // The XDG base directories: state that outlives a reboot, and that cleaners of caches and
    // temporary files leave alone. A relative $XDG_STATE_HOME is to be ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return juce::File(juce::CharPointer_UTF8(state)).getChildFile(workDirectoryName).getFullPathName();

    juce::String home;
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr && fromEnvironment[0] == '/')
        home = juce::CharPointer_UTF8(fromEnvironment);
    else if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr
                                                             && user->pw_dir[0] == '/')
        home = juce::CharPointer_UTF8(user->pw_dir);
    if (home.isEmpty())
        return {};
    return juce::File(home).getChildFile(".local/state").getChildFile(workDirectoryName).getFullPathName();
}

juce::String temporaryDirectory()
{
    // As the C library and the shell take it: $TMPDIR when it names a directory by its full
    // path, /tmp otherwise.
    if (const char* variable = std::getenv("TMPDIR"); variable != nullptr && variable[0] == '/')
        return juce::CharPointer_UTF8(variable);
    return "/tmp";
}

juce::String prepareWorkDirectory(const juce::String& directory)
{
    const auto path = directory.toStdString();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
            return "it cannot be looked at (" + errnoText(errno) + ")";
        // The folders above it too, each private: only the user's own program state goes there.
        const int made = makeDirectories(path);
        if (made != 0)
            return "it cannot be created (" + errnoText(made) + ")";
        if (::lstat(path.c_str(), &info) != 0)
            return "it cannot be looked at (" + errnoText(errno) + ")";
    }
    if (S_ISLNK(info.st_mode))
        return "it is a symbolic link, which the tool does not follow";
    if (! S_ISDIR(info.st_mode))
        return "it is not a folder";
    if (info.st_uid != ::geteuid())
        return refusal::otherOwner;
    if ((info.st_mode & 077) != 0)
    {
        char mode[8] = {};
        std::snprintf(mode, sizeof(mode), "%o", (unsigned) (info.st_mode & 07777));
        return "other users have access to it (mode " + juce::String(mode) + "; it must be 700)";
    }
    return {};
}

juce::String lockWorkDirectory(const juce::String& lockPath, intptr_t& handle)
{
    const int fd = ::open(lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return "its lock file " + lockPath + " cannot be opened (" + errnoText(errno) + ")";
    if (const auto* refused = refusalOf(fd, true))
    {
        ::close(fd);
        return "its lock file " + lockPath + " cannot be used: " + refused;
    }
    for (;;)
    {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            handle = fd;
            return {};
        }
        if (errno != EINTR)
            break;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return lockHeldText;
    return "its lock file " + lockPath + " cannot be locked (" + errnoText(error) + ")";
}

void unlockWorkDirectory(intptr_t handle)
{
    ::close((int) handle);
}

SystemAnswer openFile(const wchar_t* path, const OpenMode& mode, bool followLinks, FILE** file)
{
    const auto name = toString(path).toStdString();
    int flags = O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    flags |= mode.read && mode.write ? O_RDWR : (mode.write ? O_WRONLY : O_RDONLY);
    if (mode.append)
        flags |= O_APPEND | O_CREAT;

    if (mode.createAnew)
    {
        // Whatever had the name goes first, so that the file written is the one made here: a
        // link would lead the bytes elsewhere, a file left by someone else would keep its
        // owner and mode. Only what the tool or a user could have left in its place is
        // removed; a FIFO, device, socket or folder is refused.
        struct stat info {};
        if (::lstat(name.c_str(), &info) == 0)
        {
            if (S_ISDIR(info.st_mode))
                return { EISDIR, refusal::folder, false };
            if (! S_ISREG(info.st_mode) && ! S_ISLNK(info.st_mode))
                return { EINVAL, refusal::notRegular, false };
            if (::unlink(name.c_str()) != 0 && errno != ENOENT)
                return { errno, "it cannot be replaced (" + errnoText(errno) + ")", false };
        }
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    }

    const int fd = ::open(name.c_str(), flags, 0600);
    if (fd < 0)
    {
        const int error = errno;
        // O_NOFOLLOW refuses a link with ELOOP (EMLINK on some systems).
        if (! followLinks && (error == ELOOP || error == EMLINK))
            return { error, refusal::link, false };
        // A FIFO without a reader refuses a writer that does not wait.
        if (error == ENXIO)
            return { error, refusal::notRegular, false };
        return { error, errnoText(error), false };
    }

    if (const auto* refused = refusalOf(fd, ! followLinks))
    {
        const int error = S_ISDIR(statOf(fd).st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return { error, refused, false };
    }
    // A regular file never blocks; the stream works as for any file from here.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    *file = ::fdopen(fd, mode.text);
    if (*file == nullptr)
    {
        const int error = errno;
        ::close(fd);
        return { error, errnoText(error), false };
    }
    return {};
}

SystemAnswer removeFile(const wchar_t* path)
{
    if (::unlink(toString(path).toRawUTF8()) == 0 || errno == ENOENT)
        return {};
    const int error = errno;
    return { error, error == EISDIR ? juce::String(refusal::folder) : errnoText(error), false };
}

juce::String errnoText(int error)
{
    char buffer[256] = {};
    // The GNU strerror_r, which may return a text of its own instead of filling the buffer.
    return juce::String(juce::CharPointer_UTF8(::strerror_r(error, buffer, sizeof(buffer))));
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
