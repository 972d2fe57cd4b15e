#pragma once
// alsa-lib prints an error for every listing on a machine without sound cards or without the
// sequencer; the tool treats that as "no ports", so the text only clutters the terminal.

#if defined(__linux__)
#include <alsa/asoundlib.h>

#include <mutex>
#endif

namespace midiports
{
#if defined(__linux__)
inline void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
#endif

inline void silenceAlsaErrors()
{
#if defined(__linux__)
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(ignoreAlsaError); });
#endif
}
}
