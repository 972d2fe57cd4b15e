#pragma once
// A look at the X server from outside the tool: which top-level windows a process shows, and the
// close request a window manager sends. Used by the tests and the start-up benchmark. On Windows
// (XWindowsWindows.cpp) the same look at the desktop through the window list of Win32: the
// windows the taskbar would show, and WM_CLOSE.

#include "support/ChildProcess.h"

#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace xwindows
{
class Connection
{
public:
    // The display named by $DISPLAY (or the given name); check isOpen(). Open it before the
    // tool starts, so that the tool sees the window manager's atoms.
    explicit Connection(const char* displayName = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return display != nullptr; }

    // The viewable top-level windows whose _NET_WM_PID is pid, with their titles.
    struct Window
    {
        unsigned long id;
        std::string title;
        int width, height;
    };
    std::vector<Window> viewableWindowsOf(pid_t pid);

    // What a window manager sends when the user closes the window (WM_DELETE_WINDOW).
    bool requestClose(unsigned long window);

    // What a window manager does when the user clicks into a window: gives it the keyboard focus,
    // at the server's present time, so that no earlier focus change of another window on the
    // display outranks it (on Windows: makes it the foreground window).
    bool giveFocus(unsigned long window);

    // What the system sends the application at log-off or shut-down: SIGTERM to the process on
    // Linux, WM_QUERYENDSESSION to its window on Windows.
    bool requestSystemQuit(pid_t pid, unsigned long window);

    // What the display shows of the window now, as the user sees it; invalid when it cannot be
    // read.
    juce::Image capture(unsigned long window);

    // The window's first picture: waits until the window shows more than one colour (its process
    // has drawn it) and returns what it shows then. Invalid when the process ended, the window is
    // no longer viewable, or timeoutMs passed. On X it sleeps until the server reports that the
    // window was drawn into (the DAMAGE extension), so that the wait takes nothing from the
    // process it waits for (a look every few milliseconds took the X server and a core); on
    // Windows it looks every 50 ms.
    juce::Image waitForPicture(unsigned long window, testsupport::ChildProcess& process, int timeoutMs);

private:
    void* display = nullptr;
    void* previousHandler = nullptr;
};

// A picture of more than one colour: something was drawn.
inline bool isDrawn(const juce::Image& picture)
{
    if (! picture.isValid())
        return false;
    const juce::Image::BitmapData pixels(picture, juce::Image::BitmapData::readOnly);
    const auto first = pixels.getPixelColour(0, 0);
    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
            if (pixels.getPixelColour(x, y) != first)
                return true;
    return false;
}

// The process's viewable windows as soon as it shows one, looking every pollInterval; none when
// the process ended first or showed none within timeoutMs.
inline std::vector<Connection::Window> waitForWindows(Connection& x, testsupport::ChildProcess& process,
                                                      int timeoutMs, std::chrono::microseconds pollInterval)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process.isRunning() && std::chrono::steady_clock::now() < deadline)
    {
        auto windows = x.viewableWindowsOf(process.getPid());
        if (! windows.empty())
            return windows;
        std::this_thread::sleep_for(pollInterval);
    }
    return {};
}
}
