// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quaverly {

// A stereo stream to the desktop's sound server over the PulseAudio
// protocol (PulseAudio itself, or PipeWire's server for its clients).
//
// Its own rather than FluidSynth's: the audio is rendered in the client
// library's one thread, straight into the buffers the server asks for, as
// 16-bit samples that the sink takes without converting them. FluidSynth's
// output renders in a thread of its own that hands each block to the
// library's thread, and asks the server for timing updates: two threads
// to wake, and more work for the server (bench/README.md has the figures).
// A server that goes away closes its socket, which this hears at once.
class PulseOutput {
public:
    // Fills `frames` frames of each channel; runs on the output's thread.
    using Render = void (*)(void* context, float* left, float* right, int frames);

    // Frames of sound queued ahead of what is heard, the sink's own buffer
    // included: about 190 ms at 44.1 kHz. Longer, and the end of a piece
    // stopped by the player would lose more of its tail; shorter, and the
    // sink and this thread wake more often.
    static constexpr int kBufferFrames = 8192;

    // What open() gives: the stream, or why there is none.
    struct Opened;

    // Connects to the server and starts the stream, named `title` in the
    // desktop's volume controls. Waits at most `settle` for the server to
    // take the connection and start the stream: a server that has taken
    // the connection but does not answer yet (restarting, busy for a
    // while) is waited for by the stream itself, which plays as soon as the
    // server answers. No stream when the PulseAudio client library is
    // missing, or the server refuses; then why says which, in the server's
    // words where it gave any, and whether no server was there at all.
    static Opened open(int rate, Render render, void* context, std::chrono::milliseconds settle,
                       const std::string& title);

    // Drops what is still queued and disconnects.
    ~PulseOutput();
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    // The server went away or dropped the stream: nothing more will play.
    // A stream moved to another sink, a suspended sink or a server that is
    // busy for a while is not a failure: the stream plays on once it can.
    bool failed() const;
    // Why it failed, in the server's words; empty while it has not.
    std::string failure() const;
    // Whether the server has started the stream: until then it waits for
    // the server, and takes no sound.
    bool started() const;
    // Whether the server has answered the connection. One that has, but has
    // not started the stream for a while, has nowhere to send it (no sink
    // takes it, as under PipeWire with no session manager).
    bool answered() const;

    // The stream's own volume in the server, as the desktop's mixer shows
    // it: 1 is the server's 100 %. Told to `changed`, on the output's
    // thread, once as the server has it and again whenever it changes
    // there, by the mixer or by setVolume(). Called once, after open(); heard
    // from once the stream has started.
    using VolumeChanged = void (*)(void* context, double volume);
    void watchVolume(VolumeChanged changed, void* context);
    // Asks the server for that volume (0 is silence); returns at once. Only
    // once the stream has started.
    void setVolume(double volume);

    struct Connection;

private:
    explicit PulseOutput(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
};

struct PulseOutput::Opened {
    std::unique_ptr<PulseOutput> output;
    std::string why;
    // No server took the connection: none runs (or none is set up).
    bool noServer = false;
};

} // namespace quaverly
