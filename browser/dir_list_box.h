// SPDX-License-Identifier: MIT
#pragma once

#include <QListView>

#include <stdexcept>
#include <string>

namespace quaverly {

class FolderRows;

// Raised when the directory list cannot move to a folder; the list keeps
// the path it had.
class DirectoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folders from the volume's root down to the open folder, then the
// sub-folders of the open folder. A double-click or Enter opens the
// highlighted folder. It starts on the current folder.
class DirListBox : public QListView {
    Q_OBJECT
public:
    explicit DirListBox(QWidget* parent = nullptr);
    ~DirListBox() override;

    // Full path of the open folder (file-system bytes).
    std::string path() const;

    // Opens the folder at path. Throws DirectoryError, keeping the old path,
    // when the folder cannot be listed. Emits changed() before returning when
    // the path changes, never when it stays the same.
    void setPath(const std::string& path);

signals:
    void changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Opens the folder of the row, as the user asked; a folder that cannot
    // be opened leaves the list where it is.
    void openRow(const QModelIndex& index);

    FolderRows* rows_;
    std::string path_;
};

} // namespace quaverly
