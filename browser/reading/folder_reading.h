// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/folder_listing.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quaverly {

// The stages of a reading.
enum class ReadStage {
    Waiting,     // nothing back yet
    Failed,      // the folder cannot be opened or read
    Unanswered,  // the folder did not answer within FolderReading::AnswerBound
    Answered,    // the folder opened and gave its first entries
    AllButStats, // every entry whose kind the folder itself gives is in;
                 // those whose kind only a stat() tells are still to come
    Done,        // everything is in
};

// Watches on a folder and its parent in an inotify instance of their own;
// the descriptor belongs to whoever holds this.
struct FolderWatch {
    int inotify = -1;
    int folder = -1;
    int parent = -1;
};

// One reading of a folder, in the folder reader: a small program of its
// own, so that a file system that never answers holds only that program,
// never this one: not its window, not its memory and not its end. One
// thread of this program starts every reader, collects what it says, ends
// it when it is given up and collects it when it is gone. Everything here
// may be used from any thread.
//
// A reader that does not answer is ended and given up; while it lingers
// (a FUSE or network request, once sent, keeps it until the server
// answers) it counts as stuck on its folder's volume, or on the volume an
// entry's stat() asked. The same folder is then refused at once, an entry
// that hangs is passed over by every later reading, and a volume with
// MostStuck readers stuck is refused at once, folders and entries alike,
// until one of them ends.
class FolderReading {
public:
    // How long a folder has to answer before it is taken as unreadable.
    static constexpr std::chrono::milliseconds AnswerBound{800};
    // How long each call looking at an entry (its stat(), a link's
    // target) may take before the entry is passed over: as long as a folder.
    static constexpr std::chrono::milliseconds StatPatience = AnswerBound;
    // Readers stuck on one volume before it is refused.
    static constexpr int MostStuck = 4;

    struct Options {
        // Watch the folder where it is read (see takeWatch()).
        bool watch = false;
        // Read the nearest parent that opens when the folder does not.
        bool nearest = false;
    };

    // Starts reading folder (an absolute path).
    static std::shared_ptr<FolderReading> start(const std::string& folder, Options options);
    static std::shared_ptr<FolderReading> start(const std::string& folder) { return start(folder, Options{}); }
    // Gives the reading up if it is still going on: its reader is ended.
    ~FolderReading();

    // Waits until the reading has reached at least stage, or failed, or the
    // deadline passed; returns the stage reached.
    ReadStage waitFor(ReadStage stage, std::chrono::steady_clock::time_point deadline);

    ReadStage stage() const;
    // The latest listing: none before Answered, then one with the folder
    // alone, then what was known, then all.
    std::shared_ptr<const FolderListing> listing() const;
    // Called on the reading thread whenever the listing grows or the
    // reading ends, from now on; an empty function stops the calls.
    void onProgress(std::function<void()> callback);
    // The watches added where the folder was read, from Answered on, once;
    // nothing without Options::watch.
    FolderWatch takeWatch();
    // Whether inotify follows every change of the folder read (see
    // inotifyFollows()); known from Answered on.
    bool followed() const;

    // Gives up a reading that has not answered, as the reading thread does
    // at AnswerBound: its reader counts as stuck while it lingers.
    void abandon();

    // Whether a folder is refused at once: a reader of it is stuck, or its
    // volume has MostStuck stuck.
    static bool refusedAtOnce(const std::string& folder);
    // Called on the reading thread with the folder a stuck reader was
    // reading when it ends at last; an empty function stops the calls.
    static void onUnstuck(std::function<void(const std::string& folder)> callback);

private:
    friend class Readers;
    FolderReading() = default;
    void advance(ReadStage stage, std::shared_ptr<const FolderListing> listing);

    std::uint64_t job_ = 0;
    std::string folder_;
    mutable std::mutex mutex_;
    std::condition_variable moved_;
    ReadStage stage_ = ReadStage::Waiting;
    std::shared_ptr<const FolderListing> listing_;
    std::function<void()> callback_;
    FolderWatch watch_;
    bool followed_ = true;
};

} // namespace quaverly
