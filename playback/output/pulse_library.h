// SPDX-License-Identifier: MIT
#pragma once

// The PulseAudio client library, opened at run time for the same reason as
// FluidSynth (see fluid_library.h): linked, it and what it needs would load
// at every start. FluidSynth needs it too, so opening it after FluidSynth
// costs nothing more.

#include "playback/run_time_library.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace quaverly::pulse {

#define QUAVERLY_PULSE_FUNCTIONS(X) \
    X(pa_threaded_mainloop_new)\
    X(pa_threaded_mainloop_free)\
    X(pa_threaded_mainloop_start)\
    X(pa_threaded_mainloop_stop)\
    X(pa_threaded_mainloop_lock)\
    X(pa_threaded_mainloop_unlock)\
    X(pa_threaded_mainloop_get_api)\
    X(pa_threaded_mainloop_set_name)\
    X(pa_proplist_new)\
    X(pa_proplist_free)\
    X(pa_proplist_sets)\
    X(pa_context_new_with_proplist)\
    X(pa_context_unref)\
    X(pa_context_connect)\
    X(pa_context_disconnect)\
    X(pa_context_set_state_callback)\
    X(pa_context_get_state)\
    X(pa_context_errno)\
    X(pa_strerror)\
    X(pa_operation_unref)\
    X(pa_stream_new_with_proplist)\
    X(pa_stream_unref)\
    X(pa_stream_connect_playback)\
    X(pa_stream_disconnect)\
    X(pa_stream_set_state_callback)\
    X(pa_stream_set_write_callback)\
    X(pa_stream_get_state)\
    X(pa_stream_set_event_callback)\
    X(pa_stream_cork)\
    X(pa_stream_begin_write)\
    X(pa_stream_cancel_write)\
    X(pa_stream_write)\
    X(pa_stream_get_index)\
    X(pa_context_set_subscribe_callback)\
    X(pa_context_subscribe)\
    X(pa_context_get_sink_input_info)\
    X(pa_context_set_sink_input_volume)\
    X(pa_cvolume_set)\
    X(pa_cvolume_avg)

struct Api {
    QUAVERLY_PULSE_FUNCTIONS(QUAVERLY_RUN_TIME_POINTER)
};

// Opens the library once; null when it is missing or incomplete.
const Api* open();

// The functions, once open() has succeeded.
const Api& api();

struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* p) const { api().pa_threaded_mainloop_free(p); }
};
struct ProplistDeleter {
    void operator()(pa_proplist* p) const { api().pa_proplist_free(p); }
};
struct ContextDeleter {
    void operator()(pa_context* p) const { api().pa_context_unref(p); }
};
struct StreamDeleter {
    void operator()(pa_stream* p) const { api().pa_stream_unref(p); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;

} // namespace quaverly::pulse
