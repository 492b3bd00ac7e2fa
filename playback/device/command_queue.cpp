// SPDX-License-Identifier: MIT
#include "playback/device/command_queue.h"

namespace quaverly {
namespace {

using Command = CommandQueue::Command;

// Whether carrying out `later` leaves nothing that `earlier` would have
// made heard or seen.
bool supersedes(Command later, Command earlier)
{
    switch (earlier) {
    case Command::Play:
        return later != Command::Play;
    case Command::Stop:
    case Command::Close:
    case Command::Open:
        // A Stop leaves a waiting Open or Close in place, since that still has to be carried out.
        return later == Command::Close || later == Command::Open || (later == Command::Stop && earlier == Command::Stop);
    }
    return false;
}

} // namespace

void CommandQueue::give(Command command, std::string path)
{
    std::uint64_t ticket = 0;
    if (command == Command::Open || command == Command::Close)
        ticket = closes_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A Play notes the count as it stands and the other commands raise it, so a later Stop, Open
    // or Close leaves that Play's ticket behind.
    if (command == Command::Play)
        ticket = interrupts_.load(std::memory_order_acquire);
    else
        interrupts_.fetch_add(1, std::memory_order_acq_rel);
    // Trims from the newest end up to the first command that still matters: Open, Play, Play, then
    // Stop leaves Open, Stop.
    while (!queue_.empty() && supersedes(command, queue_.back().command))
        queue_.pop_back();
    queue_.push_back({command, std::move(path), ticket});
}

// Oldest first; an empty queue gives nullopt at once instead of waiting.
std::optional<CommandQueue::Request> CommandQueue::take()
{
    if (queue_.empty())
        return std::nullopt;
    Request next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

} // namespace quaverly
