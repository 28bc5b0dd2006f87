#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPaintEngine>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextItem>
#include <QTimer>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "FormFixture.h"
#include "list/FileListModel.h"
#include "erasure/Posix.h"
#include "platform/Application.h"

// The list of files to erase: adding through the dialog, order, removing, clearing, editing in
// place, and the two rules the list adds to navigation.
class TestFileList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void add_data();
    void add();
    void dialogIsAskedForExistingFiles();
    void remove_data();
    void remove();
    void longPathsKeepTheirNameOnOneBaseline();
    void clear();
    void onlyTheNameColumnIsFilledAndSelectable();
    void editInPlace_data();
    void editInPlace();
    void nextIsRefusedWhileTheListIsEmpty();
    void backFromProcessEmptiesTheList_data();
    void backFromProcessEmptiesTheList();
    void modelChangesKeepOrder();
    void namesCannotFakeText_data();
    void namesCannotFakeText();
    void editorTakesTheRealText();
    void namesThatAreNotUtf8_data();
    void namesThatAreNotUtf8();
    void changesWhileArrivingKeepOrder();
    void slowLookKeepsTheWindowAnswering_data();
    void slowLookKeepsTheWindowAnswering();
    void entryChangedWhileLookedAtBindsItsNewPath_data();
    void entryChangedWhileLookedAtBindsItsNewPath();

private:
    static QStringList entries(const FormFixture& f);
    static void select(FormFixture& f, const QList<int>& rows);
};

namespace {

// Waits, a minute at most, until the model shows every path handed to it and has looked at each.
bool settles(const FileListModel& model) {
    return QTest::qWaitFor([&] { return model.settled(); }, 60000);
}

// The real calls, except that a look at a path in the held folder waits until the test lets it
// go: a folder on a server that takes as long as the test wants, forever if need be.
class HeldFolder : public core::Posix {
public:
    void hold(const QString& folder) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_folder = QFile::encodeName(folder) + '/';
        m_held = true;
    }
    void release() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_released.notify_all();
    }
    // Looks waiting now.
    int waiting() const { return m_waiting; }

    int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (dirfd == AT_FDCWD && QByteArray(name).startsWith(m_folder)) {
            ++m_waiting;
            m_released.wait(lock, [this] { return !m_held; });
            --m_waiting;
        }
        lock.unlock();
        return Posix::statx(dirfd, name, flags, mask, st);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    QByteArray m_folder;
    bool m_held = false;
    std::atomic<int> m_waiting{0};
};

// Lives as long as the program: a look let go at the end of a test may still be on its way
// out of it when the next test begins.
HeldFolder& heldFolder() {
    static HeldFolder instance;
    return instance;
}

// Holds looks into the folder while this lives, with the held calls in force.
class HoldingFolder {
public:
    explicit HoldingFolder(const QString& folder) {
        heldFolder().hold(folder);
        core::setActivePosix(&heldFolder());
    }
    ~HoldingFolder() {
        heldFolder().release();
        core::setActivePosix(nullptr);
    }
};

QStringList makeFiles(const QString& folder, const QStringList& names) {
    QStringList paths;
    for (const QString& name : names) {
        QFile file(folder + '/' + name);
        if (!file.open(QIODevice::WriteOnly) || file.write("listed") != 6) return {};
        paths << file.fileName();
    }
    return paths;
}

ino_t inodeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Collation is checked under a real locale: the C locale falls back to byte order.
void TestFileList::initTestCase() {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

QStringList TestFileList::entries(const FormFixture& f) {
    QStringList texts;
    for (int row = 0; row < f.listCount(); ++row) texts << f.listEntry(row);
    return texts;
}

void TestFileList::select(FormFixture& f, const QList<int>& rows) {
    auto* list = f.widget<QTableView>("ListView");
    for (int row : rows)
        list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::Select);
}

void TestFileList::add_data() {
    QTest::addColumn<QList<QStringList>>("batches");
    QTest::addColumn<QStringList>("listed");

    QTest::newRow("three unsorted paths")
        << QList<QStringList>{{"/home/u/c.txt", "/home/u/a.txt", "/home/u/b.txt"}}
        << QStringList{"/home/u/a.txt", "/home/u/b.txt", "/home/u/c.txt"};
    QTest::newRow("accented between plain")
        << QList<QStringList>{{"/d/Zebra", "/d/Äpfel", "/d/Birne", "/d/Apfel"}}
        << QStringList{"/d/Apfel", "/d/Äpfel", "/d/Birne", "/d/Zebra"};
    QTest::newRow("case does not split the alphabet")
        << QList<QStringList>{{"/d/b", "/d/B", "/d/a", "/d/A"}}
        << QStringList{"/d/a", "/d/A", "/d/b", "/d/B"};
    QTest::newRow("a listed path added again")
        << QList<QStringList>{{"/d/x"}, {"/d/x"}} << QStringList{"/d/x", "/d/x"};
    QTest::newRow("second batch merges into the first")
        << QList<QStringList>{{"/d/b", "/d/d"}, {"/d/e", "/d/a", "/d/c"}}
        << QStringList{"/d/a", "/d/b", "/d/c", "/d/d", "/d/e"};
    {
        // Enough paths to be put in order in two halves on two threads, then merged: equal
        // texts (composed and decomposed umlauts) that came in different halves keep the
        // order they came in, whichever half holds the first.
        const QString composed = QString::fromUtf8("/d/\u00c4pfel");
        const QString decomposed = QString::fromUtf8("/d/A\u0308pfel");
        const QString composedU = QString::fromUtf8("/d/\u00dcber");
        const QString decomposedU = QString::fromUtf8("/d/U\u0308ber");
        QStringList batch, listed{composed, decomposed};
        for (int i = 29995; i >= 0; --i)
            batch << QStringLiteral("/d/n%1").arg(i, 5, 10, QLatin1Char('0'));
        for (int i = 0; i <= 29995; ++i)
            listed << QStringLiteral("/d/n%1").arg(i, 5, 10, QLatin1Char('0'));
        batch.insert(100, composed);
        batch.insert(200, decomposedU);
        batch.insert(25000, composedU);
        batch.insert(29000, decomposed);
        listed << decomposedU << composedU;
        QTest::newRow("many, in halves") << QList<QStringList>{batch} << listed;
    }
    QTest::newRow("cancel adds nothing") << QList<QStringList>{{}} << QStringList{};
    QTest::newRow("cancel keeps what is listed")
        << QList<QStringList>{{"/d/k"}, {}} << QStringList{"/d/k"};
}

void TestFileList::add() {
    QFETCH(QList<QStringList>, batches);
    FormFixture f;
    f.click("btnNext");
    for (const QStringList& batch : batches) f.addFiles(batch);
    QTEST(entries(f), "listed");
    QVERIFY(f.messages.isEmpty());
}

void TestFileList::dialogIsAskedForExistingFiles() {
    FormFixture f;
    f.click("btnNext");
    bool asked = false;
    f.onDialog = [&](QFileDialog& dialog) {
        asked = true;
        QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
        QVERIFY(dialog.defaultSuffix().isEmpty());
        QVERIFY(dialog.isSizeGripEnabled());
        QVERIFY(dialog.nameFilters().isEmpty() || dialog.nameFilters().first().contains("(*)"));
    };
    f.click("Button4");
    QVERIFY(asked);
}

// Remove File(s), or the Delete key in the list.
void TestFileList::remove_data() {
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<bool>("byKey");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("none selected") << QList<int>{} << false << QStringList{"/a", "/b", "/c", "/d"};
    QTest::newRow("one") << QList<int>{1} << false << QStringList{"/a", "/c", "/d"};
    QTest::newRow("several, apart") << QList<int>{0, 2, 3} << false << QStringList{"/b"};
    QTest::newRow("all") << QList<int>{3, 2, 1, 0} << false << QStringList{};
    QTest::newRow("Delete, none selected")
        << QList<int>{} << true << QStringList{"/a", "/b", "/c", "/d"};
    QTest::newRow("Delete, several apart") << QList<int>{0, 2, 3} << true << QStringList{"/b"};
}

void TestFileList::remove() {
    QFETCH(QList<int>, selected);
    QFETCH(bool, byKey);
    FormFixture f;
    f.click("btnNext");
    f.addFiles({"/d", "/b", "/a", "/c"});
    select(f, selected);
    if (byKey) {
        auto* list = f.widget<QTableView>("ListView");
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Delete);
    } else {
        f.click("Button5");
    }
    QTEST(entries(f), "left");
}

namespace {

// A paint device that draws nothing and records each run of text drawn on it, with the point of
// its baseline.
class TextRecorder : public QPaintDevice {
public:
    struct Drawn {
        QString text;
        QPointF at;
        qreal right;      // where the run ends
        qreal clipRight;  // where the painter's clip ends, if it has one
    };
    QList<Drawn> drawn;

    explicit TextRecorder(QSize size) : m_size(size), m_engine(this) {}
    QPaintEngine* paintEngine() const override { return const_cast<Engine*>(&m_engine); }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return m_size.width();
            case PdmHeight:
                return m_size.height();
            case PdmWidthMM:
                return m_size.width() * 254 / 960;
            case PdmHeightMM:
                return m_size.height() * 254 / 960;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDepth:
                return 32;
            case PdmNumColors:
                return INT_MAX;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(TextRecorder* recorder) : QPaintEngine(AllFeatures), m_recorder(recorder) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath&) override {}
        void drawTextItem(const QPointF& at, const QTextItem& item) override {
            const QTransform& transform = painter()->transform();
            const qreal clip = painter()->hasClipping()
                                   ? transform.mapRect(painter()->clipBoundingRect()).right()
                                   : qInf();
            m_recorder->drawn << Drawn{item.text(), transform.map(at),
                                       transform.map(at + QPointF(item.width(), 0)).x(), clip};
        }
        Type type() const override { return User; }

    private:
        TextRecorder* m_recorder;
    };
    QSize m_size;
    Engine m_engine;
};

}  // namespace

// Paths too long for the Name column are cut in their folder's middle: the painted text keeps
// the file's own name. Every row's text sits on the same baseline within its row, whatever script
// lies in the part cut out or in the name (here CJK and emoji, drawn from fallback fonts where the
// system has them).
void TestFileList::longPathsKeepTheirNameOnOneBaseline() {
    FormFixture f;
    f.click("btnNext");
    const QString folder = "/home/user/Documents/Tax returns 2024/Receipts/";
    const QStringList paths{folder + "KEEP-original-contract.pdf",
                            "/home/user/Docu日本語のフォルダ名前と書類/Receipts/a-receipt.pdf",
                            "/home/user/Docu😀😀😀😀😀😀😀😀😀😀/Receipts/b-receipt.pdf",
                            folder + "領収書の写し.pdf",
                            "/short.txt",
                            "/tmp/tmp.bVhTSAA6BN/files/first file.txt"};
    f.addFiles(paths);
    auto* list = f.widget<QTableView>("ListView");
    TextRecorder recorder(list->viewport()->size());
    list->viewport()->render(&recorder);

    QList<qreal> baselines;  // within each row
    for (int row = 0; row < f.listCount(); ++row) {
        const QRect cell = list->visualRect(list->model()->index(row, 0));
        QString painted;
        QList<qreal> within;
        for (const TextRecorder::Drawn& drawn : recorder.drawn) {
            if (!cell.contains(drawn.at.toPoint())) continue;
            painted += drawn.text;
            within << drawn.at.y() - cell.top();
            QVERIFY2(drawn.right <= drawn.clipRight,  // nothing is cut short by the clip
                     qPrintable(QStringLiteral("%1 ends at %2, past the cell's text at %3")
                                    .arg(drawn.text)
                                    .arg(drawn.right)
                                    .arg(drawn.clipRight)));
        }
        const QString path = f.listEntry(row);
        const QString name = path.section('/', -1);
        // The name whole after the folder's cut; a name too long for the column, cut in its
        // own middle, after "…/".
        const bool nameWhole = painted.endsWith(name) && painted.startsWith('/');
        const bool nameCut = painted.startsWith(QString(QChar(0x2026)) + '/') &&
                             painted.contains(name.left(4)) && painted.endsWith(name.right(4));
        QVERIFY2(nameWhole || nameCut, qPrintable(painted + " hides " + name));
        QVERIFY2(path.size() < 20 || painted.contains(QChar(0x2026)), qPrintable(painted));
        QVERIFY2(!within.isEmpty(), qPrintable(path));
        for (qreal y : within) QCOMPARE(y, within.first());
        baselines << within.first();
        const QAbstractItemModel* model = list->model();
        QTextDocument tip;  // the whole path, as the tooltip draws it
        tip.setHtml(model->data(model->index(row, 0), Qt::ToolTipRole).toString());
        QCOMPARE(tip.toPlainText(), path);
    }
    for (qreal y : baselines) QCOMPARE(y, baselines.first());
}

void TestFileList::clear() {
    FormFixture f;
    f.click("btnNext");
    f.click("Button6");
    QCOMPARE(f.listCount(), 0);
    f.addFiles({"/a", "/b"});
    f.click("Button6");
    QCOMPARE(f.listCount(), 0);
    f.addFiles({"/c"});
    QCOMPARE(entries(f), QStringList{"/c"});
}

void TestFileList::onlyTheNameColumnIsFilledAndSelectable() {
    FormFixture f;
    f.click("btnNext");
    f.addFiles({"/etc/hostname", "/d/b"});
    const QAbstractItemModel* model = f.widget<QTableView>("ListView")->model();
    QCOMPARE(model->columnCount(), 4);
    const QStringList headers{"Name", "Size", "Type", "Date"};
    for (int column = 0; column < 4; ++column)
        QCOMPARE(model->headerData(column, Qt::Horizontal).toString(), headers[column]);
    for (int row = 0; row < model->rowCount(); ++row) {
        QVERIFY(model->flags(model->index(row, 0)) & Qt::ItemIsSelectable);
        for (int column = 1; column < 4; ++column) {
            const QModelIndex cell = model->index(row, column);
            QVERIFY(model->data(cell).toString().isEmpty());
            QVERIFY(!(model->flags(cell) & (Qt::ItemIsSelectable | Qt::ItemIsEditable)));
        }
    }
    auto* list = f.widget<QTableView>("ListView");
    QCOMPARE(list->geometry(), QRect(8, 72, 458, 209));
    QVERIFY(list->showGrid());
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    // A 3-pixel border inside the frame, around the header and the rows.
    const QRect rows = list->viewport()->geometry();
    QVERIFY2(rows.left() >= 1 + 3, "no border inside the frame");
    QCOMPARE(list->horizontalHeader()->geometry().topLeft(), QPoint(rows.left(), rows.left()));
    QCOMPARE(list->width() - 1 - rows.right(), rows.left());
    // The four columns share the width equally.
    const int width = list->horizontalHeader()->sectionSize(0);
    for (int column = 1; column < 4; ++column)
        QVERIFY(qAbs(list->horizontalHeader()->sectionSize(column) - width) <= 1);

    // Only the first column is ever current or selected: not by the header, nor by the arrow
    // keys, nor by a click on an empty cell.
    QHeaderView* header = list->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 10, header->height() / 2));
    QVERIFY(list->selectionModel()->selectedIndexes().isEmpty());
    list->setFocus();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(model->index(1, 0)).center());
    const QModelIndexList chosen{model->index(1, 0)};
    QCOMPARE(list->selectionModel()->selectedIndexes(), chosen);
    QTest::keyClick(list, Qt::Key_Right);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(model->index(0, 2)).center());
    QCOMPARE(list->currentIndex().column(), 0);
    QCOMPARE(list->selectionModel()->selectedIndexes(), chosen);
    f.click("Button5");
    QCOMPARE(f.listCount(), 1);
}

// Edits the entry at a row as the user does: F2, type, then Enter or Escape.
void TestFileList::editInPlace_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("commit");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("renamed entry moves to its place")
        << 0 << "/z/last" << true << QStringList{"/b", "/c", "/z/last"};
    QTest::newRow("emptied entry stays an entry") << 2 << "" << true << QStringList{"", "/a", "/b"};
    QTest::newRow("cancelled edit changes nothing")
        << 1 << "/q" << false << QStringList{"/a", "/b", "/c"};
}

void TestFileList::editInPlace() {
    QFETCH(int, row);
    QFETCH(QString, typed);
    QFETCH(bool, commit);
    FormFixture f;
    f.click("btnNext");
    f.addFiles({"/c", "/a", "/b"});
    auto* list = f.widget<QTableView>("ListView");
    list->setFocus();
    list->setCurrentIndex(list->model()->index(row, 0));
    QTest::keyClick(list, Qt::Key_F2);
    auto* editor = list->findChild<QLineEdit*>();
    QVERIFY2(editor, "F2 did not open an editor on the entry");
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, typed);
    QTest::keyClick(editor, commit ? Qt::Key_Return : Qt::Key_Escape);
    QFETCH(QStringList, listed);
    QTRY_COMPARE(entries(f), listed);  // the delegate commits from the event loop
    QTest::qWait(50);
    QCOMPARE(entries(f), listed);
}

void TestFileList::nextIsRefusedWhileTheListIsEmpty() {
    FormFixture f;
    f.click("btnNext");
    f.click("btnNext");
    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(f.messages[0].text, QStringLiteral("Please add files to erase."));
    QCOMPARE(f.messages[0].caption, QStringLiteral("Tovrin File Eraser [Free]"));
    QCOMPARE(int(f.messages[0].kind), int(platform::MessageKind::Plain));
    QCOMPARE(f.page(), 1);
    QVERIFY(f.backShown());
    QCOMPARE(f.nextCaption(), QStringLiteral("&Next"));
}

void TestFileList::backFromProcessEmptiesTheList_data() {
    QTest::addColumn<int>("files");
    QTest::newRow("one file") << 1;
    QTest::newRow("three files") << 3;
}

void TestFileList::backFromProcessEmptiesTheList() {
    QFETCH(int, files);
    QTemporaryDir folder;
    FormFixture f;
    f.click("btnNext");
    QStringList paths;
    for (int i = 0; i < files; ++i) paths << folder.filePath(QString::number(i));
    f.addFiles(paths);
    f.click("btnNext");
    QCOMPARE(f.page(), 2);
    QCOMPARE(f.listCount(), files);  // a run leaves the list as it was
    f.click("btnBack");
    QCOMPARE(f.page(), 1);
    QCOMPARE(f.listCount(), 0);
}

// The model alone: a change made through it keeps the order, and a row outside is no entry.
void TestFileList::modelChangesKeepOrder() {
    FileListModel model(nullptr, QLocale(QLocale::German, QLocale::Germany));
    model.addEntries({"/m", "/a", "/z"});
    QVERIFY(settles(model));
    model.setEntryText(2, "/b");
    model.setEntryText(0, "/y");
    QCOMPARE(model.entryAt(0), std::optional<QString>("/b"));
    QCOMPARE(model.entryAt(1), std::optional<QString>("/m"));
    QCOMPARE(model.entryAt(2), std::optional<QString>("/y"));
    QCOMPARE(model.entryAt(3), std::nullopt);
    QCOMPARE(model.entryAt(-1), std::nullopt);
    model.removeEntries({1, 1, 7, -2});
    QCOMPARE(model.count(), 2);
}

// Each row: a name as Qt hands it over, and how the list shows it. Controls, separators and
// bidirectional controls turn into escapes; everything else shows as it is. The editor keeps
// the real text, and the tooltip, which Qt would take for markup, shows the same as the list.
void TestFileList::namesCannotFakeText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("newline") << "/d/a\nb.txt"
                             << "/d/a\\nb.txt";
    QTest::newRow("tab and carriage return") << "/d/a\tb\rc"
                                             << "/d/a\\tb\\rc";
    QTest::newRow("terminal escape") << "/d/\x1b[31mred"
                                     << "/d/\\x1b[31mred";
    QTest::newRow("right-to-left override")
        << QStringLiteral("/d/invoice\u202Efdp.exe") << "/d/invoice<U+202E>fdp.exe";
    QTest::newRow("left-to-right mark") << QStringLiteral("/d/\u200Ea") << "/d/<U+200E>a";
    QTest::newRow("isolates, line separator")
        << QStringLiteral("/d/\u2067x\u2069\u2028y") << "/d/<U+2067>x<U+2069><U+2028>y";
    QTest::newRow("delete and a C1 control")
        << QStringLiteral("/d/a\u007Fb\u0085c") << "/d/a\\x7fb<U+0085>c";
    QTest::newRow("half a surrogate pair")
        << QStringLiteral("/d/a") + QChar(0xD800) + QStringLiteral("b") << "/d/a<U+D800>b";
    QTest::newRow("Cyrillic") << QStringLiteral("/d/ёлка.txt") << QStringLiteral("/d/ёлка.txt");
    QTest::newRow("emoji, joined") << QStringLiteral("/d/😀 👨‍👩‍👧.png")
                                   << QStringLiteral("/d/😀 👨‍👩‍👧.png");
    QTest::newRow("markup") << "/d/<b>a</b> &lt;"
                            << "/d/<b>a</b> &lt;";
}

void TestFileList::namesCannotFakeText() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    FileListModel model;
    model.addEntries({name});
    QVERIFY(settles(model));
    const QModelIndex entry = model.index(0, 0);
    QCOMPARE(model.data(entry, Qt::DisplayRole).toString(), shown);
    QCOMPARE(model.data(entry, Qt::AccessibleTextRole).toString(), shown);
    QCOMPARE(model.data(entry, Qt::EditRole).toString(), name);
    QCOMPARE(model.entryAt(0), std::optional<QString>(name));
    const QString tip = model.data(entry, Qt::ToolTipRole).toString();
    QVERIFY2(Qt::mightBeRichText(tip), qPrintable(tip));
    QTextDocument document;
    document.setHtml(tip);
    QCOMPARE(document.toPlainText(), shown);
}

// The editor opens on the name as it is, and a commit without change keeps it byte for byte.
void TestFileList::editorTakesTheRealText() {
    const QString name = QStringLiteral("/d/a\tb\u202Ec\nd");
    FormFixture f;
    f.click("btnNext");
    f.addFiles({name});
    auto* list = f.widget<QTableView>("ListView");
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_F2);
    auto* editor = list->findChild<QLineEdit*>();
    QVERIFY2(editor, "F2 did not open an editor on the entry");
    QCOMPARE(editor->text(), name);
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, "x");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(f.listEntry(0), QStringLiteral("/d/a\\tb<U+202E>c\\ndx"));
    QCOMPARE(list->model()->data(list->model()->index(0, 0), Qt::EditRole).toString(), name + 'x');
}

// Each row: files made with these names (bytes), and the one the dialog hands over, decoded as
// Qt decodes names, with U+FFFD for each byte that is not UTF-8. It is listed under its real
// bytes, shown with them escaped, or, when its folder holds no name or several names that read
// like it, refused with a box that says why while a plain file chosen with it is added.
void TestFileList::namesThatAreNotUtf8_data() {
    QTest::addColumn<QList<QByteArray>>("made");
    QTest::addColumn<QByteArray>("chosen");
    QTest::addColumn<QString>("shown");  // empty: refused
    QTest::addColumn<QString>("because");
    QTest::newRow("Latin-1") << QList<QByteArray>{"caf\xe9.txt"} << QByteArray("caf\xe9.txt")
                             << "caf\\xe9.txt"
                             << "";
    QTest::newRow("in a folder that is not UTF-8 either")
        << QList<QByteArray>{"d\xfcr/caf\xe9\n.txt"} << QByteArray("d\xfcr/caf\xe9\n.txt")
        << "d\\xfcr/caf\\xe9\\n.txt"
        << "";
    QTest::newRow("U+FFFD itself, as UTF-8")
        << QList<QByteArray>{"a\xef\xbf\xbd"} << QByteArray("a\xef\xbf\xbd")
        << QStringLiteral("a\uFFFD") << "";
    QTest::newRow("two names that read alike")
        << QList<QByteArray>{"caf\xe9.txt", "caf\xe8.txt"} << QByteArray("caf\xe9.txt") << ""
        << "2 names in its folder read like it";
    QTest::newRow("gone before it was added")
        << QList<QByteArray>{} << QByteArray("caf\xe9.txt") << ""
        << "no name in its folder reads like it";
    QTest::newRow("its folder gone") << QList<QByteArray>{} << QByteArray("gone/caf\xe9.txt") << ""
                                     << "its folder could not be read: No such file or directory";
}

void TestFileList::namesThatAreNotUtf8() {
    QFETCH(QList<QByteArray>, made);
    QFETCH(QByteArray, chosen);
    QFETCH(QString, shown);
    QFETCH(QString, because);
    QTemporaryDir folder;
    const QByteArray root = QFile::encodeName(folder.path()) + '/';
    // Qt cannot reach these names to clean up after the test.
    const auto removeFiles = qScopeGuard([&] {
        for (const QByteArray& name : made) {
            ::unlink((root + name).constData());
            if (name.contains('/')) ::rmdir((root + name.left(name.indexOf('/'))).constData());
        }
    });
    for (const QByteArray& name : made) {
        if (name.contains('/'))
            QVERIFY(::mkdir((root + name.left(name.indexOf('/'))).constData(), 0700) == 0);
        const int fd = ::open((root + name).constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY2(fd >= 0, name.constData());
        ::close(fd);
    }
    const QString plain = folder.filePath("plain");
    QFile(plain).open(QIODevice::WriteOnly);
    FormFixture f;
    f.click("btnNext");
    const QString lossy = QFile::decodeName(root + chosen);
    f.addFiles({lossy, plain});

    if (shown.isEmpty()) {
        QCOMPARE(f.listCount(), 1);
        QCOMPARE(f.listEntry(0), plain);
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].text, QStringLiteral("This file could not be added."));
        QVERIFY2(f.messages[0].informative.startsWith(lossy + "\n\nIts name is not UTF-8 text, "),
                 qPrintable(f.messages[0].informative));
        QVERIFY2(f.messages[0].informative.contains(because),
                 qPrintable(f.messages[0].informative));
        return;
    }
    QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).informative));
    QCOMPARE(f.listCount(), 2);
    const int row = f.listEntry(0) == plain ? 1 : 0;
    QCOMPARE(f.listEntry(row), folder.path() + '/' + shown);
    auto* model = dynamic_cast<FileListModel*>(f.widget<QTableView>("ListView")->model());
    QVERIFY(model);
    QCOMPARE(QByteArray::fromStdString(model->listedAt(row)->path), root + chosen);
    QVERIFY(model->listedAt(row)->identity.has_value());  // it names the file made
    QTextDocument tip;
    tip.setHtml(model->data(model->index(row, 0), Qt::ToolTipRole).toString());
    QCOMPARE(tip.toPlainText(), folder.path() + '/' + shown);

    // Edited in place without a change, it keeps its bytes; with one, the text is taken as
    // UTF-8 and names what that names.
    model->setData(model->index(row, 0), model->data(model->index(row, 0), Qt::EditRole),
                   Qt::EditRole);
    QCOMPARE(QByteArray::fromStdString(model->listedAt(row)->path), root + chosen);
    model->setData(model->index(row, 0), folder.filePath("plain"), Qt::EditRole);
    QCOMPARE(QByteArray::fromStdString(model->listedAt(0)->path), QFile::encodeName(plain));
    QCOMPARE(f.listEntry(1), plain);
}

// Paths arrive in order while the list changes under them: they take their places in the list as
// it stands when they show. A Clear drops what has not shown yet.
void TestFileList::changesWhileArrivingKeepOrder() {
    FileListModel model(nullptr, QLocale(QLocale::German, QLocale::Germany));
    model.addEntries({"/d/b", "/d/d"});
    QVERIFY(settles(model));
    model.addEntries({"/d/e", "/d/a", "/d/c"});
    model.removeEntries({0});       // /d/b, before the new ones show
    model.setEntryText(0, "/d/f");  // /d/d
    QVERIFY(settles(model));
    QStringList listed;
    for (int row = 0; row < model.count(); ++row) listed << *model.entryAt(row);
    QCOMPARE(listed, (QStringList{"/d/a", "/d/c", "/d/e", "/d/f"}));

    model.addEntries({"/d/g"});
    model.clear();
    QVERIFY(settles(model));
    QCOMPARE(model.count(), 0);
}

// A folder whose every file takes as long to look at as the test wants. The entries show at
// once, marked; one from another folder, before them in the list, is bound meanwhile, and the
// window keeps answering. Next waits on the processing page with the count in sight and the
// bar, and Back and Next off: when the looks end, the run goes on and erases the files; on
// Exit, the program ends with nothing erased.
void TestFileList::slowLookKeepsTheWindowAnswering_data() {
    QTest::addColumn<bool>("exit");
    QTest::newRow("the looks end") << false;
    QTest::newRow("Exit while waiting") << true;
}

void TestFileList::slowLookKeepsTheWindowAnswering() {
    QFETCH(bool, exit);
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath("fast") && QDir(folder.path()).mkpath("slow"));
    const QStringList paths = makeFiles(folder.path(), {"slow/c", "fast/a", "slow/b"});
    QCOMPARE(paths.size(), 3);
    const HoldingFolder held(folder.filePath("slow"));
    FormFixture f;
    f.click("btnNext");
    f.dialogAnswers.enqueue(paths);
    f.click("Button4");
    QTRY_COMPARE_WITH_TIMEOUT(f.listCount(), 3, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(heldFolder().waiting() == 1, 60000);
    const QAbstractItemModel* model = f.widget<QTableView>("ListView")->model();
    QTRY_VERIFY_WITH_TIMEOUT(!model->index(0, 0).data(FileListModel::LookingRole).toBool(), 60000);
    QCOMPARE(f.listEntry(0), folder.filePath("fast/a"));
    QVERIFY(model->index(0, 0).data(Qt::AccessibleDescriptionRole).toString().isEmpty());
    for (int row = 1; row < 3; ++row) {
        const QModelIndex entry = model->index(row, 0);
        QCOMPARE(f.listEntry(row),
                 folder.filePath(QStringLiteral("slow/%1").arg(QChar('a' + row))));
        QVERIFY(entry.data(FileListModel::LookingRole).toBool());
        QCOMPARE(entry.data(Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Being looked at"));
    }
    int ticks = 0;
    QTimer ticking;
    ticking.setInterval(10);
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    ticking.start();
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 60000);
    QVERIFY(heldFolder().waiting() == 1);  // still held: the window went on regardless

    QString lineWhileWaiting;
    int barWhileWaiting = -1;
    bool backOn = true, nextOn = true, exitOn = false, acted = false;
    QTimer acting;
    acting.setInterval(10);
    QObject::connect(&acting, &QTimer::timeout, [&] {
        if (acted || f.page() != 2) return;
        acted = true;
        lineWhileWaiting = f.widget<QLabel>("Label1")->text();
        barWhileWaiting = f.widget<QProgressBar>("ProgressBar1")->maximum();
        backOn = f.button("btnBack")->isEnabled();
        nextOn = f.button("btnNext")->isEnabled();
        exitOn = f.button("Button3")->isEnabled();
        if (exit)
            f.click("Button3");
        else
            heldFolder().release();
    });
    acting.start();
    f.click("btnNext");  // returns once the wait, and the run if any, are over
    acting.stop();
    QVERIFY2(acted, "Next did not wait for the looks");
    QCOMPARE(lineWhileWaiting, QStringLiteral("Looking at the listed files: 1 of 3"));
    QCOMPARE(barWhileWaiting, 3);
    QVERIFY(!backOn);
    QVERIFY(!nextOn);
    QVERIFY(exitOn);
    QVERIFY(f.messages.isEmpty());
    const QString result = f.widget<QLabel>("Label1")->text();
    if (exit) {
        QCOMPARE(f.terminationRequests, 1);
        QCOMPARE(result, QStringLiteral("Stopping: nothing was erased. The program ends."));
        for (const QString& path : paths) QVERIFY2(QFile::exists(path), qPrintable(path));
    } else {
        QCOMPARE(f.terminationRequests, 0);
        QCOMPARE(result,
                 QStringLiteral("Process Complete. 3 files wiped. Click Next to continue."));
        for (const QString& path : paths) QVERIFY2(!QFile::exists(path), qPrintable(path));
    }
    QVERIFY(f.button("btnNext")->isEnabled());
}

// While the look at an entry's path is held up, the entry gets another path: it ends bound to
// the file that path names, whatever the earlier look finds when it ends, and the run erases that
// file alone. Likewise for a new entry after Clear, which may take the place the old one had.
void TestFileList::entryChangedWhileLookedAtBindsItsNewPath_data() {
    QTest::addColumn<bool>("edited");  // else: cleared, and the other path added
    QTest::newRow("edited in place") << true;
    QTest::newRow("cleared, another added") << false;
}

void TestFileList::entryChangedWhileLookedAtBindsItsNewPath() {
    QFETCH(bool, edited);
    QTemporaryDir slow, fast;
    const QString first = makeFiles(slow.path(), {"first"}).value(0);
    const QString second = makeFiles(fast.path(), {"second"}).value(0);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const HoldingFolder held(slow.path());
    FormFixture f;
    f.click("btnNext");
    f.dialogAnswers.enqueue({first});
    f.click("Button4");
    QTRY_COMPARE_WITH_TIMEOUT(f.listCount(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(heldFolder().waiting() == 1, 60000);
    FileListModel* model = f.listModel();
    if (edited) {
        QVERIFY(model->setData(model->index(0, 0), second, Qt::EditRole));
    } else {
        f.click("Button6");
        f.dialogAnswers.enqueue({second});
        f.click("Button4");
        QTRY_COMPARE_WITH_TIMEOUT(f.listCount(), 1, 60000);
    }
    QCOMPARE(f.listEntry(0), second);
    QVERIFY(!model->settled());  // the new path waits behind the held look
    heldFolder().release();
    QVERIFY(f.waitUntilListed());
    const std::optional<core::ListedFile> listed = model->listedAt(0);
    QVERIFY(listed && listed->identity);
    QCOMPARE(QByteArray::fromStdString(listed->path), QFile::encodeName(second));
    QCOMPARE(listed->identity->inode, inodeOf(second));
    QVERIFY(!model->index(0, 0).data(FileListModel::LookingRole).toBool());

    f.click("btnNext");
    QCOMPARE(f.widget<QLabel>("Label1")->text(),
             QStringLiteral("Process Complete. 1 files wiped. Click Next to continue."));
    QVERIFY(!QFile::exists(second));
    QVERIFY(QFile::exists(first));
}

TFE_GUI_TEST_MAIN(TestFileList)
#include "tst_filelist.moc"
