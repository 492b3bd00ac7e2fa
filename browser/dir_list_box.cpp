// SPDX-License-Identifier: MIT
#include "browser/dir_list_box.h"

#include "browser/folder_names.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QKeyEvent>
#include <QStyle>
#include <QStyledItemDelegate>

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace quaverly {

namespace {

constexpr int DepthRole = Qt::UserRole + 1;
constexpr int IndentPixels = 10;

// Indents each row by its depth in the tree.
class IndentDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented(option);
        indented.rect.adjust(indent(index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(indent(index), 0);
    }

private:
    static int indent(const QModelIndex& index) { return index.data(DepthRole).toInt() * IndentPixels; }
};

// The top folder of the volume that holds folder: going up stops where the
// parent lies on another device (a mount point) or cannot be looked at.
std::string volumeTop(const std::string& folder)
{
    struct stat here {};
    if (::stat(folder.c_str(), &here) != 0)
        return folder;
    std::string top = folder;
    while (top != "/") {
        const std::string parent = folders::parentFolder(top);
        struct stat up {};
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != here.st_dev)
            break;
        top = parent;
    }
    return top;
}

} // namespace

// The rows of the list: the open folder's line from the volume's top down,
// then its sub-folders one step further in.
class FolderRows final : public QAbstractListModel {
public:
    struct Row {
        std::string path;
        QString label;
        int depth;
        bool open; // on the line to the open folder
    };

    explicit FolderRows(QObject* parent) : QAbstractListModel(parent) {}

    void reset(std::vector<Row> rows)
    {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }

    const Row& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    int openRow() const
    {
        int last = -1;
        for (std::size_t i = 0; i < rows_.size() && rows_[i].open; ++i)
            last = static_cast<int>(i);
        return last;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const Row& r = row(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return role == Qt::DisplayRole ? r.label : folders::displayName(r.path);
        case Qt::DecorationRole:
            return QApplication::style()->standardIcon(r.open ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon);
        case DepthRole:
            return r.depth;
        default:
            return {};
        }
    }

private:
    std::vector<Row> rows_;
};

DirListBox::DirListBox(QWidget* parent) : QListView(parent), rows_(new FolderRows(this))
{
    setModel(rows_);
    setItemDelegate(new IndentDelegate(this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QListView::doubleClicked, this, &DirListBox::openRow);
    const std::string start = folders::currentFolder();
    try {
        setPath(start);
    } catch (const DirectoryError&) {
        // The current folder cannot be listed: show its path with no rows.
        path_ = start;
    }
}

DirListBox::~DirListBox() = default;

std::string DirListBox::path() const
{
    return path_;
}

void DirListBox::setPath(const std::string& path)
{
    if (path.empty())
        throw DirectoryError("no folder given");
    const std::string folder = folders::absolutePath(path);
    auto children = folders::readFolder(folder, folders::Want::Folders);
    if (!children)
        throw DirectoryError("cannot list " + folder);

    // The line from the volume's top down to the folder.
    std::vector<FolderRows::Row> rows;
    const std::string top = volumeTop(folder);
    rows.push_back({top, folders::displayName(top), 0, true});
    std::size_t start = top == "/" ? 1 : top.size() + 1;
    while (start < folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        const std::string name = folder.substr(start, end - start);
        rows.push_back({folder.substr(0, end), folders::displayName(name), static_cast<int>(rows.size()), true});
        start = end + 1;
    }
    const int depth = static_cast<int>(rows.size());
    // Like a drive's folder tree, the list stays on one volume: a folder on
    // which another volume is mounted is reached through the drive list.
    struct stat here {};
    const bool knowDevice = ::stat(folder.c_str(), &here) == 0;
    for (auto& child : folders::sortNaturally(std::move(*children))) {
        std::string childFolder = folders::childPath(folder, child.bytes);
        struct stat there {};
        if (knowDevice && ::stat(childFolder.c_str(), &there) == 0 && there.st_dev != here.st_dev)
            continue;
        rows.push_back({std::move(childFolder), std::move(child.display), depth, false});
    }
    rows_->reset(std::move(rows));
    setCurrentIndex(rows_->index(rows_->openRow()));

    if (folder == path_)
        return;
    path_ = folder;
    emit changed();
}

void DirListBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openRow(currentIndex());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void DirListBox::openRow(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    try {
        setPath(rows_->row(index.row()).path);
    } catch (const DirectoryError&) {
        // No permission, or it went away: stay where we are.
        QApplication::beep();
    }
}

} // namespace quaverly
