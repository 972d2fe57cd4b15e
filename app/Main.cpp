// The tool's entry point.
#include "app/ToolStart.h"

#include <alsa/asoundlib.h>

namespace
{
// alsa-lib reports a machine without a MIDI sequencer on every port scan; the tool shows that
// no device is connected, which says the same.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

int main(int argc, char* argv[])
{
    snd_lib_error_set_handler(quietAlsa);
    return app::run(argc, argv);
}
