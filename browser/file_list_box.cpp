// SPDX-License-Identifier: MIT
#include "browser/file_list_box.h"

#include "browser/reading/folder_names.h"
#include "browser/reading/shown_folders.h"

#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QScrollBar>

#include <utility>

namespace quaverly {

// The listed names, in the order of the shared listing; the view asks only
// for the rows it shows, and each is turned into text when asked for.
class FileRows final : public QAbstractListModel {
public:
    explicit FileRows(QObject* parent) : QAbstractListModel(parent) {}

    void reset(std::shared_ptr<const FolderListing> listing)
    {
        beginResetModel();
        listing_ = std::move(listing);
        endResetModel();
    }

    std::string bytes(int row) const { return std::string(nameAt(row)); }

    int find(const std::string& name) const
    {
        for (int row = 0; row < rowCount(); ++row) {
            if (nameAt(row) == name)
                return row;
        }
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() || !listing_ ? 0 : static_cast<int>(listing_->midiFiles.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || !index.isValid() || index.row() >= rowCount())
            return {};
        return folders::displayName(nameAt(index.row()));
    }

private:
    std::string_view nameAt(int row) const { return listing_->name(listing_->midiFiles[static_cast<std::size_t>(row)]); }

    std::shared_ptr<const FolderListing> listing_;
};

FileListBox::FileListBox(QWidget* parent) : QListView(parent), rows_(new FileRows(this))
{
    setModel(rows_);
    // Every row has the same height, so the view never measures a million names.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideMiddle);
    connect(&ShownFolders::instance(), &ShownFolders::changed, this, [this](const ShownFolder* folder) {
        if (folder != shown_.get())
            return;
        // The disk changed under the list: the selection stays on its file,
        // and the list where it was scrolled to (and on its folder, renamed).
        path_ = shown_->folder();
        const int scrolled = verticalScrollBar()->value();
        fill(fileName());
        verticalScrollBar()->setValue(scrolled);
    });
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
    std::shared_ptr<ShownFolder> shown;
    if (!folder.empty()) {
        // The folder list has just read it, as it does: taken as it is.
        auto opened = ShownFolders::instance().open(folder, ShownFolders::Shown::AsIs);
        if (opened.outcome == ShownFolders::Outcome::Read)
            shown = std::move(opened.folder);
    }
    // Listing the same folder again (under a new name, too) keeps the
    // selected name if it is still there.
    const std::string kept = folder == path_ || (shown && shown == shown_) ? fileName() : std::string();
    path_ = folder;
    // The folder left goes (and its memory) before the next one is shown.
    rows_->reset({});
    shown_ = std::move(shown);
    fill(kept);
}

void FileListBox::fill(const std::string& kept)
{
    rows_->reset(shown_ ? shown_->listing() : nullptr);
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
