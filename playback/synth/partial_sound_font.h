// SPDX-License-Identifier: MIT
#pragma once

// A SoundFont loaded through FluidSynth's own loader, whose file reads fill
// only the wanted samples: a read of sample data that no wanted sample
// overlaps gives silence without touching the disk, and the pages of its
// buffer are handed back to the system, so a skipped sample costs address
// space, not memory. FluidSynth reads each sample into a buffer of its own
// (dynamic sample loading), so whole presets can be loaded for the cost of
// the samples the piece sounds.
//
// FluidSynth caches sample data process-wide by file name and range, and
// reads a sample again only once nothing holds it: each load has a name of
// its own, so no other synthesiser shares its silenced samples, and its
// owner lets go of every sample before it wants others.

#include "playback/synth/fluid_library.h"
#include "playback/synth/sound_font_index.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quaverly::fluid {

// Gives the synthesiser a loader that opens the names PartialLoad makes;
// the synthesiser owns it. Other names it leaves to FluidSynth's own.
void addPartialLoader(fluid_synth_t* synth, fluid_settings_t* settings);

class PartialLoad {
public:
    // `path` with the samples in `sampleChunks` (byte ranges of the file)
    // read as silence: at first none is wanted. The samples' `loops`
    // (sorted) are read even so: FluidSynth measures a sample's loop once
    // for all, when it is first loaded, to tell when its voices fall under
    // the noise floor, and a loop measured silent would cut them short
    // once the sample is wanted.
    PartialLoad(const std::string& path, std::vector<soundfont::ByteRange> sampleChunks,
                std::vector<soundfont::ByteRange> loops);
    ~PartialLoad();
    PartialLoad(const PartialLoad&) = delete;
    PartialLoad& operator=(const PartialLoad&) = delete;

    // The name to give fluid_synth_sfload; valid while this lives.
    const std::string& name() const { return name_; }
    // The byte ranges (sorted, merged) that later reads of sample data
    // fill; what is loaded already stays as it was read.
    void want(std::vector<soundfont::ByteRange> wanted);
    const std::vector<soundfont::ByteRange>& wanted() const { return wanted_; }

private:
    std::string name_, path_;
    std::vector<soundfont::ByteRange> sampleChunks_, loops_, wanted_;
};

} // namespace quaverly::fluid
