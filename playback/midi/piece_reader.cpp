// SPDX-License-Identifier: MIT
#include "playback/midi/piece_reader.h"

#include "process/helper_program.h"
#include "process/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// How often a waiting worker asks whether it is still interested.
constexpr auto kPoll = 10ms;

// Owns a file descriptor.
struct Descriptor {
    explicit Descriptor(int value = -1) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// The piece reader program; empty when there is none.
std::string pieceReaderProgram()
{
    std::string why;
    return helper_program::locate(QUAVERLY_PIECE_READER, QUAVERLY_LIBEXEC_FROM_BIN, QUAVERLY_BUILD_TREE,
                                  QUAVERLY_BUILT_PIECE_READER, "piece reader", why);
}

// Reads the file in the piece reader, a process of its own: a file system
// that does not answer then holds up that process alone, which is killed
// as soon as the read is given up, and which dies with the program. A
// thread of ours stuck in such a file system would keep the program from
// ending until it answered. Where the reader program is missing, the file
// is read here.
bool readElsewhere(const std::string& path, std::uint64_t maxBytes, PieceReader::Extent extent,
                   const std::atomic<bool>& cancelled, std::atomic<std::int64_t>& progress,
                   std::vector<std::uint8_t>& out, FileStamp& stamp, std::string& why)
{
    const bool stampOnly = extent == PieceReader::Extent::StampOnly;
    static const std::string program = pieceReaderProgram();
    if (program.empty()) {
        if (!stampOnly)
            return readMidiFile(path, maxBytes, [&] { return cancelled.load(); }, out, stamp, why);
        int fd = -1;
        std::uint64_t size = 0;
        if (!openMidiFile(path, maxBytes, fd, size, stamp, why))
            return false;
        ::close(fd);
        return true;
    }
    const std::string limit = std::to_string(maxBytes);
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> arguments{program, path, limit, parent};
    if (stampOnly)
        arguments.emplace_back("stamp");
    helper_program::StartFailure failure;
    const auto started = helper_program::start(program, arguments, -1, failure);
    if (started.pid < 0) {
        why = std::strerror(failure.error);
        return false;
    }
    const pid_t pid = started.pid;
    Descriptor readEnd(started.output);

    // A read file comes as its size (8 bytes, in this machine's order), its
    // stamp and its bytes, so that it is received straight into a buffer of
    // its size; a refusal as its reason, which also lands in `out`.
    out.clear();
    struct Header {
        std::uint64_t announced = 0;
        FileStamp stamp;
    } header;
    static_assert(sizeof(Header) == 5 * sizeof(std::uint64_t));
    std::uint64_t& announced = header.announced;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    std::vector<std::uint8_t> chunk(1 << 20);
    // No file larger than the machine's memory can be held, whatever the
    // limit; a file may grow a little while it is read.
    const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t holdable = std::min(maxBytes, memory);
    const std::uint64_t ceiling = holdable + 4096;
    for (;;) {
        if (cancelled.load()) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd ready{readEnd.fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        const ssize_t got = ::read(readEnd.fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::size_t taken = 0;
        if (headerBytes < sizeof header) {
            taken = std::min(sizeof header - headerBytes, static_cast<std::size_t>(got));
            std::memcpy(reinterpret_cast<std::uint8_t*>(&header) + headerBytes, chunk.data(), taken);
            headerBytes += taken;
            // (A refusal's reason, taken for a size, is far past any.)
            if (headerBytes == sizeof header && announced <= holdable && !stampOnly)
                out.reserve(static_cast<std::size_t>(announced));
        }
        if (out.size() + (static_cast<std::size_t>(got) - taken) > ceiling) {
            tooLarge = true;
            ::kill(pid, SIGKILL);
            break;
        }
        out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(taken), chunk.begin() + got);
        progress.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cancelled.load())
        return false;
    if (tooLarge) {
        why = "file too large";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && headerBytes == sizeof header &&
        out.size() == (stampOnly ? 0 : announced)) {
        stamp = header.stamp;
        return true;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPieceRefused) {
        // The reason, with what was taken for a header at its front.
        why.assign(reinterpret_cast<const char*>(&header), headerBytes);
        why.append(out.begin(), out.end());
        out.clear();
        return false;
    }
    why = "the piece reader failed";
    out.clear();
    return false;
}

// The mount point of the volume a read of path would wait on.
std::string volumeOf(const std::string& path)
{
    if (path.starts_with('/'))
        return volumeReached(path).mount.mountPoint;
    std::array<char, 4096> folder{};
    const char* current = ::getcwd(folder.data(), folder.size());
    return volumeReached(std::string(current ? current : "/") + "/" + path).mount.mountPoint;
}

} // namespace

// One read on a thread of its own, shared by that thread and the reader.
struct PieceReader::Job {
    std::string path;
    std::string volume; // set once it is left behind
    std::atomic<bool> cancelled{false};
    // When the file last gave bytes (the steady clock's count): a big file
    // that keeps coming is still answering.
    std::atomic<std::int64_t> progress{std::chrono::steady_clock::now().time_since_epoch().count()};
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
                                      const std::function<bool()>& abandoned, Extent extent)
{
    const auto refused = [](std::string why) {
        Result result;
        result.why = std::move(why);
        return result;
    };
    // The end of the given job, or the reason to stop waiting for it: the
    // caller's loss of interest, or a file that has given nothing for
    // kAnswerLimit.
    const auto waitFor = [&](Job& job) -> std::optional<Outcome> {
        std::unique_lock guard(job.lock);
        while (!job.done) {
            if (abandoned())
                return Outcome::Abandoned;
            const std::chrono::steady_clock::time_point lastHeard{
                std::chrono::steady_clock::duration(job.progress.load())};
            if (std::chrono::steady_clock::now() - lastHeard >= kAnswerLimit)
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
                return Result{Outcome::Abandoned, {}, {}, {}};
            return refused("the file does not answer");
        }
        forgetEnded();
    }
    // Worked out only while reads are left behind, or when one is.
    std::string volume;
    if (!leftBehind_.empty()) {
        volume = volumeOf(path);
        const auto stuckThere = std::count_if(leftBehind_.begin(), leftBehind_.end(),
                                              [&](const std::shared_ptr<Job>& job) { return job->volume == volume; });
        if (static_cast<std::size_t>(stuckThere) >= kMaxLeftBehind)
            return refused("the files asked for before on " + volume + " do not answer");
    }

    auto job = std::make_shared<Job>();
    job->path = path;
    std::thread([job, maxBytes, extent] {
        std::vector<std::uint8_t> bytes;
        FileStamp stamp;
        std::string why;
        const bool ok = readElsewhere(job->path, maxBytes, extent, job->cancelled, job->progress, bytes, stamp, why);
        {
            std::lock_guard guard(job->lock);
            job->done = true;
            job->read = ok;
            job->result.bytes = std::move(bytes);
            job->result.stamp = stamp;
            job->result.why = std::move(why);
        }
        job->doneChanged.notify_all();
    }).detach();

    if (const auto stopped = waitFor(*job)) {
        // Left to end alone; told to stop reading as soon as it can.
        job->cancelled = true;
        job->volume = volume.empty() ? volumeOf(path) : volume;
        leftBehind_.push_back(job);
        if (*stopped == Outcome::Abandoned)
            return Result{Outcome::Abandoned, {}, {}, {}};
        return refused("the file does not answer");
    }
    std::lock_guard guard(job->lock);
    Result result = std::move(job->result);
    result.outcome = job->read ? Outcome::Read : Outcome::Refused;
    return result;
}

} // namespace quaverly
