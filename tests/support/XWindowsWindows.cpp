/*
 * Implements Connection over Win32. It needs no connection: windows are found by enumerating
 * top-level windows and keeping the visible ones of the process that are not tool windows. capture
 * copies the screen's pixels inside the window's rectangle, frame included, so whatever covers the
 * window is copied too. waitForPicture repeats the capture every 50 ms until the picture shows
 * more than one colour. Close, focus and system-quit requests go to the window as messages or as a
 * foreground request.
 */
#include "support/XWindows.h"

#include <thread>

#include <windows.h>

namespace xwindows
{
namespace
{
// Carries the process id and the output list through EnumWindows's single LPARAM.
struct Search
{
    DWORD pid;
    std::vector<Connection::Window>* found;
};

// Always returns TRUE, so enumeration goes on through every top-level window.
BOOL CALLBACK visit(HWND window, LPARAM context)
{
    auto& search = *reinterpret_cast<Search*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    // JUCE's drop shadows and other helper windows are tool windows, which no taskbar shows.
    if (owner != search.pid || ! ::IsWindowVisible(window)
        || (::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0)
        return TRUE;

    Connection::Window found { (unsigned long) (uintptr_t) window, {}, 0, 0 };
    // A title longer than 511 characters is cut off.
    wchar_t title[512] = {};
    ::GetWindowTextW(window, title, (int) std::size(title));
    found.title = juce::String(title).toStdString();
    RECT bounds {};
    // The size comes from the outer window rectangle, frame included, and stays 0 by 0 when the
    // rectangle cannot be read.
    if (::GetWindowRect(window, &bounds))
    {
        found.width = bounds.right - bounds.left;
        found.height = bounds.bottom - bounds.top;
    }
    search.found->push_back(found);
    return TRUE;
}
}

// The desktop handle only makes isOpen true.
Connection::Connection(const char*)
{
    // The desktop needs no connection; a non-null value says it is there.
    display = ::GetDesktopWindow();
}

Connection::~Connection() = default;

std::vector<Connection::Window> Connection::viewableWindowsOf(pid_t pid)
{
    std::vector<Window> result;
    Search search { (DWORD) pid, &result };
    ::EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    return result;
}

bool Connection::requestClose(unsigned long window)
{
    // The message is queued and the call returns without waiting for the window to handle it.
    return ::PostMessageW((HWND) (uintptr_t) window, WM_CLOSE, 0, 0) != 0;
}

bool Connection::giveFocus(unsigned long window)
{
    // The system may refuse to change the foreground window; the result is false then.
    return ::SetForegroundWindow((HWND) (uintptr_t) window) != 0;
}

bool Connection::requestSystemQuit(pid_t, unsigned long window)
{
    // As at log-off: the application is asked whether the session may end.
    DWORD_PTR answer = 0;
    // Waits up to 10 seconds for the window to handle the message; the result says only whether it
    // was handled in time, and the answer itself is not looked at.
    return ::SendMessageTimeoutW((HWND) (uintptr_t) window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                 10000, &answer)
           != 0;
}

juce::Image Connection::capture(unsigned long window)
{
    RECT bounds {};
    if (! ::GetWindowRect((HWND) (uintptr_t) window, &bounds))
        return {};
    // The rectangle is in screen coordinates, so its size includes the frame.
    const int width = bounds.right - bounds.left, height = bounds.bottom - bounds.top;
    if (width <= 0 || height <= 0)
        return {};

    // The screen's own pixels where the window lies: what the user sees of it.
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top row first
    info.bmiHeader.biPlanes = 1;
    // With 32 bits and BI_RGB, each pixel reads as a 32-bit value 0x00RRGGBB; OR-ing in 0xFF000000
    // below makes it opaque.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC screen = ::GetDC(nullptr);
    const HDC memory = ::CreateCompatibleDC(screen);
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    juce::Image image;
    if (bitmap != nullptr)
    {
        const HGDIOBJ previous = ::SelectObject(memory, bitmap);
        // Copies from the screen at the window's position.
        if (::BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY))
        {
            image = juce::Image(juce::Image::RGB, width, height, false);
            const juce::Image::BitmapData out(image, juce::Image::BitmapData::writeOnly);
            const auto* row = static_cast<const uint32_t*>(bits);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    out.setPixelColour(x, y, juce::Colour((juce::uint32) (row[y * width + x] | 0xFF000000u)));
        }
        ::SelectObject(memory, previous);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    // The image stays invalid when the bitmap could not be made or the copy failed.
    return image;
}

juce::Image Connection::waitForPicture(unsigned long window, testsupport::ChildProcess& process, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        // A drawn picture is returned even if the deadline has just passed; otherwise an invalid
        // capture, an ended process or the deadline ends the wait with an invalid image.
        const auto shown = capture(window);
        if (isDrawn(shown))
            return shown;
        if (! shown.isValid() || ! process.isRunning() || juce::Time::getMillisecondCounter() >= deadline)
            return {};
        ::Sleep(50);
    }
}
}
