#pragma once
// The modal file chooser, reached through one function so that tests can answer it without a
// person. The tool itself always gets juce::FileChooser, run synchronously.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace platform
{
struct FileChooserRequest
{
    juce::String title;
    juce::File initialLocation;
    juce::String patterns;  // "*.bin;*.rom", or "*.*"
    int flags = 0;          // juce::FileBrowserComponent flags: open or save, warn on overwrite
};

// Shows the chooser modally and returns the chosen file, or a default juce::File when the user
// cancelled. Message thread only; messages posted meanwhile are still delivered.
juce::File chooseFile(const FileChooserRequest& request);

// Tests answer every chooser here instead of opening a window: the handler returns the file to
// choose, or a default juce::File to cancel. Null restores the real chooser.
void setFileChooserHandler(std::function<juce::File(const FileChooserRequest&)> handler);
}
