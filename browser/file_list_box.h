// SPDX-License-Identifier: MIT
#pragma once

#include <QListView>
#include <QString>

#include <string>

namespace quaverly {

class FileRows;

// The MIDI files of one folder. It starts on the current folder. Selecting
// or double-clicking a name only selects it.
class FileListBox : public QListView {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    ~FileListBox() override;

    // The folder whose files are listed (file-system bytes).
    std::string path() const;
    // Lists the folder at path; an unreadable folder lists nothing. Never throws.
    void setPath(const std::string& path);

    // Bare name of the selected file (file-system bytes); empty when none.
    std::string fileName() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    FileRows* rows_;
    std::string path_;
};

} // namespace quaverly
