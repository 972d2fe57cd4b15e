// Benchmark entry point: Google Benchmark inside a running JUCE environment, since the link's
// timer and its posted messages need the message manager. No display and no application object.
#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <alsa/asoundlib.h>

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }

// alsa-lib reports a missing sequencer on every port listing; the benchmarks use no real port.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    snd_lib_error_set_handler(quietAlsa);

    // Without this JUCE does not install its X error handlers (see the tests' main).
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
