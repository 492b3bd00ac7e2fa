// SPDX-License-Identifier: MIT
#include "browser/reading/folder_reading.h"

#include "browser/reading/helper_process.h"
#include "process/mount_table.h"
#include "browser/reading/natural_sort.h"
#include "browser/reading/reader_protocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quaverly {

namespace {

using Clock = std::chrono::steady_clock;
using namespace reader_protocol;

// The maximum time point stands for no deadline: std::min() in nextDeadline() lets any real
// deadline win over it, and the test against now in passDeadlines() does not come true for it.
constexpr Clock::time_point Never = Clock::time_point::max();
// A reader ended because nobody wants its reading any more goes within
// this time, unless the file system holds it; then it counts as stuck.
constexpr std::chrono::milliseconds DyingGrace{200};
// Entries passed over in one reading before it ends with what it has.
constexpr int MostPassedOver = FolderReading::MostStuck;

// A reader that did not answer, and lingers: what later readings leave alone.
struct Stuck {
    // Ties this record to its process: ended() finds and removes it by this pid once the process
    // has been collected.
    pid_t pid = -1;
    std::string volume; // the mount point it hangs on
    std::string folder; // the folder asked for, when that did not answer
    std::string entry;  // the entry whose stat() hangs
    std::string within; // the folder it was reading
};

// Adds the bytes without a terminator; take() pushes the zero byte after each name itself.
void append(LargeVector<char>& to, std::string_view text)
{
    to.insert(to.end(), text.begin(), text.end());
}

// Returns -1 so that a caller can close and reset a field in one assignment; a negative descriptor
// is passed over, which makes a second close of the same field harmless.
int closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

// The one thread that starts, hears, ends and collects every folder
// reader, and what it knows of the stuck ones. It lives as long as the
// program: the readers it starts die with it (their parent-death signal
// is tied to the thread that started them).
class Readers {
public:
    static Readers& instance()
    {
        // Never destroyed: the thread runs until the program ends.
        static Readers* const one = new Readers;
        return *one;
    }

    // Hands the request to the reading thread and returns at once: the job goes into incoming_,
    // wake() interrupts epoll_wait(), and takeRequests() launches it. The id returned is the one
    // cancel() takes.
    std::uint64_t start(const std::shared_ptr<FolderReading>& read, const std::string& folder,
                        FolderReading::Options options, int inotify)
    {
        auto job = std::make_unique<Job>();
        job->id = ++lastId_;
        job->read = read;
        job->folder = folder;
        job->options = options;
        // A duplicate refers to the same inotify instance, so watches added through it report on
        // the caller's descriptor too. The job needs its own because the caller may take or close
        // the original before the thread gets to launch().
        job->inotify = inotify >= 0 ? ::fcntl(inotify, F_DUPFD_CLOEXEC, 10) : -1;
        const std::uint64_t id = job->id;
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(job));
        }
        wake();
        return id;
    }

    // Only queues the request, so it may be called on the reading thread itself, as happens when
    // that thread drops the last reference to a reading. An id whose job is already finished does
    // no harm: takeRequests() finds nothing for it.
    void cancel(std::uint64_t job, bool stuck, const std::string& folder)
    {
        {
            std::lock_guard lock(mutex_);
            cancels_.emplace_back(job, stuck);
            // Refused from now on, not from when this thread gets to it.
            if (stuck)
                givingUp_.emplace(job, folder);
        }
        wake();
    }

    // Refuses on an exact match with a folder that hangs, or when MostStuck readers hang on the
    // same mount point: three stuck readers and one just given up there make four, so any folder
    // on that volume is refused.
    bool refused(const std::string& folder)
    {
        std::vector<Stuck> stuck;
        {
            std::lock_guard lock(mutex_);
            if (stuck_.empty() && givingUp_.empty())
                return false;
            // Works on a copy, so that the mount lookups below run without the lock that start(),
            // cancel() and the reading thread need.
            stuck = stuck_;
            for (const auto& [job, givenUp] : givingUp_) {
                Stuck given;
                given.folder = givenUp;
                stuck.push_back(std::move(given));
            }
        }
        if (std::any_of(stuck.begin(), stuck.end(), [&](const Stuck& s) { return s.folder == folder; }))
            return true;
        for (Stuck& s : stuck) {
            // Records made from givingUp_ have no volume yet; those from stuck_ had theirs filled
            // in by markStuck().
            if (s.volume.empty())
                s.volume = mountHolding(s.folder).mountPoint;
        }
        const std::string volume = mountHolding(folder).mountPoint;
        return std::count_if(stuck.begin(), stuck.end(), [&](const Stuck& s) { return s.volume == volume; })
            >= FolderReading::MostStuck;
    }

    void onUnstuck(std::function<void(const std::string&)> callback)
    {
        std::lock_guard lock(callbackMutex_);
        unstuck_ = std::move(callback);
    }

private:
    // One reading as the thread sees it. It outlives a single reader: when an entry hangs, a new
    // reader takes over the same job, and found, looked and passedOver carry on from where the
    // last one stopped.
    struct Job {
        std::uint64_t id = 0;
        // Weak, so that a running job does not keep its reading alive: when the last user lets go,
        // the destructor runs and cancels the job.
        std::weak_ptr<FolderReading> read;
        std::string folder; // as asked
        FolderReading::Options options;
        int inotify = -1; // a copy for the first reader, closed once it started
        // Id of the reader now working for this job, 0 after giveUp(); the key into helpers_.
        std::uint64_t helper = 0;
        Clock::time_point answerBy = Never;
        Clock::time_point statBy = Never;
        FolderListing found;
        ReadStage reached = ReadStage::Waiting;
        FolderWatch watch;
        long looked = 0;     // entries of unknown kind done with
        int passedOver = 0;  // of them, those that did not answer
        std::string pending; // a record not yet whole
    };

    // One reader process. It may outlive its job, and stays in helpers_ until both its output is
    // closed and its process is collected, in whichever order these come.
    struct Helper {
        std::uint64_t id = 0;
        reading::HelperProcess process;
        std::uint64_t job = 0; // 0 once given up
        std::string asked;
        std::string folder; // links resolved, once answered
        bool answered = false;
        std::string looking; // the entry whose stat() it is in
        std::string target;  // where that entry points, a link
        bool exited = false;
        bool stuck = false;
        Clock::time_point dyingUntil = Never;
    };

    // Starts the thread last, when the epoll instance, the eventfd registered under data 0 and the
    // read buffer are in place, since run() uses them from its first round on.
    Readers()
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        chunk_.resize(1 << 18);
        std::thread([this] { run(); }).detach();
    }

    // The result can be ignored: a full counter would make the write fail, but then the eventfd is
    // readable already and the thread wakes anyway.
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(wake_, &one, sizeof one);
    }

    // Packs the helper's id and the kind into the event data: id 5 with OutputKind gives 5 * 4 + 1
    // = 21, which run() splits again into 21 >> 2 = 5 and 21 & 3 = 1. Ids start at 1, so 0 is left
    // for the eventfd.
    void watchDescriptor(int fd, std::uint64_t helper, int kind)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = (helper << 2) | static_cast<std::uint64_t>(kind);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    static constexpr int OutputKind = 1;
    static constexpr int EndKind = 2;

    // Each round sleeps until an event or the nearest deadline, handles the events, then checks
    // the deadlines. jobs_ and helpers_ are touched on this thread alone and therefore need no
    // lock.
    void run()
    {
        std::array<epoll_event, 32> events;
        for (;;) {
            const Clock::time_point next = nextDeadline();
            int timeout = -1;
            if (next != Never) {
                // Rounds up, so that the deadline has passed on waking: 0.4 ms left waits 1 ms,
                // where rounding down would spin with a timeout of 0. A wait cut at 60 seconds
                // just goes round once more.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            }
            const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < count; ++i) {
                const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
                if (data == 0) {
                    takeRequests();
                    continue;
                }
                // Looks the helper up by id instead of keeping a pointer in the event: an earlier
                // event of the same batch may have erased it. Ids are not used again, so a late
                // event cannot reach another helper.
                const auto found = helpers_.find(data >> 2);
                if (found == helpers_.end())
                    continue;
                if ((data & 3) == OutputKind)
                    readOutput(*found->second);
                else
                    ended(*found->second);
            }
            passDeadlines(Clock::now());
        }
    }

    Clock::time_point nextDeadline() const
    {
        Clock::time_point next = Never;
        for (const auto& [id, job] : jobs_)
            next = std::min({next, job->answerBy, job->statBy});
        for (const auto& [id, helper] : helpers_)
            next = std::min(next, helper->dyingUntil);
        return next;
    }

    // Takes both queues under one lock. As a job is queued before its id is known to anyone who
    // could cancel it, a cancel found here has its job in this batch or an earlier one.
    void takeRequests()
    {
        std::uint64_t count;
        // Empties the counter before the queues are taken: a request queued after the swap writes
        // to it again and brings another round, so none is left lying.
        while (::read(wake_, &count, sizeof count) > 0) {
        }
        std::vector<std::unique_ptr<Job>> incoming;
        std::vector<std::pair<std::uint64_t, bool>> cancels;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            cancels.swap(cancels_);
        }
        // New jobs go before cancels, so that a reading started and dropped within one batch is
        // found in jobs_ below and its reader is ended.
        for (auto& job : incoming) {
            Job& started = *job;
            jobs_.emplace(job->id, std::move(job));
            if (!launch(started, -1)) {
                advance(started, ReadStage::Failed, nullptr);
                jobs_.erase(started.id);
            }
        }
        for (const auto& [id, stuck] : cancels) {
            const auto found = jobs_.find(id);
            if (found != jobs_.end()) {
                giveUp(*found->second, stuck);
                jobs_.erase(found);
            }
            std::lock_guard lock(mutex_);
            // Comes after giveUp(), which has by then put a lingering reader into stuck_; the
            // other way round, refused() could let the folder through for a moment.
            givingUp_.erase(id);
        }
    }

    // Starts a reader for job: the whole folder, or (statsFrom 0 or more)
    // the entries of unknown kind from that many on.
    bool launch(Job& job, long statsFrom)
    {
        // Only the first reader adds watches; one that goes on after a hung entry would find them
        // in place already.
        const bool watch = job.options.watch && statsFrom < 0 && job.inotify >= 0;
        std::vector<std::string> arguments{"--parent", std::to_string(::getpid())};
        if (watch)
            arguments.emplace_back("--watch");
        if (job.options.nearest)
            arguments.emplace_back("--nearest");
        if (statsFrom >= 0) {
            arguments.emplace_back("--stats-from");
            arguments.push_back(std::to_string(statsFrom));
        }
        {
            // What hangs already is left alone.
            std::lock_guard lock(mutex_);
            std::map<std::string, int> perVolume;
            for (const Stuck& stuck : stuck_) {
                if (!stuck.entry.empty()) {
                    arguments.emplace_back("--skip");
                    arguments.push_back(stuck.entry);
                }
                // Equality names a volume once, at its fourth stuck reader; a fifth or sixth adds
                // no further argument.
                if (++perVolume[stuck.volume] == FolderReading::MostStuck) {
                    arguments.emplace_back("--refuse");
                    arguments.push_back(stuck.volume);
                }
            }
        }
        arguments.push_back(job.folder);

        std::string why;
        const reading::HelperProcess process = reading::spawnHelper(arguments, watch ? job.inotify : -1, &why);
        // The copy is closed whether or not the start succeeded, since later readers of this job
        // do not watch.
        if (statsFrom < 0)
            job.inotify = closeQuietly(job.inotify);
        if (process.pid < 0) {
            // Said once: every reading would say the same.
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                std::fprintf(stderr, "quaverly: no folder can be read: %s\n", why.c_str());
            return false;
        }
        auto helper = std::make_unique<Helper>();
        helper->id = ++lastId_;
        helper->process = process;
        helper->job = job.id;
        helper->asked = job.folder;
        watchDescriptor(process.output, helper->id, OutputKind);
        watchDescriptor(process.pidfd, helper->id, EndKind);
        job.helper = helper->id;
        // The bound runs anew for each reader, so one that goes on after a hung entry must also
        // open the folder in time. Its Opened record clears the deadline.
        job.answerBy = Clock::now() + FolderReading::AnswerBound;
        job.statBy = Never;
        helpers_.emplace(helper->id, std::move(helper));
        return true;
    }

    // Null once the reader was given up or its job is finished; what it still sends is then read
    // and dropped.
    Job* jobOf(const Helper& helper)
    {
        const auto found = helper.job ? jobs_.find(helper.job) : jobs_.end();
        return found == jobs_.end() ? nullptr : found->second.get();
    }

    void readOutput(Helper& helper)
    {
        if (helper.process.output < 0)
            return;
        // One read per event is enough: epoll is level-triggered here, so whatever exceeds the
        // buffer of 1 << 18 = 262144 bytes raises another event.
        const ssize_t got = ::read(helper.process.output, chunk_.data(), chunk_.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        Job* job = jobOf(helper);
        // The end of the output, not the Finished record, completes a job. This way a reader that
        // dies halfway ends its reading too.
        if (got <= 0) {
            closeOutput(helper);
            if (job) {
                finish(*job);
                jobs_.erase(job->id);
            }
            forgetIfDone(helper.id);
            return;
        }
        if (job)
            take(*job, helper, std::string_view(chunk_.data(), static_cast<std::size_t>(got)));
    }

    void closeOutput(Helper& helper)
    {
        if (helper.process.output < 0)
            return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, helper.process.output, nullptr);
        helper.process.output = closeQuietly(helper.process.output);
    }

    // The reader's process ended: collect it, and what hung is free.
    void ended(Helper& helper)
    {
        if (!reading::reapHelper(helper.process))
            return;
        // The output is not closed here: bytes may still wait in it after the process has gone,
        // and readOutput() takes them before the helper is forgotten.
        helper.exited = true;
        helper.dyingUntil = Never;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, helper.process.pidfd, nullptr);
        helper.process.pidfd = closeQuietly(helper.process.pidfd);
        if (helper.stuck) {
            // The folder is copied out and the record removed before the callback runs, so a
            // callback that asks refused() no longer meets this reader, nor a held mutex_.
            std::string within;
            {
                std::lock_guard lock(mutex_);
                const auto gone = std::find_if(stuck_.begin(), stuck_.end(),
                                               [&](const Stuck& s) { return s.pid == helper.process.pid; });
                if (gone != stuck_.end()) {
                    within = gone->within;
                    stuck_.erase(gone);
                }
            }
            std::lock_guard lock(callbackMutex_);
            if (unstuck_ && !within.empty())
                unstuck_(within);
        }
        forgetIfDone(helper.id);
    }

    // Callers must not touch their Helper reference after this call, as it may have been erased.
    void forgetIfDone(std::uint64_t id)
    {
        const auto found = helpers_.find(id);
        if (found != helpers_.end() && found->second->exited && found->second->process.output < 0)
            helpers_.erase(found);
    }

    // Gives up job's reader: it is ended and, unless it goes at once,
    // counts as stuck; stuck says it has shown it is, by not answering.
    void giveUp(Job& job, bool stuck)
    {
        const auto found = helpers_.find(job.helper);
        job.helper = 0;
        job.answerBy = Never;
        job.statBy = Never;
        if (found == helpers_.end())
            return;
        Helper& helper = *found->second;
        // Cuts the tie first, so that this reader can no longer add to the job, which may go on
        // with another reader.
        helper.job = 0;
        closeOutput(helper);
        if (helper.exited) {
            forgetIfDone(helper.id);
            return;
        }
        reading::killHelper(helper.process);
        if (stuck)
            markStuck(helper);
        else
            helper.dyingUntil = Clock::now() + DyingGrace;
    }

    // Records what hangs, for refused() and for the arguments of later readers. There are three
    // cases: the folder did not open, one entry's stat() hangs, or the reader lingers at something
    // else; the last counts against the volume alone.
    void markStuck(Helper& helper)
    {
        // Cleared before the early return as well: a deadline left in the past would make run()
        // wake without pause.
        helper.dyingUntil = Never;
        if (helper.stuck || helper.exited)
            return;
        helper.stuck = true;
        Stuck stuck;
        stuck.pid = helper.process.pid;
        if (!helper.answered) {
            stuck.folder = helper.asked;
            stuck.within = helper.asked;
            stuck.volume = mountHolding(helper.asked).mountPoint;
        } else if (!helper.looking.empty()) {
            stuck.entry = helper.looking;
            stuck.within = helper.folder;
            // A link hangs where it points, not where it lies, so the target's volume is charged
            // when the target is known.
            stuck.volume = mountHolding(helper.target.empty() ? helper.looking : helper.target).mountPoint;
        } else {
            stuck.within = helper.folder;
            stuck.volume = mountHolding(helper.folder).mountPoint;
        }
        std::lock_guard lock(mutex_);
        stuck_.push_back(std::move(stuck));
    }

    void passDeadlines(Clock::time_point now)
    {
        // Goes over a copy of the ids, because jobs are erased from jobs_ on the way.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, job] : jobs_)
            ids.push_back(id);
        for (const std::uint64_t id : ids) {
            Job& job = *jobs_.at(id);
            if (job.answerBy <= now) {
                // The folder does not answer. A reading that had answered
                // (a reader going on after an entry) ends with what it has.
                giveUp(job, true);
                if (job.reached == ReadStage::Waiting)
                    advance(job, ReadStage::Unanswered, nullptr);
                else
                    finish(job);
                jobs_.erase(id);
            } else if (job.statBy <= now) {
                // One entry's stat() does not answer: go on after it with a
                // new reader, or end here if too many did not.
                giveUp(job, true);
                // The ended reader may have left half a record, which would otherwise run into the
                // first one of the next reader.
                job.pending.clear();
                // The hung entry counts as done, so the next reader starts behind it: after three
                // StatDone records and a hang, looked is 4 and the reader gets --stats-from 4.
                ++job.looked;
                // Four entries may hang in one reading; the fifth ends it. giveUp() has to come
                // before launch(), which reads the hung entry from stuck_ to pass it as --skip.
                if (++job.passedOver > MostPassedOver || !launch(job, job.looked)) {
                    finish(job);
                    jobs_.erase(id);
                }
            }
        }
        for (auto& [id, helper] : helpers_) {
            if (helper->dyingUntil <= now)
                markStuck(*helper);
        }
    }

    // Copies what is in so far, since the job goes on appending to found while others hold the
    // published listing. Only the copy is sorted; found keeps the order of arrival.
    std::shared_ptr<FolderListing> snapshot(const Job& job) const
    {
        auto listing = std::make_shared<FolderListing>();
        listing->folder = job.found.folder;
        listing->names = job.found.names;
        listing->subFolders = job.found.subFolders;
        listing->midiFiles = job.found.midiFiles;
        sortNaturally(listing->names, listing->subFolders);
        sortNaturally(listing->names, listing->midiFiles);
        listing->complete = false;
        return listing;
    }

    // Takes in what a reader of job sent.
    void take(Job& job, Helper& helper, std::string_view bytes)
    {
        // Chunks end anywhere, so bytes are gathered here and only whole records are consumed. A
        // tag is tested only where a record begins, so a name may contain the same byte.
        job.pending.append(bytes);
        std::size_t at = 0;
        while (at < job.pending.size()) {
            const char tag = job.pending[at];
            // These three tags stand alone, without text or a closing zero byte.
            if (tag == StatsFollow || tag == StatDone || tag == Finished) {
                ++at;
                if (tag == StatDone) {
                    ++job.looked;
                    job.statBy = Never;
                    helper.looking.clear();
                    helper.target.clear();
                } else if (tag == StatsFollow && job.reached == ReadStage::Answered) {
                    job.reached = ReadStage::AllButStats;
                    advance(job, job.reached, snapshot(job));
                }
                continue;
            }
            // The other records are a tag, text and a zero byte, which no path can contain. With
            // "a.mid" the record takes 7 bytes: end is 6, the text is the 5 bytes from 1, and the
            // next record begins at 7.
            const std::size_t end = job.pending.find('\0', at + 1);
            if (end == std::string::npos)
                break;
            // Points into pending, so pending must not change until the loop is done; that is why
            // the consumed part is erased at the very end.
            const std::string_view text(job.pending.data() + at + 1, end - at - 1);
            switch (tag) {
            case WatchingFolder:
                // Must arrive before Opened, which is where the watch numbers are handed to the
                // reading.
                job.watch.folder = std::atoi(std::string(text).c_str());
                break;
            case WatchingParent:
                job.watch.parent = std::atoi(std::string(text).c_str());
                break;
            case Opened:
                helper.answered = true;
                helper.folder.assign(text);
                job.answerBy = Never;
                if (job.reached == ReadStage::Waiting) {
                    job.found.folder.assign(text);
                    job.found.complete = false;
                    job.reached = ReadStage::Answered;
                    // Watches and followed_ are set before the stage moves on, so whoever sees
                    // Answered finds them ready. The block must end before advance(), which locks
                    // the same mutex.
                    if (auto read = job.read.lock()) {
                        std::lock_guard lock(read->mutex_);
                        read->watch_.folder = job.watch.folder;
                        read->watch_.parent = job.watch.parent;
                        read->followed_ = inotifyFollows(mountHolding(job.found.folder).type);
                    }
                    auto answered = std::make_shared<FolderListing>();
                    answered->folder = job.found.folder;
                    answered->complete = false;
                    advance(job, job.reached, std::move(answered));
                }
                break;
            case Looking:
                helper.looking.assign(text);
                helper.target.clear();
                job.statBy = Clock::now() + FolderReading::StatPatience;
                break;
            case LinkTarget:
                helper.target.assign(text);
                // Starts the time over: finding the target and the stat() behind it get 800 ms
                // each, so a link may take about 1.6 seconds before it is passed over.
                job.statBy = Clock::now() + FolderReading::StatPatience;
                break;
            case SubFolder:
            case MidiFile: {
                // Lists hold offsets into names, not pointers, so they stay valid when names
                // grows: after "ab" at 0 and its zero byte, the next name starts at 3.
                const auto offset = static_cast<std::uint32_t>(job.found.names.size());
                append(job.found.names, text);
                job.found.names.push_back('\0');
                (tag == SubFolder ? job.found.subFolders : job.found.midiFiles).push_back(offset);
                break;
            }
            default:
                break;
            }
            at = end + 1;
        }
        job.pending.erase(0, at);
    }

    // Nothing more will come for job: everything is in, or its reader
    // ended early (the folder went away while it was read).
    void finish(Job& job)
    {
        job.answerBy = Never;
        job.statBy = Never;
        if (job.reached == ReadStage::Waiting) {
            advance(job, ReadStage::Failed, nullptr);
            return;
        }
        // Moves found out of the job, so the job is spent afterwards; each caller erases it.
        auto listing = std::make_shared<FolderListing>(std::move(job.found));
        listing->names.shrink_to_fit();
        sortNaturally(listing->names, listing->subFolders);
        sortNaturally(listing->names, listing->midiFiles);
        // Means that no further listing follows. It is set as well when entries were passed over
        // or the reader ended early.
        listing->complete = true;
        advance(job, ReadStage::Done, std::move(listing));
    }

    // The result is dropped if nobody holds the reading any more. Otherwise the reference taken
    // here keeps it alive through the call.
    void advance(Job& job, ReadStage stage, std::shared_ptr<const FolderListing> listing)
    {
        if (auto read = job.read.lock())
            read->advance(stage, std::move(listing));
    }

    int epoll_ = -1;
    int wake_ = -1;
    // Jobs and helpers draw from the same counter. It is atomic because start() counts on the
    // caller's thread and launch() on the reading thread.
    std::atomic<std::uint64_t> lastId_{0};
    // Guards the queues, stuck_ and givingUp_, which callers and the reading thread share.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> incoming_;
    std::vector<std::pair<std::uint64_t, bool>> cancels_;
    std::vector<Stuck> stuck_;
    std::map<std::uint64_t, std::string> givingUp_; // given up, not yet taken in here
    // Held while unstuck_ runs, so replacing the callback waits for a call in progress. The
    // callback itself must not set a new one.
    std::mutex callbackMutex_;
    std::function<void(const std::string&)> unstuck_;
    // The thread's own.
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
    std::map<std::uint64_t, std::unique_ptr<Helper>> helpers_;
    std::vector<char> chunk_;
};

// If no inotify instance can be had, the descriptor stays -1 and the folder is read without
// watches; takeWatch() then returns nothing.
std::shared_ptr<FolderReading> FolderReading::start(const std::string& folder, Options options)
{
    std::shared_ptr<FolderReading> read(new FolderReading);
    read->folder_ = folder;
    if (options.watch)
        read->watch_.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    read->job_ = Readers::instance().start(read, folder, options, read->watch_.inotify);
    return read;
}

// Closes the inotify descriptor only if takeWatch() has not handed it on, as that leaves -1 here.
FolderReading::~FolderReading()
{
    Readers::instance().cancel(job_, false, folder_);
    closeQuietly(watch_.inotify);
}

ReadStage FolderReading::waitFor(ReadStage stage, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    // Failed and Unanswered are tested by name because they come before Answered in the enum: a
    // wait for Done would otherwise sleep until the deadline after a failure.
    moved_.wait_until(lock, deadline, [&] {
        return stage_ == ReadStage::Failed || stage_ == ReadStage::Unanswered || stage_ >= stage;
    });
    return stage_;
}

ReadStage FolderReading::stage() const
{
    std::lock_guard lock(mutex_);
    return stage_;
}

std::shared_ptr<const FolderListing> FolderReading::listing() const
{
    std::lock_guard lock(mutex_);
    return listing_;
}

// Does not call back for progress already made, so a caller should look at stage() after setting
// it. As advance() calls under the same mutex, no old callback is still running when this returns.
void FolderReading::onProgress(std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

FolderWatch FolderReading::takeWatch()
{
    std::lock_guard lock(mutex_);
    if (stage_ < ReadStage::Answered || watch_.inotify < 0)
        return {};
    // The descriptor now belongs to the caller. What remains holds -1, so a second call returns
    // nothing and the destructor closes nothing.
    return std::exchange(watch_, FolderWatch{});
}

bool FolderReading::followed() const
{
    std::lock_guard lock(mutex_);
    return followed_;
}

void FolderReading::abandon()
{
    {
        std::lock_guard lock(mutex_);
        if (stage_ != ReadStage::Waiting)
            return;
        // Set here at once, so waiters wake without the reading thread, and advance() ignores
        // whatever that thread still reports.
        stage_ = ReadStage::Unanswered;
        moved_.notify_all();
    }
    // Called outside the lock, so that the mutex of the reading and that of the reading thread are
    // not held together.
    Readers::instance().cancel(job_, true, folder_);
}

bool FolderReading::refusedAtOnce(const std::string& folder)
{
    return Readers::instance().refused(folder);
}

void FolderReading::onUnstuck(std::function<void(const std::string& folder)> callback)
{
    Readers::instance().onUnstuck(std::move(callback));
}

void FolderReading::advance(ReadStage stage, std::shared_ptr<const FolderListing> listing)
{
    std::lock_guard lock(mutex_);
    if (stage_ == ReadStage::Unanswered)
        return; // given up already
    stage_ = stage;
    // A stage without a listing, such as Failed, leaves the last one in place.
    if (listing)
        listing_ = std::move(listing);
    moved_.notify_all();
    // Runs with mutex_ held, so the callback must not call stage(), listing() or another locking
    // method of this reading on the same thread.
    if (callback_)
        callback_();
}

} // namespace quaverly
