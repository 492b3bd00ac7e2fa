// SPDX-License-Identifier: MIT
// The piece reader: reads one MIDI file for the player and writes its size
// (8 bytes) and its bytes to standard output, or the reason it refused the
// file, and ends. The
// player runs it so that a file system that does not answer holds up this
// process alone, which dies with the player.
//
//   quaverly-piece-reader PATH MAX-BYTES PLAYER-PID
#include "playback/midi/piece_reader.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool writeAll(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes, size);
        if (wrote < 0)
            return false;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    // Ends with the player, also where the player died before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[3])
        return 2;
    std::vector<std::uint8_t> bytes;
    std::string why;
    const auto maxBytes = std::strtoull(argv[2], nullptr, 10);
    if (!quaverly::readMidiFile(argv[1], maxBytes, [] { return false; }, bytes, why))
        return writeAll(why.data(), why.size()) ? quaverly::kPieceRefused : 2;
    const std::uint64_t size = bytes.size();
    return writeAll(&size, sizeof size) && writeAll(bytes.data(), bytes.size()) ? 0 : 2;
}
