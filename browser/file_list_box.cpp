// SPDX-License-Identifier: MIT
#include "browser/file_list_box.h"

#include "browser/folder_names.h"

#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QKeyEvent>

#include <utility>
#include <vector>

namespace quaverly {

namespace {

bool endsWithNoCase(std::string_view name, std::string_view suffix)
{
    if (name.size() < suffix.size())
        return false;
    const auto tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// The player plays .mid and .midi files, in any letter case.
bool isMidiName(std::string_view name)
{
    return endsWithNoCase(name, ".mid") || endsWithNoCase(name, ".midi");
}

} // namespace

// The listed names, sorted once when the folder is read; the view asks only
// for the rows it shows.
class FileRows final : public QAbstractListModel {
public:
    explicit FileRows(QObject* parent) : QAbstractListModel(parent) {}

    void reset(std::vector<folders::SortedName> names)
    {
        beginResetModel();
        names_ = std::move(names);
        endResetModel();
    }

    const std::string& bytes(int row) const { return names_[static_cast<std::size_t>(row)].bytes; }

    int find(const std::string& name) const
    {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i].bytes == name)
                return static_cast<int>(i);
        }
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(names_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
            return {};
        return names_[static_cast<std::size_t>(index.row())].display;
    }

private:
    std::vector<folders::SortedName> names_;
};

FileListBox::FileListBox(QWidget* parent) : QListView(parent), rows_(new FileRows(this))
{
    setModel(rows_);
    // Every row has the same height, so the view never measures 100,000 names.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setPath(folders::currentFolder());
}

FileListBox::~FileListBox() = default;

std::string FileListBox::path() const
{
    return path_;
}

void FileListBox::setPath(const std::string& path)
{
    const std::string folder = path.empty() ? path : folders::absolutePath(path);
    // Listing the same folder again keeps the selected name if it is still there.
    const std::string kept = folder == path_ ? fileName() : std::string();
    path_ = folder;
    auto names = folder.empty() ? std::nullopt : folders::readFolder(folder, folders::Want::RegularFiles, isMidiName);
    rows_->reset(names ? folders::sortNaturally(std::move(*names)) : std::vector<folders::SortedName>{});
    if (!kept.empty()) {
        const int row = rows_->find(kept);
        if (row >= 0)
            setCurrentIndex(rows_->index(row));
    }
}

std::string FileListBox::fileName() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return {};
    return rows_->bytes(selected.first().row());
}

void FileListBox::keyPressEvent(QKeyEvent* event)
{
    // With nothing selected yet, the first arrow press selects the row that
    // has the focus mark rather than jumping past it.
    const bool arrow = event->key() == Qt::Key_Down || event->key() == Qt::Key_Up;
    if (arrow && event->modifiers() == Qt::NoModifier && selectionModel()->selectedIndexes().isEmpty()) {
        const QModelIndex current = currentIndex().isValid() ? currentIndex() : rows_->index(0);
        if (current.isValid()) {
            selectionModel()->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect);
            event->accept();
            return;
        }
    }
    QListView::keyPressEvent(event);
}

} // namespace quaverly
