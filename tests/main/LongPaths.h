#pragma once
// Paths of an exact length, for the limits the tool puts on the paths it keeps.

#include "support/TempDirectory.h"

#include <juce_core/juce_core.h>

namespace tooltest
{
// A directory under `base` whose full path has exactly `length` characters, made through as
// many folders as it takes (a single name may not exceed 255 characters).
inline juce::File directoryOfLength(const juce::File& base, int length)
{
    juce::File directory = base;
    for (int missing = length - base.getFullPathName().length(); missing > 1;
         missing = length - directory.getFullPathName().length())
    {
        // A folder adds a separator and its name: never leave a single character to add.
        int name = juce::jmin(100, missing - 1);
        if (missing - 1 - name == 1)
            --name;
        directory = directory.getChildFile(juce::String::repeatedString("d", name));
    }
    directory.createDirectory();
    // Fit to be the tool's work directory, which must be the user's alone.
    for (auto made = directory; made != base && made.isAChildOf(base); made = made.getParentDirectory())
        testsupport::makePrivate(made);
    return directory;
}

// The file `name` in a directory under `base`, its full path exactly `length` characters long.
// The directories are made, the file is not.
inline juce::File fileWithPathLength(const juce::File& base, int length, const juce::String& name)
{
    return directoryOfLength(base, length - 1 - name.length()).getChildFile(name);
}
}
