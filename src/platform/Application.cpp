#include "Application.h"

#include <QSettings>
#include <exception>

#include "Termination.h"
#include "UserMessage.h"

namespace platform {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // Without a scratch folder, a path that cannot be created keeps the settings in memory.
    const QString where = m_settings.isValid() ? m_settings.path()
                                               : QStringLiteral("/nonexistent/tovrin-file-eraser");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, where);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, where);
    // A logout or Ctrl+C ends the program as Exit does, so the scratch folder goes with it.
    requestTerminationOnSignals();
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showMessage(activeWindow(), escapedExceptionText(e.what()), MessageKind::Error);
    } catch (...) {
        showMessage(activeWindow(), escapedExceptionText(nullptr), MessageKind::Error);
    }
    return false;
}

QString escapedExceptionText(const char* what) {
    QString text = what && *what ? QString::fromUtf8(what).trimmed()
                                 : QStringLiteral("An unexpected error occurred");
    if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
    return text;
}

}  // namespace platform
