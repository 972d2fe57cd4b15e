#pragma once
// Files that cannot be deleted for as long as the returned token lives, as a file that another
// program or the system keeps. Null where the system or the file system here cannot do that
// (the caller skips its test).

#include <juce_core/juce_core.h>

#include <memory>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace testsupport
{
// Append-only: neither deleted nor cut, only added to (Linux).
inline std::shared_ptr<void> makeAppendOnly(const juce::File& file)
{
#if defined(__linux__)
    const auto path = file.getFullPathName().toStdString();
    auto setAppendOnly = [path](bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return done;
    };
    if (! setAppendOnly(true))
        return nullptr;
    return std::shared_ptr<void>(new int(0), [setAppendOnly](void* token) {
        setAppendOnly(false);
        delete static_cast<int*>(token);
    });
#else
    juce::ignoreUnused(file);
    return nullptr;
#endif
}

// Kept from being deleted by whatever this system offers: append-only on Linux, a handle open
// without leave to delete on Windows (JUCE opens a file for writing so; for reading it shares
// deletion).
inline std::shared_ptr<void> keepFromDeletion(const juce::File& file)
{
#if defined(_WIN32)
    auto stream = std::make_shared<juce::FileOutputStream>(file);
    return stream->openedOk() ? stream : nullptr;
#else
    return makeAppendOnly(file);
#endif
}
}
