// Measures the longest stretch the window's thread is kept from its event loop during a run
// over one large file and many small ones. A timer asks to run every 5 ms; any gap beyond that
// is time the window could not repaint or answer a click. Prints the peak resident size too.
//
// Usage: bench_uistall FOLDER [large MiB = 1024, 0 for none] [small files = 1000]
//                     [small file bytes = 4096]

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "Unit1.h"
#include "platform/Application.h"
#include "platform/OpenDialog.h"
#include "platform/UserMessage.h"

namespace {

// The peak resident size of this process so far, in KiB, as the kernel counts it (VmHWM).
qint64 peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void writeFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    static const QByteArray chunk(1 << 20, 'x');
    for (qint64 done = 0; done < size; done += chunk.size())
        file.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::Application app(argc, argv);
    if (argc < 2) qFatal("usage: bench_uistall FOLDER [large MiB] [small files] [small bytes]");
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const qint64 largeMiB = argc > 2 ? atoll(argv[2]) : 1024;
    const int smallFiles = argc > 3 ? atoi(argv[3]) : 1000;
    const qint64 smallBytes = argc > 4 ? atoll(argv[4]) : 4096;

    QStringList paths;
    if (largeMiB > 0) {
        paths << folder.filePath("large.bin");
        writeFile(paths[0], largeMiB << 20);
    }
    for (int i = 0; i < smallFiles; ++i) {
        paths << folder.filePath(QStringLiteral("small-%1").arg(i, 6, 10, QLatin1Char('0')));
        writeFile(paths.last(), smallBytes);
    }
    ::sync();

    int messages = 0;
    platform::setMessageHook([&](platform::ShownMessage&) { ++messages; });
    // Handed over as a dialog hands its answer: the list is the program's alone from then on.
    platform::OpenDialog::setHook([&](QFileDialog&) { return std::exchange(paths, {}); });
    TForm1 form;
    form.show();
    form.findChild<QPushButton*>("btnNext")->click();
    form.findChild<QPushButton*>("Button4")->click();

    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    tick.start();
    QTimer::singleShot(0, [&] {
        form.findChild<QPushButton*>("btnNext")->click();  // returns when the run has ended
        QCoreApplication::exit(0);
    });
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;

    std::printf("run over one %lld MiB file and %d files of %lld bytes: %.3f s, %d failure boxes\n",
                largeMiB, smallFiles, smallBytes, seconds, messages);
    std::printf("longest stall of the window's thread: %.1f ms (timer asks every 5 ms)\n",
                longest / 1e6);
    std::printf("result line: %s\n", qPrintable(form.findChild<QLabel*>("Label1")->text()));
    const qint64 peak = peakResidentKiB();
    std::printf("peak resident size: %lld KiB (%.1f MiB)\n", peak, peak / 1024.0);
    return messages ? 1 : 0;
}
