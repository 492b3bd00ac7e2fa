// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/folder_reading.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace quaverly {

class ShownFolders;

// A folder that one or more lists show: one reading of it, shared by the
// lists, kept current while they show it. It goes, with its watch and its
// memory, when the last list lets go of it.
class ShownFolder {
public:
    ~ShownFolder();

    // The folder, symbolic links resolved. It changes when the folder is
    // renamed, and to its nearest parent that opens when it goes away.
    const std::string& folder() const { return folder_; }
    const std::shared_ptr<const FolderListing>& listing() const { return listing_; }

private:
    friend class ShownFolders;
    ShownFolder() = default;

    std::string folder_;
    std::string asked_; // the path it was opened by
    std::shared_ptr<const FolderListing> listing_;
    std::shared_ptr<FolderReading> reading_; // a reading still going on
    bool readingNearest_ = false;
    bool rereadWanted_ = false;
    // Whether inotify sees every change of the folder; if not, it is read
    // again whenever it is opened or shown again.
    bool followed_ = true;
    FolderWatch watch_;
    QPointer<QSocketNotifier> notifier_;
    // What the watch told since the changes last settled.
    bool contentChanged_ = false;
    bool moved_ = false;
    bool gone_ = false;
    std::uint32_t moveCookie_ = 0;
    std::string movedTo_;
    QPointer<ShownFolders> owner_;
};

// Reads the folders that the lists open, each once however many lists show
// it, never holding the window thread for long and never making it touch a
// file system, and watches them so that the lists follow what changes on
// disk. One for the program.
class ShownFolders : public QObject {
    Q_OBJECT
public:
    // How long opening a folder may hold the window thread: a folder that
    // does not answer within it is taken as unreadable.
    static constexpr std::chrono::milliseconds AnswerBound = FolderReading::AnswerBound;
    // How long opening a folder that answered waits for all of its entries
    // before the list shows it and fills in what comes later.
    static constexpr std::chrono::milliseconds FillWait{250};

    static ShownFolders& instance();

    // Starts reading the folder at path now, before any list asks for it:
    // called before the toolkit starts, the reading runs meanwhile. The
    // next open() takes this reading when it asks for the same folder, and
    // lets it go either way. Needs no instance; window thread only.
    static void readAhead(const std::string& path);

    enum class Outcome { Read, Unreadable, NoAnswer };
    struct Opened {
        Outcome outcome;
        std::shared_ptr<ShownFolder> folder; // set when Read
    };
    // What opening a folder that a list shows already does.
    enum class Shown {
        Reread, // read it again where inotify cannot follow it
        AsIs,   // take it as it is (a list following another)
    };

    // The folder at path (absolute, or taken from the current folder). A
    // folder that a list shows already is not read again, but where
    // inotify cannot follow it (Shown::Reread). Otherwise it is read,
    // waiting at most AnswerBound for it to answer; a folder whose reading
    // did not answer, or whose volume has too many that did not, is
    // refused at once while they hang.
    Opened open(const std::string& path, Shown shown = Shown::Reread);

    // The window is shown again: folders that inotify cannot follow are
    // read again. Never waits.
    void refresh(const std::shared_ptr<ShownFolder>& shown);

signals:
    // The listing of folder changed: the disk changed, or a reading that
    // outlasted FillWait brought more; or the folder itself moved (see
    // ShownFolder::folder()).
    void changed(const quaverly::ShownFolder* folder);

private:
    explicit ShownFolders(QObject* parent);
    ~ShownFolders() override;

    void follow(const std::shared_ptr<ShownFolder>& shown, const std::shared_ptr<FolderReading>& reading);
    void progressed(const std::weak_ptr<ShownFolder>& shown, const std::shared_ptr<FolderReading>& reading);
    void reread(const std::shared_ptr<ShownFolder>& shown, bool nearest = false);
    void watchWith(const std::shared_ptr<ShownFolder>& shown, FolderWatch watch);
    void watchTold(const std::weak_ptr<ShownFolder>& shown);
    void settle();
    void unstuck(const std::string& folder);

    friend class ShownFolder;

    std::vector<std::weak_ptr<ShownFolder>> shown_;
    QTimer* settle_ = nullptr;
    std::vector<std::weak_ptr<ShownFolder>> changedOnDisk_;
};

} // namespace quaverly
