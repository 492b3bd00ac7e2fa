// SPDX-License-Identifier: MIT
// The piece reader: reads one MIDI file for the player and writes its size
// (8 bytes), its stamp, and its bytes (as far as a MIDI reader looks) to
// standard output, or the reason it refused the file, and ends; with
// "stamp", it ends after the stamp. The player runs it so that a file
// system that does not answer holds up this process alone, which dies with
// the player.
//
//   quaverly-piece-reader PATH MAX-BYTES PLAYER-PID [stamp]
#include "playback/midi/piece_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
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
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "stamp"))
        return 2;
    // Ends with the player, also where the player died before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[3])
        return 2;
    int fd = -1;
    std::uint64_t size = 0;
    quaverly::FileStamp stamp;
    std::string why;
    const auto maxBytes = std::strtoull(argv[2], nullptr, 10);
    if (!quaverly::openMidiFile(argv[1], maxBytes, fd, size, stamp, why))
        return writeAll(why.data(), why.size()) ? quaverly::kPieceRefused : 2;
    const std::unique_ptr<int, void (*)(int*)> file(&fd, [](int* open) { ::close(*open); });
    // A pipe of a megabyte rather than 64 KiB: a big file then goes across
    // in a few hundred writes, not thousands of turns of both processes.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    if (!writeAll(&size, sizeof size) || !writeAll(&stamp, sizeof stamp))
        return 2;
    if (argc == 5)
        return 0;
    // Passed on as it is read, a megabyte at a time: the player sees it
    // come, and this process holds no copy of it.
    // Not written to before a read fills it: a read that hangs on a share
    // then keeps none of it in memory.
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    const auto piece = std::make_unique_for_overwrite<char[]>(kChunk);
    for (std::uint64_t sent = 0; sent < size;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
        const ssize_t got = ::read(fd, piece.get(), wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !writeAll(piece.get(), static_cast<std::size_t>(got)))
            return 2; // shrank, or cannot be read: the player gives up on it
        sent += static_cast<std::uint64_t>(got);
    }
    return 0;
}
