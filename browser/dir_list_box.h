// SPDX-License-Identifier: MIT
#pragma once

#include <QListView>

#include <memory>
#include <stdexcept>
#include <string>

namespace quaverly {

class FolderRows;
class ShownFolder;

// Raised when the directory list cannot move to a folder; the list keeps
// the path it had.
class DirectoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folders from the volume's root down to the open folder, then the
// sub-folders of the open folder, links to folders and folders of other
// volumes among them. A double-click or Enter opens the highlighted folder.
// It starts on the current folder, and follows what changes on disk in the
// open folder without raising changed(), unless the open folder itself is
// renamed or goes: then it moves to its new name, or its nearest parent.
class DirListBox : public QListView {
    Q_OBJECT
public:
    explicit DirListBox(QWidget* parent = nullptr);
    ~DirListBox() override;

    // Full path of the open folder (file-system bytes), symbolic links
    // resolved.
    std::string path() const;

    // Opens the folder at path. Throws DirectoryError, keeping the old path,
    // when the folder cannot be listed or does not answer in time. Emits
    // changed() before returning when the path changes, never when it stays
    // the same.
    void setPath(const std::string& path);

signals:
    void changed();

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Opens the folder of the row, as the user asked; a folder that cannot
    // be opened leaves the list where it is.
    void openRow(const QModelIndex& index);
    // Lays out the rows for the shown folder, the highlight kept on the
    // folder it was on when that is still listed.
    void fill(const std::string& highlighted);

    FolderRows* rows_;
    std::string path_;
    std::shared_ptr<ShownFolder> shown_;
};

} // namespace quaverly
