// SPDX-License-Identifier: MIT
#include "browser/shown_folders.h"

#include "browser/folder_names.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <malloc.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quaverly {

namespace {

// Names coming, going or renamed in a folder, and the folder itself going.
constexpr std::uint32_t WatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Changes seen within this time are taken in by one reading.
constexpr int SettleMs = 100;
// Listings larger than this give their memory back to the system when they go.
constexpr std::size_t LargeListing = 1 << 20;

std::shared_ptr<const FolderListing> emptyListing(const std::string& folder)
{
    auto listing = std::make_shared<FolderListing>();
    listing->folder = folder;
    return listing;
}

bool sameNames(const FolderListing& a, const FolderListing& b)
{
    const auto same = [&](const LargeVector<std::uint32_t>& inA, const LargeVector<std::uint32_t>& inB) {
        return std::equal(inA.begin(), inA.end(), inB.begin(), inB.end(),
                          [&](std::uint32_t x, std::uint32_t y) { return a.name(x) == b.name(y); });
    };
    return a.folder == b.folder && same(a.subFolders, b.subFolders) && same(a.midiFiles, b.midiFiles);
}

// A reading started by readAhead() that no open() has taken yet.
struct ReadingAhead {
    std::string folder;
    std::shared_ptr<FolderRead> reading;
};

ReadingAhead& readingAhead()
{
    static ReadingAhead ahead;
    return ahead;
}

} // namespace

ShownFolder::~ShownFolder()
{
    if (reading_)
        reading_->onProgress({});
    if (owner_)
        owner_->forget(*this);
    const bool large = listing_ && listing_->names.size() > LargeListing;
    listing_.reset();
    if (large && owner_) {
        // A big folder left: what the views took for it goes back too, once
        // they have laid out what they show now.
        QTimer::singleShot(500, owner_.data(), [] { ::malloc_trim(0); });
    }
}

ShownFolders& ShownFolders::instance()
{
    static QPointer<ShownFolders> one;
    if (!one)
        one = new ShownFolders(QCoreApplication::instance());
    return *one;
}

ShownFolders::ShownFolders(QObject* parent) : QObject(parent)
{
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) {
        notifier_ = new QSocketNotifier(inotify_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ShownFolders::diskChanged);
    }
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(SettleMs);
    connect(settle_, &QTimer::timeout, this, [this] {
        auto changed = std::move(changedOnDisk_);
        changedOnDisk_.clear();
        for (const auto& weak : changed) {
            if (auto shown = weak.lock())
                reread(shown);
        }
    });
}

ShownFolders::~ShownFolders()
{
    for (const auto& weak : shown_) {
        if (auto shown = weak.lock()) {
            if (shown->reading_)
                shown->reading_->onProgress({});
        }
    }
    if (inotify_ >= 0)
        ::close(inotify_);
}

void ShownFolders::readAhead(const std::string& path)
{
    const std::string folder = folders::absolutePath(path);
    readingAhead() = {folder, FolderRead::start(folder)};
}

ShownFolders::Opened ShownFolders::open(const std::string& path)
{
    const std::string folder = folders::absolutePath(path);
    ReadingAhead ahead = std::exchange(readingAhead(), {});
    std::erase_if(shown_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : shown_) {
        if (auto shown = weak.lock(); shown && (shown->folder_ == folder || shown->asked_ == folder))
            return {Outcome::Read, shown};
    }
    std::erase_if(unanswered_, [](const auto& entry) { return entry.second->stage() != ReadStage::Waiting; });
    if (unanswered_.contains(folder))
        return {Outcome::NoAnswer, {}};

    const auto start = std::chrono::steady_clock::now();
    const bool readAhead = ahead.reading && ahead.folder == folder;
    auto reading = readAhead ? std::move(ahead.reading) : FolderRead::start(folder);
    const ReadStage stage = reading->waitFor(ReadStage::Answered, start + AnswerBound);
    if (stage == ReadStage::Waiting) {
        unanswered_.emplace(folder, std::move(reading));
        return {Outcome::NoAnswer, {}};
    }
    if (stage == ReadStage::Failed)
        return {Outcome::Unreadable, {}};
    reading->waitFor(ReadStage::Done, start + FillWait);

    std::shared_ptr<ShownFolder> shown(new ShownFolder);
    shown->asked_ = folder;
    shown->owner_ = this;
    follow(shown, reading);
    shown->listing_ = reading->listing();
    shown->folder_ = shown->listing_->folder;
    if (reading->stage() == ReadStage::Done)
        progressed(shown, reading);
    if (inotify_ >= 0) {
        // The folder has just answered, so looking it up again is quick.
        shown->watch_ = ::inotify_add_watch(inotify_, shown->folder_.c_str(), WatchedChanges);
        if (shown->watch_ >= 0)
            ++watchUsers_[shown->watch_];
    }
    if (readAhead && shown->watch_ >= 0) {
        // That reading began well before the watch: what changed meanwhile
        // comes with one more reading, after the window is up.
        changedOnDisk_.push_back(shown);
        if (!settle_->isActive())
            settle_->start();
    }
    shown_.push_back(shown);
    return {Outcome::Read, shown};
}

void ShownFolders::follow(const std::shared_ptr<ShownFolder>& shown, const std::shared_ptr<FolderRead>& reading)
{
    shown->reading_ = reading;
    std::weak_ptr<ShownFolder> weakShown = shown;
    std::weak_ptr<FolderRead> weakReading = reading;
    // Runs on the reading's own thread; what it says is taken in here.
    const auto tell = [this, weakShown, weakReading] {
        QMetaObject::invokeMethod(
            this,
            [this, weakShown, weakReading] {
                if (auto read = weakReading.lock())
                    progressed(weakShown, read);
            },
            Qt::QueuedConnection);
    };
    reading->onProgress(tell);
    // What it reached before it could tell anyone.
    tell();
}

void ShownFolders::progressed(const std::weak_ptr<ShownFolder>& weak, const std::shared_ptr<FolderRead>& reading)
{
    const auto shown = weak.lock();
    if (!shown || shown->reading_ != reading)
        return;
    const ReadStage stage = reading->stage();
    if (stage == ReadStage::Done || stage == ReadStage::Failed) {
        reading->onProgress({});
        shown->reading_.reset();
        // A folder that cannot be read any more (gone) shows nothing.
        auto listing = stage == ReadStage::Done ? reading->listing() : emptyListing(shown->folder_);
        // A reading that found what is shown already changes nothing.
        const bool same = shown->listing_ && shown->listing_->complete && sameNames(*shown->listing_, *listing);
        if (!same) {
            shown->listing_ = std::move(listing);
            emit changed(shown.get());
        }
        if (shown->rereadWanted_) {
            shown->rereadWanted_ = false;
            reread(shown);
        }
    } else if (stage == ReadStage::Known && !shown->listing_->complete) {
        // A first reading that outlasted the wait: show what is known.
        auto known = reading->listing();
        if (known && known != shown->listing_) {
            shown->listing_ = std::move(known);
            emit changed(shown.get());
        }
    }
}

void ShownFolders::reread(const std::shared_ptr<ShownFolder>& shown)
{
    if (shown->reading_) {
        shown->rereadWanted_ = true;
        return;
    }
    follow(shown, FolderRead::start(shown->folder_));
}

void ShownFolders::diskChanged()
{
    alignas(inotify_event) char buffer[1 << 16];
    std::set<int> watches;
    std::set<int> ended;
    bool overflow = false;
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW)
                overflow = true;
            if (event->mask & IN_IGNORED)
                ended.insert(event->wd); // the folder went, and its watch with it
            if (event->len > 0 && event->name[0] == '.')
                continue; // hidden names are not listed
            watches.insert(event->wd);
        }
    }
    for (const auto& weak : shown_) {
        const auto shown = weak.lock();
        if (!shown || shown->watch_ < 0)
            continue;
        if (overflow || watches.contains(shown->watch_)) {
            changedOnDisk_.push_back(shown);
            if (!settle_->isActive())
                settle_->start();
        }
        if (ended.contains(shown->watch_))
            shown->watch_ = -1;
    }
    for (const int watch : ended)
        watchUsers_.erase(watch);
}

void ShownFolders::forget(const ShownFolder& gone)
{
    if (gone.watch_ < 0)
        return;
    const auto users = watchUsers_.find(gone.watch_);
    if (users != watchUsers_.end() && --users->second == 0) {
        ::inotify_rm_watch(inotify_, gone.watch_);
        watchUsers_.erase(users);
    }
}

} // namespace quaverly
