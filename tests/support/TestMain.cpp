// Test entry point: GoogleTest inside a running JUCE environment (message manager, timers),
// without a display and without an application object.
#include "support/TestSystem.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::prepareSystemForTests();

    // Without this JUCE does not install its X error handlers, and Xlib would end the process
    // on a harmless error under Xvfb.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;

    return RUN_ALL_TESTS();
}
