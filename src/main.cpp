#include <QIcon>

#include "Unit1.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
    platform::Application app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovrin-file-eraser"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tovrin-file-eraser"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    TForm1 form;
    QIcon icon;
    for (int size : {16, 32, 48, 256}) icon.addFile(QStringLiteral(":/icons/%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    form.show();
    return app.exec();
}
