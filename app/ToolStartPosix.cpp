#include "app/ToolStart.h"

#include <juce_events/juce_events.h>

#include <alsa/asoundlib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace juce
{
// JUCE's own copy of the arguments, from which it builds the parameter string.
extern const char* const* juce_argv;
extern int juce_argc;
}

namespace app
{
namespace
{
// alsa-lib reports a machine without a MIDI sequencer on every port scan; the tool shows that
// no device is connected, which says the same.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A termination request from the system (log-off, shut-down, kill, Ctrl-C, the terminal closing)
// is the application's quit request. The session does not wait for an answer, so the tool quits
// during an update too, leaving what the repair needs. The signal only wakes the message thread,
// which does the work.
int quitPipe[2] = { -1, -1 };

extern "C" void onQuitSignal(int)
{
    const int savedErrno = errno;
    const char wake = 1;
    if (::write(quitPipe[1], &wake, 1) < 0)
    {
        // Full pipe: a quit request is already waiting.
    }
    errno = savedErrno;
}

// On the message thread, after the framework has installed its own Ctrl-C handler.
void routeQuitSignals()
{
    if (quitPipe[0] >= 0 || ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [](int fd) {
        char drained[64];
        while (::read(fd, drained, sizeof(drained)) > 0)
        {
        }
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    });

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : { SIGTERM, SIGHUP, SIGINT })
        ::sigaction(signalNumber, &action, nullptr);
}
}

int run(int argc, char* argv[])
{
    // A write into a pipe or socket whose reader went away must fail as a write (EPIPE), not end
    // the tool in the middle of an update.
    std::signal(SIGPIPE, SIG_IGN);
    snd_lib_error_set_handler(quietAlsa);

    // The string a second launch sends is the very one the framework would give initialise.
    juce::juce_argc = argc;
    juce::juce_argv = argv;
    const juce::String parameters = juce::JUCEApplicationBase::getCommandLineParameters();

    return handOverOrRun(
        parameters, [argc, argv] { return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv)); },
        routeQuitSignals);
}
}
