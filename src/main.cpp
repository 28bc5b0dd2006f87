#include "Unit1.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
    platform::Application app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovrin-file-eraser"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tovrin-file-eraser"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    TForm1 form;
    form.show();
    return app.exec();
}
