// SPDX-License-Identifier: MIT
#include "playback/output/fluid_output.h"

#include "playback/synth/fluid_library.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quaverly {

// What the opening thread, the output's callbacks and the caller share.
struct FluidOutput::Opening {
    fluid::SettingsPtr settings; // its own: it may outlive the caller's synthesiser
    fluid::DriverPtr driver;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;      // the opening thread has returned, under lock
    std::string why;        // and why it opened nothing
    Render render = nullptr; // null once the caller has given up, under lock
    void* context = nullptr;

    static int callback(void* data, int len, int /*nfx*/, float* /*fx*/[], int nout, float* out[])
    {
        auto* self = static_cast<Opening*>(data);
        if (len <= 0)
            return FLUID_OK;
        std::lock_guard guard(self->lock);
        const bool stereo = nout >= 2 && self->render;
        if (stereo)
            self->render(self->context, out[0], out[1], len);
        for (int i = stereo ? 2 : 0; i < nout; ++i)
            std::fill(out[i], out[i] + len, 0.0f);
        return FLUID_OK;
    }
};

FluidOutput::FluidOutput(std::shared_ptr<Opening> opening) : opening_(std::move(opening)) {}

FluidOutput::~FluidOutput()
{
    // Deleted without the lock: the output's thread may be waiting on it.
    fluid::DriverPtr driver;
    {
        std::lock_guard guard(opening_->lock);
        driver = std::move(opening_->driver);
        opening_->render = nullptr;
    }
}

FluidOutput::Opened FluidOutput::open(const std::string& name, int rate, Render render, void* context,
                                      std::chrono::milliseconds limit)
{
    const auto& api = fluid::api();
    auto opening = std::make_shared<Opening>();
    opening->render = render;
    opening->context = context;
    opening->settings.reset(api.new_fluid_settings());
    if (!opening->settings ||
        api.fluid_settings_setstr(opening->settings.get(), "audio.driver", name.c_str()) != FLUID_OK)
        return {nullptr, "FluidSynth has no " + name + " output"};
    api.fluid_settings_setnum(opening->settings.get(), "synth.sample-rate", rate);
    // Blocks of 4096 frames, 93 ms at 44.1 kHz: Play still sounds at once,
    // as the first block takes a few milliseconds, while the output thread
    // wakes 8 times less often than with 512 frames.
    api.fluid_settings_setint(opening->settings.get(), "audio.period-size", 4096);
    api.fluid_settings_setint(opening->settings.get(), "audio.periods", 2);

    std::thread([opening] {
        fluid::takeLastError();
        fluid::DriverPtr driver(
            fluid::api().new_fluid_audio_driver2(opening->settings.get(), &Opening::callback, opening.get()));
        const std::string why = driver ? std::string() : fluid::takeLastError();
        fluid::DriverPtr late;
        {
            std::lock_guard guard(opening->lock);
            opening->done = true;
            opening->why = why;
            if (opening->render)
                opening->driver = std::move(driver);
            else
                late = std::move(driver); // given up on: closed here, without the lock
        }
        opening->ended.notify_all();
    }).detach();

    std::unique_lock guard(opening->lock);
    if (!opening->ended.wait_for(guard, limit, [&] { return opening->done; })) {
        opening->render = nullptr;
        return {nullptr, "the " + name + " output did not open within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"};
    }
    if (!opening->driver)
        return {nullptr, opening->why};
    guard.unlock();
    return {std::unique_ptr<FluidOutput>(new FluidOutput(std::move(opening))), {}};
}

} // namespace quaverly
