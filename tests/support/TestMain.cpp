// Test entry point: GoogleTest inside a running JUCE environment (message manager, timers),
// without a display and without an application object.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <alsa/asoundlib.h>

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }

// alsa-lib reports the missing sequencer on every port listing; the tests expect no ports.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    snd_lib_error_set_handler(quietAlsa);

    // Without this JUCE does not install its X error handlers, and Xlib would end the process
    // on a harmless error under Xvfb.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;

    return RUN_ALL_TESTS();
}
