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
    // Orca reads the name when it handles the event, after this returns.
    hide();
    show();
}

}  // namespace platform
