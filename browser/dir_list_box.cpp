// SPDX-License-Identifier: MIT
#include "browser/dir_list_box.h"

#include "browser/reading/folder_names.h"
#include "browser/reading/shown_folders.h"
#include "browser/reading/volume_source.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <algorithm>
#include <utility>
#include <vector>

namespace quaverly {

namespace {

constexpr int IndentRole = Qt::UserRole + 1;
constexpr int IndentPixels = 10;
// Past this depth the line down to the open folder stops moving right, so
// that deep folders keep room for their names.
constexpr int DeepestIndent = 3;

// A folder glyph drawn once, open or closed. Drawn rather than taken from
// the icon theme: looking a theme icon up reads the theme's whole index,
// which was the largest single cost of showing the window.
QPixmap drawFolder(bool open, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 16.0, size / 16.0);
    const QColor outline(0x8a, 0x6d, 0x1e);
    painter.setPen(QPen(outline, 0.8));
    QPainterPath back;
    back.moveTo(1.5, 3.5);
    back.lineTo(6.0, 3.5);
    back.lineTo(7.5, 5.0);
    back.lineTo(14.5, 5.0);
    back.lineTo(14.5, 13.5);
    back.lineTo(1.5, 13.5);
    back.closeSubpath();
    painter.setBrush(QColor(0xd9, 0xa8, 0x3a));
    painter.drawPath(back);
    QPainterPath front;
    if (open) {
        // The front flap tipped forward, showing the folder's inside.
        front.moveTo(3.5, 7.5);
        front.lineTo(15.5, 7.5);
        front.lineTo(13.0, 13.5);
        front.lineTo(1.5, 13.5);
    } else {
        front.moveTo(1.5, 6.5);
        front.lineTo(14.5, 6.5);
        front.lineTo(14.5, 13.5);
        front.lineTo(1.5, 13.5);
    }
    front.closeSubpath();
    painter.setBrush(QColor(0xf4, 0xcf, 0x6e));
    painter.drawPath(front);
    return pixmap;
}

const QIcon& folderIcon(bool open)
{
    static const auto make = [](bool isOpen) {
        QIcon icon;
        for (const int size : {16, 32, 64})
            icon.addPixmap(drawFolder(isOpen, size));
        return icon;
    };
    static const QIcon openIcon = make(true);
    static const QIcon closedIcon = make(false);
    return open ? openIcon : closedIcon;
}

// Indents each row by its place in the tree.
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
    static int indent(const QModelIndex& index) { return index.data(IndentRole).toInt() * IndentPixels; }
};

} // namespace

// The rows of the list: the open folder's line from the volume's top down,
// then its sub-folders one step further in.
class FolderRows final : public QAbstractListModel {
public:
    struct Row {
        std::string path;
        QString label;
        int indent;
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
    int find(const std::string& path) const
    {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].path == path)
                return static_cast<int>(i);
        }
        return -1;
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
            return r.label;
        case Qt::ToolTipRole:
            return folders::displayName(r.path); // the whole path, however deep
        case Qt::DecorationRole:
            return folderIcon(r.open);
        case IndentRole:
            return r.indent;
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
    // A long name keeps its start and its end.
    setTextElideMode(Qt::ElideMiddle);
    connect(this, &QListView::doubleClicked, this, &DirListBox::openRow);
    connect(&ShownFolders::instance(), &ShownFolders::changed, this, [this](const ShownFolder* folder) {
        if (folder != shown_.get())
            return;
        if (shown_->folder() != path_) {
            // The open folder was renamed, or went and its nearest parent
            // is shown: the path changes as if it had been opened.
            path_ = shown_->folder();
            fill(path_);
            emit changed();
            return;
        }
        const QModelIndex current = currentIndex();
        // A copy: fill() replaces the rows.
        std::string highlighted = current.isValid() ? rows_->row(current.row()).path : path_;
        fill(highlighted);
    });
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
    const std::string asked = folders::absolutePath(path);
    auto opened = ShownFolders::instance().open(asked);
    if (opened.outcome == ShownFolders::Outcome::NoAnswer)
        throw DirectoryError(asked + " does not answer");
    if (opened.outcome != ShownFolders::Outcome::Read)
        throw DirectoryError("cannot list " + asked);
    shown_ = std::move(opened.folder);
    const std::string folder = shown_->folder();
    fill(folder);

    if (folder == path_)
        return;
    path_ = folder;
    emit changed();
}

void DirListBox::fill(const std::string& highlighted)
{
    const std::string& folder = shown_->folder();
    // The line from the top of the volume that holds the folder down to it.
    std::vector<FolderRows::Row> rows;
    const std::string top = mountPointOf(folder);
    rows.push_back({top, folders::displayName(top), 0, true});
    std::size_t start = top == "/" ? 1 : top.size() + 1;
    while (start < folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        const int depth = std::min(static_cast<int>(rows.size()), DeepestIndent);
        rows.push_back({folder.substr(0, end), folders::displayName(folder.substr(start, end - start)), depth, true});
        start = end + 1;
    }
    const int inside = rows.back().indent + 1;
    const FolderListing& listing = *shown_->listing();
    rows.reserve(rows.size() + listing.subFolders.size());
    for (const std::uint32_t offset : listing.subFolders) {
        const std::string_view name = listing.name(offset);
        rows.push_back({folders::childPath(folder, name), folders::displayName(name), inside, false});
    }
    rows_->reset(std::move(rows));
    const int row = rows_->find(highlighted);
    setCurrentIndex(rows_->index(row >= 0 ? row : rows_->openRow()));
}

void DirListBox::changeEvent(QEvent* event)
{
    QListView::changeEvent(event);
    // The window shown again: a folder on a share is read again, as the
    // share may have changed meanwhile without a word.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && shown_)
        ShownFolders::instance().refresh(shown_);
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
        // No permission, gone, or it does not answer: stay where we are.
        QApplication::beep();
    }
}

} // namespace quaverly
