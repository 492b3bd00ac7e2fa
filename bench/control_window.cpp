// SPDX-License-Identifier: MIT
// The player's window with none of its logic: a menu bar, a combo box, two
// lists and two buttons in the player's places, empty. Beside the player's
// start-up time it shows what the program's own code adds to showing Qt
// widgets.
#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Control"));
    auto* client = new QWidget(&window);
    window.setCentralWidget(client);
    client->setFixedSize(249, 152); // the player's client area at 96 DPI

    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("Quit"));
    QMenu* repeat = window.menuBar()->addMenu(QStringLiteral("&Options"))->addMenu(QStringLiteral("Repeat"));
    repeat->addAction(QStringLiteral("Yes"))->setCheckable(true);
    repeat->addAction(QStringLiteral("No"))->setCheckable(true);

    (new QComboBox(client))->setGeometry(0, 0, 121, 21);
    (new QListView(client))->setGeometry(0, 32, 121, 77);
    (new QListView(client))->setGeometry(128, 0, 121, 108);
    QFont bold = QApplication::font();
    bold.setBold(true);
    auto* play = new QPushButton(QStringLiteral("Play"), client);
    play->setFont(bold);
    play->setGeometry(0, 120, 89, 25);
    auto* stop = new QPushButton(QStringLiteral("Stop"), client);
    stop->setFont(bold);
    stop->setGeometry(160, 120, 89, 25);
    stop->setEnabled(false);

    window.layout()->setSizeConstraint(QLayout::SetFixedSize);
    window.show();
    return QApplication::exec();
}
