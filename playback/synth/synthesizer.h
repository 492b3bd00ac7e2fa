// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>

namespace quaverly {

// What the engine needs of a synthesiser: MIDI in, audio out, in whole
// blocks of the synthesiser's own size. FluidSynth implements it for playing; tests
// implement it to watch exactly what the engine does.
class Synthesizer {
public:
    virtual ~Synthesizer() = default;

    // The synthesiser's block: render() takes whole blocks.
    virtual int blockFrames() const = 0;
    // A channel message; data2 is ignored by messages with one data byte.
    virtual void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) = 0;
    // A whole System Exclusive message, without its F0 and F7.
    virtual void sysex(std::span<const std::uint8_t> body) = 0;
    // True if the channel plays a drum kit now (a rhythm part, whichever
    // channel GS or XG made it): its notes are struck, not held.
    virtual bool rhythmPart(int channel) const = 0;
    // Every voice stops at once, pedals and all.
    virtual void silence() = 0;
    // Back to the power-on state: programs, controllers, tuning.
    virtual void reset() = 0;
    // `frames` frames, a whole number of blocks, into each buffer,
    // overwriting them: as many blocks in one call as the caller can take,
    // since each call has a cost of its own.
    virtual void render(float* left, float* right, int frames) = 0;
};

} // namespace quaverly
