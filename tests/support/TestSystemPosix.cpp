#include "support/TestSystem.h"

#include <alsa/asoundlib.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace testsupport
{
namespace
{
// alsa-lib reports the missing sequencer on every port listing; the tests expect no ports.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

void prepareSystemForTests()
{
    snd_lib_error_set_handler(quietAlsa);
}

juce::String fileThatRefusesWrites()
{
    return juce::File("/dev/full").exists() ? "/dev/full" : "";
}

FileSizeLimit::FileSizeLimit(juce::int64 bytes)
{
    rlimit saved {};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
        return;
    savedLimit = (juce::int64) saved.rlim_cur;
    savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = (rlim_t) bytes;
    isActive = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    if (! isActive)
        std::signal(SIGXFSZ, savedHandler);
}

FileSizeLimit::~FileSizeLimit()
{
    if (! isActive)
        return;
    rlimit restored {};
    ::getrlimit(RLIMIT_FSIZE, &restored);
    restored.rlim_cur = (rlim_t) savedLimit;
    ::setrlimit(RLIMIT_FSIZE, &restored);
    std::signal(SIGXFSZ, savedHandler);
}

HeldByAnotherProcess::HeldByAnotherProcess(const juce::File& file)
{
    // A descriptor of its own: flock belongs to the open file, so this process's other opens
    // find it taken as another process's would.
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        handle = fd;
    else if (fd >= 0)
        ::close(fd);
}

HeldByAnotherProcess::~HeldByAnotherProcess() { release(); }

bool HeldByAnotherProcess::holds() const { return handle >= 0; }

void HeldByAnotherProcess::release()
{
    if (handle >= 0)
        ::close((int) handle);
    handle = -1;
}
}
