#include "AppTestSupport.h"

#include <windows.h>

namespace apptest
{
// As at log-off: sent to the window on its own (the message) thread, the framework's window
// procedure hands it to systemRequestedQuit and answers whether the tool is quitting.
std::optional<bool> requestSessionEnd(RunningApplication& running)
{
    auto* peer = running.window().getPeer();
    if (peer == nullptr)
        return std::nullopt;
    return ::SendMessageW(static_cast<HWND>(peer->getNativeHandle()), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != 0;
}
}
