/*
 * Implements Connection over Xlib and the DAMAGE extension. The constructor opens the display,
 * swaps in a process-wide error handler that swallows errors, and interns the close-protocol
 * atoms; the destructor closes the display and puts the old handler back. Window lookup scans the
 * root's direct children for a matching _NET_WM_PID and a viewable map state, while capture copies
 * a window's pixels with XGetImage. waitForPicture combines capture with DAMAGE notifications so
 * that it sleeps until the server reports drawing. Each method that uses the display returns empty
 * or false when it did not open.
 */
#include "support/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <csignal>
#include <thread>

namespace xwindows
{
namespace
{
// The header stores the connection as void*; each method casts it back to Xlib's type here.
Display* asDisplay(void* display) { return static_cast<Display*>(display); }

// Ignores errors of windows that vanish while they are looked at.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// True only when _NET_WM_PID exists as exactly one 32-bit CARDINAL; then pid receives it. With
// format 32, Xlib returns each item as a C long, so the value is read through unsigned long rather
// than a 32-bit type.
bool windowPid(Display* display, ::Window window, Atom pidAtom, pid_t& pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for offset 0 and length 1 (in 32-bit units) without deleting the property; a property
    // of another type still sets data, which is why it is freed below whether or not found is
    // true.
    const bool found = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                          &count, &after, &data) == Success
                       && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1;
    if (found)
        pid = (pid_t) *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr)
        XFree(data);
    return found;
}
}

Connection::Connection(const char* displayName)
{
    display = XOpenDisplay(displayName);
    if (display == nullptr)
        return;
    // XSetErrorHandler is process-wide, so the previous handler is kept for the destructor to
    // restore.
    previousHandler = reinterpret_cast<void*>(XSetErrorHandler(ignoreErrors));
    // A window manager defines these; JUCE only looks them up, so on a bare virtual display a
    // tool started after this understands the close request.
    XInternAtom(asDisplay(display), "WM_PROTOCOLS", False);
    XInternAtom(asDisplay(display), "WM_DELETE_WINDOW", False);
    // Waits until the server has handled the interning, so a tool started after the constructor
    // returns already finds both atoms.
    XSync(asDisplay(display), False);
}

Connection::~Connection()
{
    if (display == nullptr)
        return;
    // The display is closed before the old handler comes back, so any error from closing still
    // reaches ignoreErrors.
    XCloseDisplay(asDisplay(display));
    // The handler is the process's, shared with JUCE's own connection in a test binary.
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previousHandler));
}

// Only direct children of the root are examined, so a window nested inside another window is not
// found. The result follows the order XQueryTree returns, bottom of the stacking order first.
std::vector<Connection::Window> Connection::viewableWindowsOf(pid_t pid)
{
    std::vector<Window> result;
    auto* d = asDisplay(display);
    if (d == nullptr)
        return result;

    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree returns zero on failure; the result is then empty and children need not be freed.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0)
        return result;

    for (unsigned int i = 0; i < count; ++i)
    {
        pid_t owner = 0;
        XWindowAttributes attributes {};
        // A window that disappears in the middle of this loop makes these calls fail; ignoreErrors
        // keeps Xlib from ending the process, and the window is skipped.
        if (! windowPid(d, children[i], pidAtom, owner) || owner != pid
            || XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;

        Window window { children[i], {}, attributes.width, attributes.height };
        // JUCE writes the title as UTF8_STRING, which XFetchName does not read.
        XTextProperty name {};
        // XGetWMName reads WM_NAME whatever its type; the bytes are copied unchanged, with nitems
        // as their length.
        if (XGetWMName(d, children[i], &name) != 0 && name.value != nullptr)
        {
            window.title.assign(reinterpret_cast<const char*>(name.value), name.nitems);
            XFree(name.value);
        }
        result.push_back(window);
    }
    if (children != nullptr)
        XFree(children);
    return result;
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW in the first long straight to the window with an empty
// event mask, so only the window's own client receives it. A true result means only that the
// request was sent, not that the tool acted on it.
bool Connection::requestClose(unsigned long window)
{
    auto* d = asDisplay(display);
    if (d == nullptr)
        return false;

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom(d, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
    // XFlush sends the event without waiting for the server to answer.
    XFlush(d);
    return sent;
}

bool Connection::giveFocus(unsigned long window)
{
    auto* d = asDisplay(display);
    if (d == nullptr)
        return false;
    // When this returns, the server has handled the request; an error, such as one for a vanished
    // window, goes to ignoreErrors, so the result is true whenever the display is open.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    return true;
}

// The window is not needed on Linux; only the process receives the signal.
bool Connection::requestSystemQuit(pid_t pid, unsigned long)
{
    return ::kill(pid, SIGTERM) == 0;
}

juce::Image Connection::capture(unsigned long window)
{
    auto* d = asDisplay(display);
    XWindowAttributes attributes {};
    // XGetImage needs a viewable window, so an unmapped window returns an invalid image before any
    // pixels are read.
    if (d == nullptr || XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return {};
    XImage* pixels = XGetImage(d, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes,
                               ZPixmap);
    if (pixels == nullptr)
        return {};
    juce::Image image(juce::Image::RGB, attributes.width, attributes.height, false);
    const juce::Image::BitmapData out(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            out.setPixelColour(x, y, juce::Colour((juce::uint32) (XGetPixel(pixels, x, y) | 0xFF000000u)));
    XDestroyImage(pixels);
    return image;
}

juce::Image Connection::waitForPicture(unsigned long window, testsupport::ChildProcess& process, int timeoutMs)
{
    auto* d = asDisplay(display);
    if (d == nullptr)
        return {};
    // The deadline uses the millisecond counter, and remainingMs clamps at 0 once it has passed,
    // so it never goes negative.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    const auto remainingMs = [deadline] {
        const auto now = juce::Time::getMillisecondCounter();
        return now < deadline ? (int) (deadline - now) : 0;
    };

    // Reported from before the first look on, so that no drawing between the two is missed.
    int damageEvent = 0, damageError = 0;
    const bool reported = XDamageQueryExtension(d, &damageEvent, &damageError) != 0;
    // XDamageReportNonEmpty sends one event when the window's damage region goes from empty to
    // non-empty; later drawing is reported again only after the region is subtracted below.
    // Without the extension, damage stays 0 and the loop falls back to looking every 50 ms.
    const Damage damage = reported ? XDamageCreate(d, window, XDamageReportNonEmpty) : 0;
    XSync(d, False);

    juce::Image shown;
    for (;;)
    {
        shown = capture(window);
        // Stops on an invalid capture (the window is gone or hidden), a drawn picture, an ended
        // process or a spent deadline; the checks after the loop then decide the result.
        if (! shown.isValid() || isDrawn(shown) || ! process.isRunning() || remainingMs() == 0)
            break;
        if (! reported)
        {
            juce::Thread::sleep(50);
            continue;
        }
        // Sleeps until the server says the window was drawn into, waking now and then to see
        // whether the process still runs.
        bool drawnInto = false;
        // Events other than this window's damage notification are read and dropped.
        while (! drawnInto && process.isRunning() && remainingMs() > 0)
        {
            while (! drawnInto && XPending(d) > 0)
            {
                XEvent event {};
                XNextEvent(d, &event);
                drawnInto = event.type == damageEvent + XDamageNotify
                            && reinterpret_cast<XDamageNotifyEvent*>(&event)->damage == damage;
            }
            if (! drawnInto)
            {
                // Waits at most 500 ms on the connection's socket, so a process that has ended is
                // noticed within about half a second even if nothing is drawn.
                pollfd connection { ConnectionNumber(d), POLLIN, 0 };
                ::poll(&connection, 1, juce::jmin(500, remainingMs()));
            }
        }
        // The next drawing is reported again.
        XDamageSubtract(d, damage, None, None);
        XSync(d, False);
    }
    if (reported)
        XDamageDestroy(d, damage);
    XSync(d, False);
    // A capture that is valid but still one colour when time runs out gives an invalid image, the
    // same as a failure.
    return isDrawn(shown) ? shown : juce::Image();
}
}
