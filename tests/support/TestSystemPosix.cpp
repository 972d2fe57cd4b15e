#include "support/TestSystem.h"

#include <alsa/asoundlib.h>

namespace testsupport
{
namespace
{
// alsa-lib reports the missing sequencer on every port listing; the tests expect no ports.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

void prepareSystemForTests()
{
    snd_lib_error_set_handler(quietAlsa);
}

juce::String fileThatRefusesWrites()
{
    return juce::File("/dev/full").exists() ? "/dev/full" : "";
}
}
