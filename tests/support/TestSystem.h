#pragma once
// What a test process sets up on its system before the tests run (TestSystemPosix.cpp,
// TestSystemWindows.cpp).

#include <juce_core/juce_core.h>

namespace testsupport
{
void prepareSystemForTests();

// A file that opens for writing but refuses every byte written to it, as a full disk does (Linux's
// /dev/full; under Wine the same device through the drive Z: that maps the root). Empty when the
// system here has none.
juce::String fileThatRefusesWrites();
}
