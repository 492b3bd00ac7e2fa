// SPDX-License-Identifier: MIT
#include "playback/device/piece_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// How often a waiting worker asks whether it is still interested.
constexpr auto kPoll = 10ms;

// Owns a file descriptor.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

bool readMidiFile(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& cancelled,
                  std::vector<std::uint8_t>& out, std::string& why)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int raw = file.get();
    if (raw < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxBytes) {
        why = "file too large";
        return false;
    }
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kPiece = 1 << 20;
    constexpr std::size_t kTail = 4096; // past the size seen: the end, or a file still growing
    out.clear();
    out.reserve(static_cast<std::size_t>(size) + kTail);
    while (!cancelled()) {
        // Straight into the buffer, a megabyte at a time: cancelled within a
        // read, and a big file costs a few reads rather than thousands.
        const std::size_t had = out.size();
        const std::size_t left = size > had ? static_cast<std::size_t>(size) - had : 0;
        const std::size_t want = had < kHeader ? kHeader - had : left > 0 ? std::min(kPiece, left) : kTail;
        out.resize(had + want);
        const ssize_t got = ::read(raw, out.data() + had, want);
        out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (had < kHeader && out.size() == kHeader) {
            const bool smf = std::equal(out.begin(), out.end(), "MThd");
            const bool riff = std::equal(out.begin(), out.end(), "RIFF");
            if (!smf && !riff) {
                why = "not a MIDI file";
                return false;
            }
        }
        if (out.size() > maxBytes) { // grew while being read
            why = "file too large";
            return false;
        }
    }
    if (cancelled())
        return false;
    if (out.size() < kHeader) {
        why = "not a MIDI file";
        return false;
    }
    return true;
}

// One read on a thread of its own, shared by that thread and the reader.
struct PieceReader::Job {
    std::string path;
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::condition_variable doneChanged;
    bool done = false; // under lock, as are the two below
    bool read = false;
    Result result;

    bool ended()
    {
        std::lock_guard guard(lock);
        return done;
    }
};

PieceReader::~PieceReader()
{
    for (const auto& job : leftBehind_)
        job->cancelled = true;
}

void PieceReader::forgetEnded()
{
    std::erase_if(leftBehind_, [](const std::shared_ptr<Job>& job) { return job->ended(); });
}

std::size_t PieceReader::leftBehind()
{
    forgetEnded();
    return leftBehind_.size();
}

PieceReader::Result PieceReader::read(const std::string& path, std::uint64_t maxBytes,
                                      const std::function<bool()>& abandoned)
{
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    const auto refused = [](std::string why) {
        Result result;
        result.why = std::move(why);
        return result;
    };
    // The end of the given job, or the reason to stop waiting for it.
    const auto waitFor = [&](Job& job) -> std::optional<Outcome> {
        std::unique_lock guard(job.lock);
        while (!job.done) {
            if (abandoned())
                return Outcome::Abandoned;
            if (std::chrono::steady_clock::now() >= deadline)
                return Outcome::Refused;
            job.doneChanged.wait_for(guard, kPoll);
        }
        return std::nullopt;
    };

    forgetEnded();
    // The same file still being read from before: once that read ends the
    // file answers again; until then, asking it again would only add a
    // thread waiting on it.
    const auto same = std::find_if(leftBehind_.begin(), leftBehind_.end(),
                                   [&](const std::shared_ptr<Job>& job) { return job->path == path; });
    if (same != leftBehind_.end()) {
        const auto earlier = *same;
        if (const auto stopped = waitFor(*earlier)) {
            if (*stopped == Outcome::Abandoned)
                return Result{Outcome::Abandoned, {}, {}};
            return refused("the file does not answer");
        }
        forgetEnded();
    }
    if (leftBehind_.size() >= kMaxLeftBehind)
        return refused("the files asked for before do not answer");

    auto job = std::make_shared<Job>();
    job->path = path;
    std::thread([job, maxBytes] {
        std::vector<std::uint8_t> bytes;
        std::string why;
        const bool ok = readMidiFile(job->path, maxBytes, [&] { return job->cancelled.load(); }, bytes, why);
        {
            std::lock_guard guard(job->lock);
            job->done = true;
            job->read = ok;
            job->result.bytes = std::move(bytes);
            job->result.why = std::move(why);
        }
        job->doneChanged.notify_all();
    }).detach();

    if (const auto stopped = waitFor(*job)) {
        // Left to end alone; told to stop reading as soon as it can.
        job->cancelled = true;
        leftBehind_.push_back(job);
        if (*stopped == Outcome::Abandoned)
            return Result{Outcome::Abandoned, {}, {}};
        return refused("the file does not answer");
    }
    std::lock_guard guard(job->lock);
    Result result = std::move(job->result);
    result.outcome = job->read ? Outcome::Read : Outcome::Refused;
    return result;
}

} // namespace quaverly
