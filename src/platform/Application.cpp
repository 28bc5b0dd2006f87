#include "Application.h"

#include <exception>

#include "UserMessage.h"

namespace platform {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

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
