#pragma once

#include <QApplication>

namespace platform {

// The application object: an exception that escapes an event handler is shown to the user in
// an error box and the event loop goes on, instead of ending the program.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// The text an escaped exception is reported with: its message, ending in a full stop.
QString escapedExceptionText(const char* what);

}  // namespace platform
