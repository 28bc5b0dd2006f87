// Times adding many files to the list through the Add File(s) button, as the user would with
// the dialog: until the entries show, and until each has been looked at (which file its path
// names). Meanwhile a timer asks to run every 5 ms on the window's thread; the longest gap
// between its runs is the longest the window could not repaint or answer a click. Runs on Qt's
// offscreen platform, under the user's locale, or en_US where that is C (which sorts by bytes).
//
// Usage: bench_filelist [FOLDER [BYTES [fresh]]]
// With a folder, the paths name files made there (and removed afterwards), so that each look
// reaches the disk; without one, they name nothing, and each look ends at its first call. The
// files hold BYTES bytes each (none unless given), and are on the disk before the clock starts,
// unless "fresh": then they are still only in memory, as files just written are, for the file
// system to place when it writes them out.
// Three cases: 10,000 and 100,000 entries to an empty list, then 100,000 more onto those.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Unit1.h"
#include "list/FileListModel.h"
#include "platform/Application.h"
#include "platform/OpenDialog.h"

namespace {

QString pathLike(const QString& root, int i) {
    return QStringLiteral("%1/Project %2/Report-%3 final.txt")
        .arg(root)
        .arg(i % 97, 2, 10, QLatin1Char('0'))
        .arg(i, 6, 10, QLatin1Char('0'));
}

// Paths from `first` on, in no order.
QStringList pathLikeNames(const QString& root, int count, int first = 0) {
    QStringList names;
    names.reserve(count);
    for (int i = first; i < first + count; ++i) names << pathLike(root, i);
    std::shuffle(names.begin(), names.end(), std::mt19937(42));
    return names;
}

void makeFiles(const QString& root, int count, int bytes, bool fresh) {
    for (int i = 0; i < 97; ++i)
        QDir().mkpath(QStringLiteral("%1/Project %2").arg(root).arg(i, 2, 10, QLatin1Char('0')));
    const QByteArray content(bytes, 'x');
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(QFile::encodeName(pathLike(root, i)).constData(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, content.constData(), size_t(bytes)) != bytes)
            qFatal("cannot make the files under %s", qPrintable(root));
        ::close(fd);
    }
    if (!fresh) ::sync();
}

struct Added {
    double click;    // seconds from the dialog's answer to the end of the click
    double shown;    // seconds until the list showed every entry
    double looked;   // seconds until each had been looked at
    double stallMs;  // the longest the window's thread was kept from its event loop
    int lookedAt;    // entries that name a file
};

// Adds the paths to the list, emptied first unless `onto`.
Added add(TForm1& form, const QStringList& names, bool onto = false) {
    auto* list = form.findChild<QTableView*>("ListView");
    auto* model = qobject_cast<FileListModel*>(list->model());
    if (!onto) form.findChild<QPushButton*>("Button6")->click();
    QCoreApplication::processEvents();
    const int before = model->count();

    // The clock starts when the dialog hands the paths over: making the dialog is not adding.
    // The window's thread is watched from the end of the click, which also closes the dialog.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    const auto gap = [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    };
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, gap);
    platform::OpenDialog::setHook([&](QFileDialog&) {
        clock.start();
        return names;
    });
    form.findChild<QPushButton*>("Button4")->click();
    const double click = clock.nsecsElapsed() / 1e9;
    last = clock.nsecsElapsed();
    tick.start();
    while (model->rowCount() != before + names.size() || model->arriving() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    gap();
    const double shown = clock.nsecsElapsed() / 1e9;
    while (!model->settled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    gap();
    const double looked = clock.nsecsElapsed() / 1e9;
    tick.stop();
    int named = 0;
    for (int row = 0; row < model->count(); ++row) named += model->listedAt(row)->identity ? 1 : 0;
    return {click, shown, looked, longest / 1e6, named};
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::Application app(argc, argv);
    if (QLocale().name() == QLatin1String("C")) QLocale::setDefault(QLocale(QLocale::English));
    QString root = QStringLiteral("/home/user/Documents");
    const int bytes = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    const bool fresh = argc > 3 && std::strcmp(argv[3], "fresh") == 0;
    if (argc > 1) {
        root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("bench_filelist"));
        makeFiles(root, 200000, bytes, fresh);
    }
    TForm1 form;
    form.show();
    form.findChild<QPushButton*>("btnNext")->click();

    const struct {
        int count;
        bool onto;  // onto the list as the case before left it
    } cases[] = {{10000, false}, {100000, false}, {100000, true}};
    int first = 0;
    for (const auto& each : cases) {
        const int listed = each.onto ? first : 0;
        if (!each.onto) first = 0;
        const Added added = add(form, pathLikeNames(root, each.count, first), each.onto);
        first += each.count;
        std::printf(
            "add %6d entries to %6d: the click ends %.3f s after the dialog's answer; shown in "
            "%.3f s, looked at in %.3f s (%d name a file); longest stall of the window's thread "
            "after the click: %.1f ms\n",
            each.count, listed, added.click, added.shown, added.looked, added.lookedAt,
            added.stallMs);
    }
    form.findChild<QPushButton*>("Button6")->click();
    if (argc > 1) QDir(root).removeRecursively();
    std::printf("locale: %s; files of %d bytes%s; reproduce: build/bench/bench_filelist%s\n",
                qPrintable(QLocale().name()), bytes, fresh ? ", fresh" : "",
                argc > 1 ? qPrintable(QStringLiteral(" FOLDER %1%2")
                                          .arg(bytes)
                                          .arg(fresh ? QStringLiteral(" fresh") : QString()))
                         : "");
    return 0;
}
