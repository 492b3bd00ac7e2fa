// SPDX-License-Identifier: MIT
#pragma once

#include <QListView>
#include <QString>

#include <memory>
#include <string>

namespace quaverly {

class FileRows;
class ShownFolder;

// The MIDI files of one folder. It starts on the current folder, and
// follows what changes on disk in its folder, keeping the selected file
// while it is there. Selecting or double-clicking a name only selects it.
class FileListBox : public QListView {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    ~FileListBox() override;

    // The folder whose files are listed (file-system bytes).
    std::string path() const;
    // Lists the folder at path; a folder that cannot be read, or does not
    // answer in time, lists nothing. Never throws. A folder that the folder
    // list has just read is not read again.
    void setPath(const std::string& path);

    // Bare name of the selected file (file-system bytes); empty when none.
    std::string fileName() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Shows the listing of shown_, keeping the file named kept selected.
    void fill(const std::string& kept);

    FileRows* rows_;
    std::string path_;
    std::shared_ptr<ShownFolder> shown_;
};

} // namespace quaverly
