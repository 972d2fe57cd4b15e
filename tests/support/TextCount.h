#pragma once
// How often a line or phrase appears in a text (a log, a process's output), counting
// non-overlapping occurrences.

#include <juce_core/juce_core.h>

namespace testsupport
{
inline int countOf(const juce::String& text, const juce::String& part)
{
    int count = 0;
    for (int at = text.indexOf(part); at >= 0; at = text.indexOf(at + part.length(), part))
        ++count;
    return count;
}
}
