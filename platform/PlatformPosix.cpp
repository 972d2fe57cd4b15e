// The platform layer's system calls on Linux and other POSIX systems, with JUCE's audio for
// the tones: the work directory under the XDG state folder, and files opened under the work
// files' rules with the system's own calls (O_NOFOLLOW, O_NONBLOCK, fstat).
#include "platform/FileLockPosix.h"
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

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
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

// The owner of the path, or of the nearest folder above it that exists; -1 when none can be
// looked at.
long ownerOfNearestExisting(std::string path)
{
    for (;;)
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            return (long) info.st_uid;
        const auto slash = path.find_last_of('/');
        if ((errno != ENOENT && errno != ENOTDIR) || slash == std::string::npos || path == "/")
            return -1;
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

juce::String octal(mode_t mode)
{
    char text[8] = {};
    std::snprintf(text, sizeof(text), "%o", (unsigned) (mode & 07777));
    return text;
}

// Why a folder above the work directory would let another account put a folder of its own in the
// work directory's place, or empty: one that others may write to without the sticky bit, or one
// of another user's (root's aside). Every folder above it is looked at, as named and as it is
// after its links (a link itself is changed only through the folder that holds it).
juce::String unsafeFolderAbove(const std::string& directory)
{
    std::vector<std::string> above;
    for (auto slash = directory.find_last_of('/'); slash != std::string::npos && slash > 0;
         slash = directory.find_last_of('/', slash - 1))
        above.push_back(directory.substr(0, slash));
    above.push_back("/");

    // The nearest that exists, as it really is.
    for (const auto& folder : above)
    {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0)
            continue;
        char real[PATH_MAX] = {};
        if (::realpath(folder.c_str(), real) != nullptr && folder != real)
        {
            const std::string resolved(real);
            for (auto slash = resolved.size(); slash != std::string::npos && slash > 0;
                 slash = resolved.find_last_of('/', slash - 1))
                above.push_back(resolved.substr(0, slash));
        }
        break;
    }

    const auto user = ::geteuid();
    for (const auto& folder : above)
    {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || ! S_ISDIR(info.st_mode))
            continue;
        const auto name = juce::String(juce::CharPointer_UTF8(folder.c_str()));
        if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
            return "the folder " + name + " above it may be written to by other users (mode " + octal(info.st_mode)
                   + ", without the sticky bit), who could put a folder of their own in its place";
        if (info.st_uid != user && info.st_uid != 0)
            return "the folder " + name + " above it belongs to another user, who could put a folder of their own "
                   "in its place";
    }
    return {};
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
    // Folders are made only in a place of this user's own: root started with another user's
    // environment (sudo -E) must not leave root's folders in that user's home, where they would
    // break the user's own programs and the user's next run of the tool.
    const auto user = (long) ::geteuid();

    // The XDG base directories: state that outlives a reboot, and that cleaners of caches and
    // temporary files leave alone. A relative $XDG_STATE_HOME is to be ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    {
        const juce::String place = juce::CharPointer_UTF8(state);
        const long owner = ownerOfNearestExisting(state);
        if (owner == user || owner == 0)
            return juce::File(place).getChildFile(workDirectoryName).getFullPathName();
        notice("XDG_STATE_HOME (" + place + ") is not in a folder of this user's own: the work directory is in the "
               "user's home instead.");
    }

    juce::String fromDatabase;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr
                                                        && entry->pw_dir[0] == '/')
        fromDatabase = juce::CharPointer_UTF8(entry->pw_dir);
    juce::String home = fromDatabase;
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr && fromEnvironment[0] == '/')
    {
        const juce::String named = juce::CharPointer_UTF8(fromEnvironment);
        if (ownerOfNearestExisting(fromEnvironment) == user)
            home = named;
        else if (fromDatabase.isNotEmpty() && juce::File(fromDatabase) != juce::File(named))
            notice("HOME (" + named + ") is not this user's own folder: the work directory is in the home the user "
                   "database names, " + fromDatabase + ".");
    }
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
    // Looked at before anything is made: what another account could swap is not used at all.
    if (const auto unsafe = unsafeFolderAbove(path); unsafe.isNotEmpty())
        return unsafe;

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
    if ((info.st_mode & 077) == 0)
        return {};

    const auto mode = octal(info.st_mode);
    const auto notPrivate = "other users have access to it (mode " + mode + "; it must be 700)";
    // One that others may write to may hold anything by now.
    if ((info.st_mode & S_IWOTH) != 0)
        return notPrivate;
    // The user's own folder, made by hand or under a umask that lets others in (002, where each
    // user has a group of their own): made private through a descriptor of that very folder, so
    // that nothing put in its place meanwhile, a link least of all, is changed instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return notPrivate + ", and it cannot be opened to set it so (" + errnoText(errno) + ")";
    struct stat opened {};
    juce::String failure;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino
        || opened.st_uid != ::geteuid())
        failure = notPrivate + ", and it changed while it was set so";
    else if (::fchmod(fd, 0700) != 0)
        failure = notPrivate + ", and it cannot be set so (" + errnoText(errno) + ")";
    ::close(fd);
    if (failure.isNotEmpty())
        return failure;
    notice("The work directory " + directory + " had mode " + mode + ", which let other users in; it was set to 700.");
    return {};
}

SystemAnswer lockWorkDirectory(const juce::String& lockPath, intptr_t& handle)
{
    auto held = std::make_unique<posix::HeldLock>();
    const auto attempt = posix::takeLock(lockPath.toStdString(), *held);
    switch (attempt.outcome)
    {
        case posix::LockAttempt::Outcome::taken:
            handle = (intptr_t) held.release();
            return {};
        case posix::LockAttempt::Outcome::held:
            return { EWOULDBLOCK, lockHeldText, false };
        case posix::LockAttempt::Outcome::heldElsewhere:
        case posix::LockAttempt::Outcome::failed:
            break;
    }
    return { attempt.error != 0 ? attempt.error : EIO, attempt.problem, false };
}

void unlockWorkDirectory(intptr_t handle)
{
    const std::unique_ptr<posix::HeldLock> held(reinterpret_cast<posix::HeldLock*>(handle));
    if (held != nullptr)
        posix::releaseLock(*held);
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

    if (const auto* refused = posix::refusalOf(fd, ! followLinks))
    {
        const int error = S_ISDIR(statOf(fd).st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return { error, posix::refusalText(refused, name), false };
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
