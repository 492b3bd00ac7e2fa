// SPDX-License-Identifier: MIT
#pragma once

// FluidSynth, opened at run time rather than linked: linked, it brings some
// forty libraries (PulseAudio, JACK, SDL2, GLib, libsndfile...) that the
// loader would map and relocate at every start, before the window can show.
// Opened by the device's worker, they load while the window is already up.
// It stays loaded until the process ends.

#include "playback/run_time_library.h"

#include <fluidsynth.h>

#include <memory>
#include <string>

namespace quaverly::fluid {

#define QUAVERLY_FLUID_FUNCTIONS(X) \
    X(new_fluid_settings)\
    X(delete_fluid_settings)\
    X(fluid_settings_setint)\
    X(fluid_settings_setstr)\
    X(fluid_settings_getnum)\
    X(fluid_settings_setnum)\
    X(fluid_settings_copystr)\
    X(new_fluid_synth)\
    X(delete_fluid_synth)\
    X(fluid_synth_sfload)\
    X(fluid_synth_unset_program)\
    X(fluid_synth_program_reset)\
    X(new_fluid_defsfloader)\
    X(fluid_sfloader_set_callbacks)\
    X(fluid_synth_add_sfloader)\
    X(fluid_synth_get_internal_bufsize)\
    X(fluid_synth_system_reset)\
    X(fluid_synth_pin_preset)\
    X(fluid_synth_unpin_preset)\
    X(fluid_synth_all_sounds_off)\
    X(fluid_synth_get_active_voice_count)\
    X(fluid_synth_cc)\
    X(fluid_synth_noteon)\
    X(fluid_synth_noteoff)\
    X(fluid_synth_key_pressure)\
    X(fluid_synth_channel_pressure)\
    X(fluid_synth_program_change)\
    X(fluid_synth_get_channel_preset)\
    X(fluid_preset_get_banknum)\
    X(fluid_preset_get_num)\
    X(fluid_synth_pitch_bend)\
    X(fluid_synth_sysex)\
    X(fluid_synth_write_float)\
    X(new_fluid_audio_driver2)\
    X(delete_fluid_audio_driver)\
    X(fluid_set_log_function)

struct Api {
    QUAVERLY_FLUID_FUNCTIONS(QUAVERLY_RUN_TIME_POINTER)
};

// Opens the library once, quiets its log and that of the sound libraries
// under it (probing outputs that are not there fails noisily by design),
// and returns its functions; null when it is missing or incomplete, and
// then `why` says what went wrong.
const Api* open(const char** why);

// The functions, once open() has succeeded.
const Api& api();

// The last error FluidSynth reported (it prints none), cleared as it is
// taken; empty when it reported none since.
std::string takeLastError();

struct SettingsDeleter {
    void operator()(fluid_settings_t* p) const { api().delete_fluid_settings(p); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* p) const { api().delete_fluid_synth(p); }
};
struct DriverDeleter {
    void operator()(fluid_audio_driver_t* p) const { api().delete_fluid_audio_driver(p); }
};
using SettingsPtr = std::unique_ptr<fluid_settings_t, SettingsDeleter>;
using SynthPtr = std::unique_ptr<fluid_synth_t, SynthDeleter>;
using DriverPtr = std::unique_ptr<fluid_audio_driver_t, DriverDeleter>;

} // namespace quaverly::fluid
