#include "app/ToolStart.h"

#include <juce_events/juce_events.h>

namespace app
{
int run(int, char*[])
{
    // A windowed program's framework reads the command line itself (GetCommandLineW): everything
    // after the program's path, leading blanks skipped, quotes kept. The string a second launch
    // hands over is that same one. The system's quit request needs nothing here: the framework
    // gives WM_QUERYENDSESSION (log-off, shut-down) and WM_QUIT to systemRequestedQuit, and
    // answers WM_QUERYENDSESSION with whether the tool quits (it does not during an update).
    const juce::String parameters = juce::JUCEApplicationBase::getCommandLineParameters();
    return handOverOrRun(parameters, [] { return juce::JUCEApplicationBase::main(); });
}
}
