// SPDX-License-Identifier: MIT
#include "app/midi_window.h"

#include "app/handlers/app_handlers.h"
#include "app/icon.h"
#include "app/handlers/browser_handlers.h"
#include "app/handlers/playback_handlers.h"

#include <QKeySequence>
#include <QMenuBar>

namespace quaverly {

MIDI::MIDI(std::unique_ptr<SequencerDevice> device, std::shared_ptr<const VolumeSource> volumes)
    : Form(3735, 2280), MMControl(std::move(device))
{
    setWindowTitle(QStringLiteral("Quaverly"));
    setWindowIcon(quaverlyIcon());
    MMControl.setDeviceType("Sequencer");

    QWidget* client = centralWidget();
    DriveBox = new DriveListBox(client, std::move(volumes));
    DirBox = new DirListBox(client);
    FileBox = new FileListBox(client);
    cmbPlay = new toolkit::CommandButton(QStringLiteral("Play"), client);
    cmbStop = new toolkit::CommandButton(QStringLiteral("Stop"), client);
    Timer1 = new toolkit::Timer(100, this);

    place(DriveBox, 0, 0, 1815, 315);
    place(DirBox, 0, 480, 1815, 1155);
    place(FileBox, 1920, 0, 1815, 1620);
    place(cmbPlay, 0, 1800, 1335, 375);
    place(cmbStop, 2400, 1800, 1335, 375);
    cmbStop->setEnabled(false);
    // Screen readers name the lists by their role, not by what they show.
    DriveBox->setAccessibleName(QStringLiteral("Drives"));
    DirBox->setAccessibleName(QStringLiteral("Folders"));
    FileBox->setAccessibleName(QStringLiteral("Files"));
    cmbPlay->setAccessibleName(QStringLiteral("Play"));
    cmbStop->setAccessibleName(QStringLiteral("Stop"));

    setTabOrder(DriveBox, DirBox);
    setTabOrder(DirBox, FileBox);
    setTabOrder(FileBox, cmbPlay);
    setTabOrder(cmbPlay, cmbStop);
    DriveBox->setFocus();

    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuQuit = mnuFile->addAction(QStringLiteral("Quit"));
    mnuQuit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mnuQuit->setShortcutContext(Qt::WindowShortcut);
    addAction(mnuQuit); // Ctrl+Q works anywhere in the window, menu closed
    mnuOptions = menuBar()->addMenu(QStringLiteral("&Options"));
    mnuRepeat = mnuOptions->addMenu(QStringLiteral("Repeat"));
    mnuYes = mnuRepeat->addAction(QStringLiteral("Yes"));
    mnuNo = mnuRepeat->addAction(QStringLiteral("No"));
    mnuYes->setCheckable(true);
    mnuNo->setCheckable(true);
    // The open menus carry their captions too, without the access-key mark.
    mnuFile->setAccessibleName(QStringLiteral("File"));
    mnuOptions->setAccessibleName(QStringLiteral("Options"));
    mnuRepeat->setAccessibleName(QStringLiteral("Repeat"));

    connect(DriveBox, &DriveListBox::changed, this, [this] { DriveBox_Change(*this); });
    // A folder opened on another volume: the drive list shows that volume,
    // as the control it is, before the handler runs and without a change
    // of its own (the user chose a folder, not a drive).
    connect(DirBox, &DirListBox::changed, DriveBox, [this] { DriveBox->showVolumeOf(DirBox->path()); });
    connect(DirBox, &DirListBox::changed, this, [this] { DirBox_Change(*this); });
    connect(cmbPlay, &QPushButton::clicked, this, [this] { cmbPlay_Click(*this); });
    connect(cmbStop, &QPushButton::clicked, this, [this] { cmbStop_Click(*this); });
    connect(Timer1, &toolkit::Timer::tick, this, [this] { Timer1_Timer(*this); });
    connect(mnuQuit, &QAction::triggered, this, [this] { mnuQuit_Click(*this); });
    connect(mnuYes, &QAction::triggered, this, [this] { mnuYes_Click(*this); });
    connect(mnuNo, &QAction::triggered, this, [this] { mnuNo_Click(*this); });
}

MIDI::~MIDI() = default;

void MIDI::load()
{
    Form_Load(*this);
}

} // namespace quaverly
