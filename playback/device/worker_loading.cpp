// SPDX-License-Identifier: MIT
// The worker's first job, the synthesiser with its SoundFont, and what it
// tells the user when something keeps the music from playing.

#include "playback/device/device_worker.h"
#include "playback/device/notices.h"
#include "playback/device/printable.h"
#include "playback/synth/sound_fonts.h"

#include <cstdio>

namespace quaverly {

// Builds the synthesiser and loads the first SoundFont that will; the
// engine exists only once both are there.
void FluidSynthDevice::Worker::load()
{
    const char* missing = nullptr;
    if (!fluid::open(&missing)) {
        report(Trouble::NoFluidSynth, missing ? missing : "");
        return;
    }
    auto made = FluidSynthesizer::make(options.dynamicSampleLoading);
    if (!made) {
        report(Trouble::NoFluidSynth, fluid::takeLastError());
        return;
    }
    // The user's choice first: the file named in the settings, then those in
    // the user's own data folder; then FluidSynth's configured default and
    // the system's.
    std::vector<std::string> candidates;
    if (!options.chosenSoundFont.empty())
        candidates.push_back(options.chosenSoundFont);
    if (options.soundFonts.empty()) {
        if (const auto own = userDataFolder(); !own.empty()) {
            const auto found = findSoundFonts({own});
            candidates.insert(candidates.end(), found.begin(), found.end());
        }
        if (auto configured = made->configuredSoundFont(); !configured.empty())
            candidates.push_back(configured);
        const auto system = findSoundFonts(systemDataFolders());
        candidates.insert(candidates.end(), system.begin(), system.end());
    } else {
        candidates.insert(candidates.end(), options.soundFonts.begin(), options.soundFonts.end());
    }
    std::string loaded;
    std::string chosenWhy;
    for (const auto& path : candidates) {
        if (quitting)
            return;
        // Checked before FluidSynth sees it, which would complain on
        // standard error about a file that is no SoundFont.
        std::string why = soundFontProblem(path);
        if (why.empty() && !made->loadSoundFont(path)) {
            why = fluid::takeLastError();
            if (why.empty())
                why = "it could not be loaded";
        }
        if (why.empty()) {
            loaded = path;
            break;
        }
        if (path == options.chosenSoundFont && chosenWhy.empty())
            chosenWhy = why;
    }
    if (loaded.empty()) {
        report(Trouble::NoSoundFont, chosenWhy);
        return;
    }
    if (!options.chosenSoundFont.empty() && loaded != options.chosenSoundFont)
        std::fprintf(stderr, "quaverly: the chosen SoundFont %s could not be loaded (%s); playing with %s\n",
                     printable(options.chosenSoundFont).c_str(), chosenWhy.c_str(), printable(loaded).c_str());
    const int sampleRate = made->sampleRate();
    auto built = std::make_unique<Engine>(*made, sampleRate, queue.interrupts());
    std::lock_guard lock(engineLock);
    synth = std::move(made);
    engine = std::move(built);
    soundFontPath = loaded;
    prepared.setSoundFont(loaded);
    rate = sampleRate;
    readyEngine.store(engine.get(), std::memory_order_release);
}

void FluidSynthDevice::Worker::report(Trouble trouble, const std::string& detail)
{
    unplayable = true;
    tell(trouble, detail);
}

void FluidSynthDevice::Worker::tell(Trouble trouble, const std::string& detail)
{
    // A lost output and an output that will not open are one cause: with
    // repeat on, the first is followed by the second at every try.
    const Trouble cause = trouble == Trouble::OutputLost ? Trouble::NoOutput : trouble;
    if (troubleTold[static_cast<int>(cause)].exchange(true))
        return;
    const std::string because = detail.empty() ? std::string() : " (" + printable(detail) + ")";
    std::string why;
    std::string summary = "Quaverly cannot play";
    switch (trouble) {
    case Trouble::NoFluidSynth:
        why = "The FluidSynth library could not be loaded" + because +
              ", so no music can be played. Install the package libfluidsynth3.";
        break;
    case Trouble::NoSoundFont:
        why = (options.chosenSoundFont.empty() ? std::string("No General MIDI SoundFont was found.")
                                              : "The chosen SoundFont " + printable(options.chosenSoundFont) +
                                                    " could not be loaded" + because + ", and no other was found.") +
              " Install the package fluid-soundfont-gm, or put a .sf2 file in ~/.local/share/soundfonts.";
        break;
    case Trouble::NoOutput:
        why = "No sound output could be opened" + because +
              ". Start the desktop's sound server (PulseAudio or PipeWire), or check the sound settings, then play "
              "again.";
        break;
    case Trouble::OutputLost:
        why = "The sound output was lost while playing" + because +
              ". Check that the desktop's sound server (PulseAudio or PipeWire) is running, then play again.";
        break;
    case Trouble::ServerSilent:
        summary = "Quaverly is waiting for the sound server";
        why = "The sound server does not answer" + because + ". The piece plays as soon as it does.";
        break;
    case Trouble::GoesNowhere:
        summary = "Quaverly plays to no output";
        why = "The music goes to no sound output" + because +
              ". Check that the desktop's session manager (WirePlumber) is running, then play again.";
        break;
    case Trouble::Count:
        return;
    }
    std::fprintf(stderr, "quaverly: %s\n", why.c_str());
    if (options.notices)
        options.notices->tell(summary, why);
}

} // namespace quaverly
