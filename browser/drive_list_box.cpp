// SPDX-License-Identifier: MIT
#include "browser/drive_list_box.h"

#include "browser/reading/folder_names.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFile>
#include <QFontMetrics>
#include <QSignalBlocker>

#include <algorithm>

namespace quaverly {

namespace {

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString label(const Volume& volume)
{
    const QString mountPoint = folders::displayName(volume.mountPoint);
    if (volume.name.isEmpty() || volume.name == mountPoint)
        return mountPoint;
    return QStringLiteral("%1 (%2)").arg(volume.name, mountPoint);
}

} // namespace

namespace {

// Qt names a combo box after the item it shows; a screen reader should hear
// the list's own name ("Drives") and the chosen volume as its value. The
// desktop's accessibility bridge passes a combo box's value on as its text,
// so the chosen volume is offered as read-only text too.
class DriveListAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit DriveListAccessible(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return shown();
        return QAccessibleWidget::text(kind);
    }

    // The text: the chosen volume as shown, which the user cannot edit.
    QString text(int start, int end) const override
    {
        const QString value = shown();
        start = std::clamp(start, 0, int(value.size()));
        end = end < 0 ? int(value.size()) : std::clamp(end, start, int(value.size()));
        return value.mid(start, end - start);
    }
    int characterCount() const override { return int(shown().size()); }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    QString shown() const { return static_cast<const QComboBox*>(widget())->currentText(); }
};

QAccessibleInterface* driveListAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("quaverly::DriveListBox") && object && object->isWidgetType())
        return new DriveListAccessible(static_cast<QComboBox*>(object));
    return nullptr;
}

} // namespace

DriveListBox::DriveListBox(QWidget* parent, std::shared_ptr<const VolumeSource> volumes)
    : QComboBox(parent), volumes_(std::move(volumes))
{
    static const bool accessibleInstalled = (QAccessible::installFactory(driveListAccessible), true);
    (void)accessibleInstalled;
    setEditable(false);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Any choice of the user, by mouse, keys or wheel, moves the current
    // index; changes made here are made with signals blocked.
    connect(this, &QComboBox::currentIndexChanged, this, &DriveListBox::userChose);
    setDrive(folders::currentFolder());
}

std::string DriveListBox::drive() const
{
    return drive_;
}

void DriveListBox::setDrive(const std::string& path)
{
    if (!showVolume(path))
        return;
    emit changed();
}

void DriveListBox::showVolumeOf(const std::string& path)
{
    showVolume(path);
}

bool DriveListBox::showVolume(const std::string& path)
{
    const std::string folder = folders::absolutePath(path);
    // The volume that holds the folder, also one of a kind the list does
    // not offer by itself: it is added while selected.
    const Volume holding = volumes_ ? volumes_->holding(folder) : Volume{"/", QStringLiteral("/")};
    refill();
    if (holding.mountPoint == drive_)
        return false;
    select(holding);
    return true;
}

void DriveListBox::showPopup()
{
    // Media plugged in or pulled out since the last look show up now; the
    // selected drive stays, so the value does not change.
    refill();
    if (QAbstractItemView* list = view()) {
        int widest = width();
        const QFontMetrics metrics(list->font());
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, metrics.horizontalAdvance(itemText(i)) + 32);
        list->setMinimumWidth(widest);
    }
    QComboBox::showPopup();
}

void DriveListBox::refill()
{
    std::vector<Volume> found = volumes_ ? volumes_->volumes() : std::vector<Volume>{};
    std::sort(found.begin(), found.end(),
              [](const Volume& a, const Volume& b) { return a.mountPoint < b.mountPoint; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Volume& a, const Volume& b) { return a.mountPoint == b.mountPoint; }),
                found.end());

    const QSignalBlocker blocker(this);
    const int old = currentIndex();
    const QString selectedLabel = old >= 0 ? itemText(old) : QString();
    clear();
    int selected = -1;
    for (const Volume& volume : found) {
        if (!drive_.empty() && volume.mountPoint == drive_)
            selected = count();
        addItem(label(volume), bytesOf(volume.mountPoint));
    }
    if (selected < 0 && !drive_.empty()) {
        // The selected drive went away: it keeps its entry while selected.
        const auto place = std::lower_bound(found.begin(), found.end(), drive_,
                                            [](const Volume& v, const std::string& m) { return v.mountPoint < m; });
        selected = static_cast<int>(place - found.begin());
        insertItem(selected, selectedLabel.isEmpty() ? folders::displayName(drive_) : selectedLabel,
                   bytesOf(drive_));
    }
    setCurrentIndex(selected);
}

void DriveListBox::select(const Volume& volume)
{
    const QSignalBlocker blocker(this);
    drive_ = volume.mountPoint;
    const int index = findData(bytesOf(volume.mountPoint));
    if (index >= 0) {
        setCurrentIndex(index);
        return;
    }
    // Not among the volumes listed (the root fallback): add it.
    addItem(label(volume), bytesOf(volume.mountPoint));
    setCurrentIndex(count() - 1);
}

void DriveListBox::userChose(int index)
{
    if (index < 0)
        return;
    const QByteArray bytes = itemData(index).toByteArray();
    std::string mountPoint(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (mountPoint == drive_)
        return;
    drive_ = std::move(mountPoint);
    emit changed();
}

} // namespace quaverly
