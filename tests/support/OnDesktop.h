#pragma once
// How many windows the tool shows on the desktop: JUCE's top-level windows (document windows,
// dialogs, alerts). JUCE's own helper windows are left out: on Windows every document window has
// four drop-shadow windows beside it on the desktop.

#include <juce_gui_basics/juce_gui_basics.h>

namespace testsupport
{
inline int windowsOnDesktop()
{
    auto& desktop = juce::Desktop::getInstance();
    int count = 0;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (dynamic_cast<juce::TopLevelWindow*>(desktop.getComponent(i)) != nullptr)
            ++count;
    return count;
}
}
