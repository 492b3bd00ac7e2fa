// SPDX-License-Identifier: MIT
#include "playback/output/pulse_output.h"

#include "playback/output/pulse_library.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly {
namespace {

constexpr const char* kApplicationId = "io.github.quaverly.Quaverly";
// 16-bit samples: what sinks run at unless told otherwise, so the server
// converts nothing, and half the bytes of floats to carry.
constexpr std::size_t kFrameBytes = 2 * sizeof(std::int16_t);

// Rounds to 16 bits with triangular dither, as FluidSynth's own 16-bit
// output does, so that fading tails do not turn to steps; clamps at full
// scale.
class Dither16 {
public:
    std::int16_t operator()(float sample)
    {
        const float noise = (next() - next()) * (1.0f / 4294967296.0f);
        const float scaled = sample * 32767.0f + noise;
        const float clamped = std::clamp(scaled, -32768.0f, 32767.0f);
        return static_cast<std::int16_t>(std::lrint(clamped));
    }

private:
    float next()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_);
    }
    std::uint32_t state_ = 22222u;
};

} // namespace

struct PulseOutput::Connection {
    // Connecting: the server has not taken the connection yet. Answered:
    // it has, and the stream is being started. Started: the stream takes
    // sound when the sink wants it.
    enum class Phase { Connecting, Answered, Started, Failed };

    PulseOutput::Render render = nullptr;
    void* renderContext = nullptr;
    int rate = 0;
    std::string title;
    pulse::MainloopPtr mainloop;
    pulse::ContextPtr context;
    pulse::StreamPtr stream;
    // One request's worth of each channel, before it is interleaved.
    std::vector<float> left, right;
    Dither16 dither;
    std::atomic<bool> failed{false};
    std::atomic<bool> started{false};
    // Told of the stream's volume, on the mainloop's thread.
    PulseOutput::VolumeChanged volumeChanged = nullptr;
    void* volumeContext = nullptr;

    // Where connecting has got to, for the thread waiting on open(), and
    // why it failed, under phaseLock.
    mutable std::mutex phaseLock;
    std::condition_variable phaseChanged;
    Phase phase = Phase::Connecting;
    std::string why;

    void setPhase(Phase now, const char* reason = nullptr)
    {
        {
            std::lock_guard lock(phaseLock);
            if (phase == Phase::Failed)
                return;
            phase = now;
            if (now == Phase::Failed)
                why = reason ? reason : serverError();
        }
        if (now == Phase::Failed)
            failed.store(true, std::memory_order_release);
        if (now == Phase::Started)
            started.store(true, std::memory_order_release);
        phaseChanged.notify_all();
    }

    Phase currentPhase() const
    {
        std::lock_guard lock(phaseLock);
        return phase;
    }

    // The context's last error, in the library's words.
    std::string serverError() const
    {
        const auto& pa = pulse::api();
        const int error = context ? pa.pa_context_errno(context.get()) : 0;
        return error != 0 ? pa.pa_strerror(error) : "the sound server ended the connection";
    }

    std::string failure() const
    {
        std::lock_guard lock(phaseLock);
        return phase == Phase::Failed ? why : std::string();
    }

    // Waits until the phase is past `from`, or the deadline; returns the
    // phase then.
    Phase waitPast(Phase from, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(phaseLock);
        phaseChanged.wait_until(lock, deadline, [&] { return phase != from; });
        return phase;
    }

    static void onContextState(pa_context* context, void* data)
    {
        auto* self = static_cast<Connection*>(data);
        switch (pulse::api().pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->setPhase(Phase::Answered);
            self->startStream();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->setPhase(Phase::Failed);
            break;
        default:
            break;
        }
    }

    // Once the server has answered, on the mainloop's thread.
    void startStream()
    {
        const auto& pa = pulse::api();
        const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(rate), 2};
        pa_buffer_attr buffer{};
        buffer.maxlength = static_cast<std::uint32_t>(-1);
        buffer.tlength = static_cast<std::uint32_t>(kBufferFrames * kFrameBytes);
        buffer.prebuf = static_cast<std::uint32_t>(-1);
        buffer.minreq = static_cast<std::uint32_t>(-1);
        buffer.fragsize = static_cast<std::uint32_t>(-1);
        const pulse::ProplistPtr properties(pa.pa_proplist_new());
        if (!properties) {
            setPhase(Phase::Failed, "out of memory");
            return;
        }
        // What the mixer shows for the stream: the piece that plays.
        pa.pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, title.empty() ? "Music" : title.c_str());
        pa.pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, "music");
        stream.reset(pa.pa_stream_new_with_proplist(context.get(), nullptr, &format, nullptr, properties.get()));
        if (!stream) {
            setPhase(Phase::Failed);
            return;
        }
        pa.pa_stream_set_state_callback(stream.get(), &Connection::onStreamState, this);
        pa.pa_stream_set_write_callback(stream.get(), &Connection::onWrite, this);
        pa.pa_stream_set_event_callback(stream.get(), &Connection::onEvent, this);
        const auto flags = PA_STREAM_ADJUST_LATENCY;
        if (pa.pa_stream_connect_playback(stream.get(), nullptr, &buffer, flags, nullptr, nullptr) < 0)
            setPhase(Phase::Failed);
    }

    static void onStreamState(pa_stream* stream, void* data)
    {
        auto* self = static_cast<Connection*>(data);
        switch (pulse::api().pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            self->setPhase(Phase::Started);
            if (self->volumeChanged)
                self->watchVolumeLocked();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            self->setPhase(Phase::Failed);
            break;
        default:
            break;
        }
    }

    // The server asks a stream to pause while something more urgent plays
    // (a call, with role-based corking), and to go on afterwards. Moving to
    // another sink and a sink's suspension need nothing of ours: the
    // server carries the stream over, and asks for more when it can.
    static void onEvent(pa_stream* stream, const char* name, pa_proplist* /*properties*/, void* /*data*/)
    {
        const auto& pa = pulse::api();
        const std::string_view event = name ? name : "";
        const bool cork = event == PA_STREAM_EVENT_REQUEST_CORK;
        if (!cork && event != PA_STREAM_EVENT_REQUEST_UNCORK)
            return;
        if (pa_operation* operation = pa.pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr))
            pa.pa_operation_unref(operation);
    }

    // The server wants `bytes` more: rendered straight into its buffers.
    static void onWrite(pa_stream* stream, std::size_t bytes, void* data)
    {
        auto* self = static_cast<Connection*>(data);
        const auto& pa = pulse::api();
        while (bytes >= kFrameBytes) {
            void* buffer = nullptr;
            std::size_t size = bytes;
            if (pa.pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) {
                self->setPhase(Phase::Failed, "the sound server gave no buffer to write to");
                return;
            }
            const std::size_t frames = std::min({size, bytes, self->left.size() * kFrameBytes}) / kFrameBytes;
            if (frames == 0) {
                pa.pa_stream_cancel_write(stream);
                return;
            }
            const int count = static_cast<int>(frames);
            self->render(self->renderContext, self->left.data(), self->right.data(), count);
            auto* out = static_cast<std::int16_t*>(buffer);
            for (std::size_t i = 0; i < frames; ++i) {
                out[2 * i] = self->dither(self->left[i]);
                out[2 * i + 1] = self->dither(self->right[i]);
            }
            if (pa.pa_stream_write(stream, buffer, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                self->setPhase(Phase::Failed, "the sound server took no more sound");
                return;
            }
            bytes -= frames * kFrameBytes;
        }
    }

    // The server's word on our stream's properties, volume among them.
    static void onSinkInput(pa_context* /*context*/, const pa_sink_input_info* info, int eol, void* data)
    {
        auto* self = static_cast<Connection*>(data);
        if (eol != 0 || !info || !self->volumeChanged)
            return;
        const double volume = double(pulse::api().pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
        self->volumeChanged(self->volumeContext, volume);
    }

    void askVolume()
    {
        const auto& pa = pulse::api();
        if (pa_operation* operation = pa.pa_context_get_sink_input_info(
                context.get(), pa.pa_stream_get_index(stream.get()), &Connection::onSinkInput, this))
            pa.pa_operation_unref(operation);
    }

    // With the mainloop's lock held, once the stream has started.
    void watchVolumeLocked()
    {
        const auto& pa = pulse::api();
        pa.pa_context_set_subscribe_callback(context.get(), &Connection::onServerChange, this);
        if (pa_operation* operation =
                pa.pa_context_subscribe(context.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa.pa_operation_unref(operation);
        askVolume();
    }

    // Something changed in the server: asked again only when it is our stream.
    static void onServerChange(pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t index, void* data)
    {
        auto* self = static_cast<Connection*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_CHANGE && self->stream &&
            index == pulse::api().pa_stream_get_index(self->stream.get()))
            self->askVolume();
    }

    // Stops the thread and lets go of the server; what is queued is dropped.
    ~Connection()
    {
        if (!mainloop)
            return;
        const auto& pa = pulse::api();
        pa.pa_threaded_mainloop_lock(mainloop.get());
        if (stream) {
            pa.pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
            pa.pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
            pa.pa_stream_set_event_callback(stream.get(), nullptr, nullptr);
            pa.pa_stream_disconnect(stream.get());
            stream.reset();
        }
        if (context) {
            pa.pa_context_set_state_callback(context.get(), nullptr, nullptr);
            pa.pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
            pa.pa_context_disconnect(context.get());
            context.reset();
        }
        pa.pa_threaded_mainloop_unlock(mainloop.get());
        pa.pa_threaded_mainloop_stop(mainloop.get());
    }
};

PulseOutput::PulseOutput(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

PulseOutput::~PulseOutput() = default;

bool PulseOutput::failed() const
{
    return connection_->failed.load(std::memory_order_acquire);
}

std::string PulseOutput::failure() const
{
    return connection_->failure();
}

bool PulseOutput::started() const
{
    return connection_->started.load(std::memory_order_acquire);
}

bool PulseOutput::answered() const
{
    const auto phase = connection_->currentPhase();
    return phase == Connection::Phase::Answered || phase == Connection::Phase::Started;
}

void PulseOutput::watchVolume(VolumeChanged changed, void* context)
{
    const auto& pa = pulse::api();
    Connection& c = *connection_;
    pa.pa_threaded_mainloop_lock(c.mainloop.get());
    c.volumeChanged = changed;
    c.volumeContext = context;
    if (started())
        c.watchVolumeLocked();
    pa.pa_threaded_mainloop_unlock(c.mainloop.get());
}

void PulseOutput::setVolume(double volume)
{
    if (!started())
        return;
    const auto& pa = pulse::api();
    Connection& c = *connection_;
    const double norm = std::clamp(volume, 0.0, 1.5) * PA_VOLUME_NORM;
    pa_cvolume both{};
    pa.pa_cvolume_set(&both, 2, static_cast<pa_volume_t>(std::lround(norm)));
    pa.pa_threaded_mainloop_lock(c.mainloop.get());
    if (pa_operation* operation = pa.pa_context_set_sink_input_volume(
            c.context.get(), pa.pa_stream_get_index(c.stream.get()), &both, nullptr, nullptr))
        pa.pa_operation_unref(operation);
    pa.pa_threaded_mainloop_unlock(c.mainloop.get());
}

PulseOutput::Opened PulseOutput::open(int rate, Render render, void* renderContext, std::chrono::milliseconds settle,
                                      const std::string& title)
{
    const auto deadline = std::chrono::steady_clock::now() + settle;
    Opened result;
    const auto none = [&](std::string why, bool noServer) {
        result.why = std::move(why);
        result.noServer = noServer;
        return std::move(result);
    };
    if (!pulse::open())
        return none("the PulseAudio client library (libpulse0) is not installed", true);
    if (rate <= 0)
        return none("no sample rate", false);
    const auto& pa = pulse::api();
    auto c = std::make_unique<Connection>();
    c->render = render;
    c->renderContext = renderContext;
    c->rate = rate;
    c->title = title;
    // Requests come in pieces of at most the buffer's length.
    c->left.resize(kBufferFrames);
    c->right.resize(kBufferFrames);

    c->mainloop.reset(pa.pa_threaded_mainloop_new());
    if (!c->mainloop)
        return none("out of memory", false);
    pa.pa_threaded_mainloop_set_name(c->mainloop.get(), "quaverly-audio");
    const pulse::ProplistPtr properties(pa.pa_proplist_new());
    if (!properties)
        return none("out of memory", false);
    // How the desktop's volume controls name and group the stream.
    pa.pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Quaverly");
    pa.pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ID, kApplicationId);
    pa.pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ICON_NAME, kApplicationId);
    pa.pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, "music");
    c->context.reset(pa.pa_context_new_with_proplist(pa.pa_threaded_mainloop_get_api(c->mainloop.get()), "Quaverly",
                                                     properties.get()));
    if (!c->context)
        return none("out of memory", false);
    pa.pa_context_set_state_callback(c->context.get(), &Connection::onContextState, c.get());

    pa.pa_threaded_mainloop_lock(c->mainloop.get());
    const bool connecting = pa.pa_context_connect(c->context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
                            pa.pa_threaded_mainloop_start(c->mainloop.get()) >= 0;
    if (!connecting)
        c->setPhase(Connection::Phase::Failed);
    pa.pa_threaded_mainloop_unlock(c->mainloop.get());
    // A server that is there takes the connection at once, or refuses it;
    // one that answers starts the stream within moments.
    if (c->waitPast(Connection::Phase::Connecting, deadline) == Connection::Phase::Failed)
        return none(c->failure(), true);
    if (c->waitPast(Connection::Phase::Answered, deadline) == Connection::Phase::Failed)
        return none(c->failure(), false);
    result.output.reset(new PulseOutput(std::move(c)));
    return result;
}

} // namespace quaverly
