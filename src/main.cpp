#include <QIcon>

#include "Unit1.h"
#include "erasure/EraseFile.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
    // The program takes no options, and Qt gets none to act on (-qwindowtitle, -reverse, ...):
    // only the program's name. The offscreen platform of the tests comes from QT_QPA_PLATFORM.
    static char fallbackName[] = "tovrin-file-eraser";
    char* qtArguments[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgumentCount = 1;
    // Every listed file on a FUSE or network disk is held open from its listing to its turn.
    core::raiseOpenFileLimit();
    platform::Application app(qtArgumentCount, qtArguments);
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
