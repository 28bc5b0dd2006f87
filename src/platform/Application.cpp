#include "Application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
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
    loadQtTranslations();
    // A logout or Ctrl+C ends the program as Exit does, so the scratch folder goes with it.
    requestTerminationOnSignals();
}

// Qt's catalogs hold only Qt's own texts, so the file dialog follows the user's language while
// every text of ours stays as it is. Without a catalog for the language, Qt speaks English.
void Application::loadQtTranslations() {
    auto* translator = new QTranslator(this);
    if (!translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return;
    }
    installTranslator(translator);
    // A right-to-left language turns Qt right to left as a whole, which would mirror the list
    // and move the punctuation of our texts ("< Back" would read "Back >"). Our window is laid
    // out left to right, and so is Qt's dialog beside it.
    setLayoutDirection(Qt::LeftToRight);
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
