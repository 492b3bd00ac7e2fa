// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quaverly {

// The commands waiting for the device's worker, oldest first. A command
// that a later one makes pointless is dropped as the later one is given:
// a Play by a Stop, Close or Open after it (nothing it would start could be
// heard); an Open by a Close or Open; a Stop or Close by a Close or Open
// (which silence too). What is left takes effect in the order given, so
// Mode and the sound come out as if every command had been carried out.
// Single-threaded: the device guards it with its own lock.
class CommandQueue {
public:
    enum class Command { Open, Play, Stop, Close };
    struct Request {
        Command command = Command::Stop;
        std::string path;        // Open
        std::uint64_t ticket = 0; // Play: the engine's ticket; Open: its place among the Opens and Closes
    };

    void give(Request request);
    std::optional<Request> take();
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }

private:
    std::deque<Request> queue_;
};

} // namespace quaverly
