#include "AppTestSupport.h"

namespace apptest
{
// The tool's SIGTERM, SIGHUP and SIGINT handler wakes the message thread, which makes this call.
std::optional<bool> requestSessionEnd(RunningApplication& running)
{
    running.application().systemRequestedQuit();
    return std::nullopt;
}
}
