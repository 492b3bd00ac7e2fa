// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quaverly {

// The commands waiting for the device's worker, oldest first. A command
// that a later one makes pointless is dropped as the later one is given:
// a Play by a Stop, Close or Open after it (nothing it would start could be
// heard); an Open by a Close or Open; a Stop or Close by a Close or Open
// (which silence too), and a Stop by another. What is left takes effect in the order given, so
// Mode and the sound come out as if every command had been carried out.
//
// It also counts what is given, for those who act before the queue is
// worked off: every Stop, Close and Open is an interrupt, which silences
// what plays at the engine's next block and makes every Play given before
// it stale; an Open being read is abandoned once a Close or Open follows.
//
// give() and take() are single-threaded (the device guards them with its
// own lock); the counters may be read from any thread.
class CommandQueue {
public:
    enum class Command { Open, Play, Stop, Close };
    struct Request {
        Command command = Command::Stop;
        std::string path;         // Open
        std::uint64_t ticket = 0; // Play: interrupts when given; Open: Opens and Closes when given
    };

    void give(Command command, std::string path = {});
    std::optional<Request> take();
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }

    const std::atomic<std::uint64_t>& interrupts() const { return interrupts_; }
    // True once a Close or Open has been given after this Open.
    bool abandoned(const Request& open) const { return closes_.load(std::memory_order_acquire) != open.ticket; }

private:
    std::deque<Request> queue_;
    std::atomic<std::uint64_t> interrupts_{0};
    std::atomic<std::uint64_t> closes_{0};
};

} // namespace quaverly
