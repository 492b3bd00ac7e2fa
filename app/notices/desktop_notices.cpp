// SPDX-License-Identifier: MIT
#include "app/notices/desktop_notices.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace quaverly {

// Converts both texts to Qt strings and posts a job to the application object, whose thread then
// builds one Notify call and sends it over the session bus.
void DesktopNotices::tell(const std::string& summary, const std::string& body)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued even when the caller is already on the main thread, so no bus work runs inside
    // tell(). The captures own their copies, so the caller's strings may die first.
    QMetaObject::invokeMethod(
        app,
        [summary = QString::fromStdString(summary), body = QString::fromStdString(body)] {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.isConnected())
                return;
            auto message = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
            // The desktop entry lets the server group and badge the notice as
            // the application's.
            const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("io.github.quaverly.Quaverly")}};
            // Argument types form the D-Bus signature, so 0u must stay unsigned; it replaces no
            // earlier notice, and -1 leaves the expiry to the server.
            message << QStringLiteral("Quaverly") << 0u << QStringLiteral("io.github.quaverly.Quaverly") << summary << body
                    << QStringList() << hints << -1;
            bus.send(message);
        },
        Qt::QueuedConnection);
}

} // namespace quaverly
