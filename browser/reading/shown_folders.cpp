// SPDX-License-Identifier: MIT
#include "browser/reading/shown_folders.h"

#include "browser/reading/folder_names.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <utility>

#include <malloc.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quaverly {

namespace {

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

std::string baseName(const std::string& path)
{
    return path.substr(path.find_last_of('/') + 1);
}

// A reading started by readAhead() that no open() has taken yet.
struct ReadingAhead {
    std::string folder;
    std::shared_ptr<FolderReading> reading;
};

ReadingAhead& readingAhead()
{
    static ReadingAhead ahead;
    return ahead;
}

void stopWatching(QPointer<QSocketNotifier>& notifier, FolderWatch& watch)
{
    if (notifier) {
        // Off before its descriptor closes; deleted once it is done with.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifier = nullptr;
    if (watch.inotify >= 0)
        ::close(watch.inotify);
    watch = {};
}

} // namespace

ShownFolder::~ShownFolder()
{
    if (reading_)
        reading_->onProgress({});
    stopWatching(notifier_, watch_);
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
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(SettleMs);
    connect(settle_, &QTimer::timeout, this, &ShownFolders::settle);
    // An entry passed over, or a folder refused, because a reader hung on
    // it: once that reader ends, what it hid is read again.
    FolderReading::onUnstuck([this](const std::string& folder) {
        QMetaObject::invokeMethod(this, [this, folder] { unstuck(folder); }, Qt::QueuedConnection);
    });
}

ShownFolders::~ShownFolders()
{
    FolderReading::onUnstuck({});
    for (const auto& weak : shown_) {
        if (auto shown = weak.lock()) {
            if (shown->reading_)
                shown->reading_->onProgress({});
            stopWatching(shown->notifier_, shown->watch_);
        }
    }
}

void ShownFolders::readAhead(const std::string& path)
{
    const std::string folder = folders::absolutePath(path);
    readingAhead() = {folder, FolderReading::start(folder, {.watch = true})};
}

ShownFolders::Opened ShownFolders::open(const std::string& path, Shown how)
{
    const std::string folder = folders::absolutePath(path);
    ReadingAhead ahead = std::exchange(readingAhead(), {});
    std::erase_if(shown_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : shown_) {
        auto shown = weak.lock();
        if (!shown || (shown->folder_ != folder && shown->asked_ != folder))
            continue;
        if (how == Shown::Reread && !shown->followed_ && !shown->reading_ && !FolderReading::refusedAtOnce(folder)) {
            // A share may have changed without a word: read it again, and
            // show what it holds now if that comes quickly.
            reread(shown);
            const auto reading = shown->reading_;
            if (reading && reading->waitFor(ReadStage::Done, std::chrono::steady_clock::now() + FillWait) == ReadStage::Done)
                progressed(shown, reading);
        }
        return {Outcome::Read, shown};
    }
    if (FolderReading::refusedAtOnce(folder))
        return {Outcome::NoAnswer, {}};

    const auto start = std::chrono::steady_clock::now();
    const bool readAhead = ahead.reading && ahead.folder == folder;
    auto reading = readAhead ? std::move(ahead.reading) : FolderReading::start(folder, {.watch = true});
    const ReadStage stage = reading->waitFor(ReadStage::Answered, start + AnswerBound);
    if (stage == ReadStage::Waiting)
        reading->abandon();
    if (stage == ReadStage::Waiting || stage == ReadStage::Unanswered)
        return {Outcome::NoAnswer, {}};
    if (stage == ReadStage::Failed)
        return {Outcome::Unreadable, {}};
    reading->waitFor(ReadStage::Done, start + FillWait);

    std::shared_ptr<ShownFolder> shown(new ShownFolder);
    shown->asked_ = folder;
    shown->owner_ = this;
    shown->followed_ = reading->followed();
    // Added where the folder was read, before its names were: whatever
    // changed since is in the watch's queue already.
    watchWith(shown, reading->takeWatch());
    follow(shown, reading);
    shown->listing_ = reading->listing();
    shown->folder_ = shown->listing_->folder;
    if (reading->stage() == ReadStage::Done)
        progressed(shown, reading);
    shown_.push_back(shown);
    return {Outcome::Read, shown};
}

void ShownFolders::refresh(const std::shared_ptr<ShownFolder>& shown)
{
    if (shown && !shown->followed_ && !shown->reading_ && !FolderReading::refusedAtOnce(shown->folder_))
        reread(shown);
}

void ShownFolders::follow(const std::shared_ptr<ShownFolder>& shown, const std::shared_ptr<FolderReading>& reading)
{
    shown->reading_ = reading;
    std::weak_ptr<ShownFolder> weakShown = shown;
    std::weak_ptr<FolderReading> weakReading = reading;
    // Runs on the reading thread; what it says is taken in here.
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

void ShownFolders::progressed(const std::weak_ptr<ShownFolder>& weak, const std::shared_ptr<FolderReading>& reading)
{
    const auto shown = weak.lock();
    if (!shown || shown->reading_ != reading)
        return;
    const ReadStage stage = reading->stage();
    if (stage == ReadStage::Done || stage == ReadStage::Failed || stage == ReadStage::Unanswered) {
        reading->onProgress({});
        shown->reading_.reset();
        const bool nearest = std::exchange(shown->readingNearest_, false);
        if (stage == ReadStage::Done) {
            auto listing = reading->listing();
            if (FolderWatch watch = reading->takeWatch(); watch.inotify >= 0) {
                watchWith(shown, watch);
                shown->followed_ = reading->followed();
            }
            const bool moved = listing->folder != shown->folder_;
            if (moved && nearest)
                shown->folder_ = shown->asked_ = listing->folder;
            // A reading that found what is shown already changes nothing;
            // one begun before the folder was renamed tells nothing of it.
            const bool stale = moved && !nearest;
            const bool same = !moved && shown->listing_ && shown->listing_->complete && sameNames(*shown->listing_, *listing);
            if (!same && !stale) {
                shown->listing_ = std::move(listing);
                emit changed(shown.get());
            }
        } else if (stage == ReadStage::Failed && !nearest) {
            // The folder went, or can be read no more: the lists go to its
            // nearest parent that opens.
            reread(shown, true);
        } else if (stage == ReadStage::Failed) {
            // Not even that: nothing to show.
            shown->listing_ = emptyListing(shown->folder_);
            emit changed(shown.get());
        }
        // A reading that does not answer leaves what is shown as it is.
        if (shown->rereadWanted_ && !shown->reading_) {
            shown->rereadWanted_ = false;
            reread(shown);
        }
    } else if (stage == ReadStage::AllButStats && !shown->listing_->complete) {
        // A first reading that outlasted the wait: show what is known.
        auto known = reading->listing();
        if (known && known != shown->listing_) {
            shown->listing_ = std::move(known);
            emit changed(shown.get());
        }
    }
}

void ShownFolders::reread(const std::shared_ptr<ShownFolder>& shown, bool nearest)
{
    if (shown->reading_) {
        // What it finds comes after the change; a folder gone makes it fail,
        // and a failed reading looks for the nearest parent.
        shown->rereadWanted_ = true;
        return;
    }
    shown->readingNearest_ = nearest;
    // A folder read anew (its nearest parent) is watched anew; otherwise
    // the watch it has stays.
    follow(shown, FolderReading::start(shown->folder_, {.watch = nearest, .nearest = nearest}));
}

void ShownFolders::watchWith(const std::shared_ptr<ShownFolder>& shown, FolderWatch watch)
{
    stopWatching(shown->notifier_, shown->watch_);
    shown->contentChanged_ = shown->moved_ = shown->gone_ = false;
    shown->moveCookie_ = 0;
    shown->movedTo_.clear();
    shown->watch_ = watch;
    if (watch.inotify < 0)
        return;
    auto* notifier = new QSocketNotifier(watch.inotify, QSocketNotifier::Read, this);
    shown->notifier_ = notifier;
    std::weak_ptr<ShownFolder> weak = shown;
    connect(notifier, &QSocketNotifier::activated, this, [this, weak] { watchTold(weak); });
}

void ShownFolders::watchTold(const std::weak_ptr<ShownFolder>& weak)
{
    const auto shown = weak.lock();
    if (!shown || shown->watch_.inotify < 0)
        return;
    const std::string name = baseName(shown->folder_);
    bool told = false;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(shown->watch_.inotify, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string_view named = event->len > 0 ? std::string_view(event->name) : std::string_view();
            told = true;
            if (event->mask & IN_Q_OVERFLOW) {
                shown->contentChanged_ = true;
            } else if (event->wd == shown->watch_.folder) {
                if (event->mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED))
                    shown->gone_ = true; // and its watch with it
                if (event->mask & IN_MOVE_SELF)
                    shown->moved_ = true;
                // Hidden names are not listed.
                if ((event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) && !named.starts_with('.'))
                    shown->contentChanged_ = true;
            } else if (event->wd == shown->watch_.parent) {
                // The folder renamed in its parent: the two halves of the
                // move share a cookie.
                if ((event->mask & IN_MOVED_FROM) && named == name) {
                    shown->moveCookie_ = event->cookie;
                    shown->movedTo_.clear();
                } else if ((event->mask & IN_MOVED_TO) && shown->moveCookie_ != 0 && event->cookie == shown->moveCookie_) {
                    shown->movedTo_ = named;
                }
            }
        }
    }
    if (told) {
        changedOnDisk_.push_back(shown);
        if (!settle_->isActive())
            settle_->start();
    }
}

void ShownFolders::settle()
{
    auto settling = std::move(changedOnDisk_);
    changedOnDisk_.clear();
    for (const auto& weak : settling) {
        const auto shown = weak.lock();
        if (!shown)
            continue;
        const bool renamed = shown->moved_ && !shown->movedTo_.empty() && !shown->gone_;
        const bool lost = (shown->moved_ || shown->gone_) && !renamed;
        const bool content = shown->contentChanged_;
        const std::string movedTo = shown->movedTo_;
        shown->contentChanged_ = shown->moved_ = shown->gone_ = false;
        shown->moveCookie_ = 0;
        shown->movedTo_.clear();
        if (renamed) {
            // Renamed in its folder: the lists follow it under its new name.
            shown->folder_ = shown->asked_ = folders::childPath(folders::parentFolder(shown->folder_), movedTo);
            emit changed(shown.get());
            reread(shown);
        } else if (lost) {
            // Moved elsewhere or gone: its nearest parent that opens.
            reread(shown, true);
        } else if (content) {
            reread(shown);
        }
    }
}

void ShownFolders::unstuck(const std::string& folder)
{
    for (const auto& weak : shown_) {
        if (auto shown = weak.lock(); shown && (shown->folder_ == folder || shown->asked_ == folder))
            reread(shown);
    }
}

} // namespace quaverly
