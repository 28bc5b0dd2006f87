#pragma once

#include <QApplication>
#include <QTemporaryDir>

namespace platform {

// The application object: an exception that escapes an event handler is shown to the user in
// an error box and the event loop goes on, instead of ending the program.
//
// It also keeps Qt's own user settings (the file dialog's history of folders, which would
// tell where erased files lived) in a folder that goes when the program ends, and loads Qt's
// own translations for the user's language.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    void loadQtTranslations();

    QTemporaryDir m_settings;
};

// The text an escaped exception is reported with: its message, ending in a full stop.
QString escapedExceptionText(const char* what);

}  // namespace platform
