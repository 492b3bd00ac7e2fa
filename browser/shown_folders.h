// SPDX-License-Identifier: MIT
#pragma once

#include "browser/folder_listing.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <map>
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

    // The folder, symbolic links resolved.
    const std::string& folder() const { return folder_; }
    const std::shared_ptr<const FolderListing>& listing() const { return listing_; }

private:
    friend class ShownFolders;
    ShownFolder() = default;

    std::string folder_;
    std::string asked_; // the path it was opened by
    std::shared_ptr<const FolderListing> listing_;
    std::shared_ptr<FolderRead> reading_; // a reading still going on
    bool rereadWanted_ = false;
    int watch_ = -1;
    QPointer<ShownFolders> owner_;
};

// Reads the folders that the lists open, each once however many lists show
// it, never holding the window thread for long, and watches them so that
// the lists follow what changes on disk. One for the program.
class ShownFolders : public QObject {
    Q_OBJECT
public:
    // How long opening a folder may hold the window thread: a folder that
    // does not answer within it is taken as unreadable.
    static constexpr std::chrono::milliseconds AnswerBound{800};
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

    // The folder at path (absolute, or taken from the current folder). A
    // folder that a list shows already is not read again. Otherwise it is
    // read, waiting at most AnswerBound for it to answer; a folder that
    // did not answer before is not waited for again while that reading
    // goes on.
    Opened open(const std::string& path);

signals:
    // The listing of folder changed: the disk changed, or a reading that
    // outlasted FillWait brought more.
    void changed(const quaverly::ShownFolder* folder);

private:
    explicit ShownFolders(QObject* parent);
    ~ShownFolders() override;

    void follow(const std::shared_ptr<ShownFolder>& shown, const std::shared_ptr<FolderRead>& reading);
    void progressed(const std::weak_ptr<ShownFolder>& shown, const std::shared_ptr<FolderRead>& reading);
    void reread(const std::shared_ptr<ShownFolder>& shown);
    void diskChanged();
    void forget(const ShownFolder& gone);

    friend class ShownFolder;

    std::vector<std::weak_ptr<ShownFolder>> shown_;
    std::map<std::string, std::shared_ptr<FolderRead>> unanswered_;
    int inotify_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    // How many shown folders use each watch: the same folder gives the same one.
    std::map<int, int> watchUsers_;
    QTimer* settle_ = nullptr;
    std::vector<std::weak_ptr<ShownFolder>> changedOnDisk_;
};

} // namespace quaverly
