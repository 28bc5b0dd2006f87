/*
 * A factory, installed once per process by the first constructor, gives every Announcer a
 * Notification role; announce puts the line in its accessible name and shows it again.
 */
#include "Announcer.h"

#include <QAccessibleWidget>

namespace platform {

namespace {

QAccessibleInterface* notificationFor(const QString& className, QObject* object) {
    if (className != QLatin1String(Announcer::staticMetaObject.className())) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
}

}  // namespace

Announcer::Announcer(QWidget* parent) : QWidget(parent) {
    static const bool installed = (QAccessible::installFactory(notificationFor), true);
    Q_UNUSED(installed);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    hide();
}

void Announcer::announce(const QString& line) {
    setAccessibleName(line);
    // Hiding first makes the show a new appearance even while the widget is already shown.
    hide();
    show();  // a new appearance, whose name Orca reads when it handles it
}

}  // namespace platform
