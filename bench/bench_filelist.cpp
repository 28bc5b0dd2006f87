// Times adding many files to the list through the Add File(s) button, as the user would with
// the dialog, and prints both times and their ratio. Runs on Qt's offscreen platform.

#include <QElapsedTimer>
#include <QPushButton>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <random>

#include "Unit1.h"
#include "platform/Application.h"
#include "platform/OpenDialog.h"

namespace {

QStringList pathLikeNames(int count) {
    QStringList names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("/home/user/Documents/Project %1/Report-%2 final.txt")
                     .arg(i % 97, 2, 10, QLatin1Char('0'))
                     .arg(i, 6, 10, QLatin1Char('0'));
    std::shuffle(names.begin(), names.end(), std::mt19937(42));
    return names;
}

double addSeconds(TForm1& form, const QStringList& names) {
    platform::OpenDialog::setHook([&](QFileDialog&) { return names; });
    form.findChild<QPushButton*>("Button6")->click();
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    form.findChild<QPushButton*>("Button4")->click();
    QCoreApplication::processEvents();  // the view's one update
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (form.findChild<QTableView*>("ListView")->model()->rowCount() != names.size())
        qFatal("the list does not hold what was added");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::Application app(argc, argv);
    TForm1 form;
    form.show();
    form.findChild<QPushButton*>("btnNext")->click();

    const double small = addSeconds(form, pathLikeNames(10000));
    const double large = addSeconds(form, pathLikeNames(100000));
    std::printf("add 10000 entries:  %.3f s\n", small);
    std::printf("add 100000 entries: %.3f s\n", large);
    std::printf("ratio: %.1f (10 for linear, about 12.5 for n log n)\n", large / small);
    std::printf("locale: %s; reproduce: build/bench/bench_filelist\n",
                qPrintable(QLocale().name()));
    return 0;
}
