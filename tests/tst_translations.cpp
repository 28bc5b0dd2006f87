#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <QTreeView>

#include "FormFixture.h"
#include "platform/Application.h"

// Qt's own translations in the user's language: the file dialog speaks it, while every text of
// ours stays as it is and everything stays laid out left to right. ctest runs this once per
// language, with LANG naming it as on a desktop.
class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fileDialogSpeaksTheUserLanguage();
    void ourTextsStayAsDesigned();
};

namespace {

struct DialogTexts {
    QLocale::Language language;
    QStringList labels;   // "Look in:", "File name:", "Files of type:"
    QStringList buttons;  // Open, Cancel
    QStringList columns;  // name, size, type, date
};

// What Qt's catalogs in Debian 12 say, for each language this suite is run under.
const DialogTexts kDialogTexts[] = {
    {QLocale::German,
     {"Suchen in:", "Datei&name:", "Dateien des Typs:"},
     {"&Öffnen", "Abbrechen"},
     {"Name", "Größe", "Typ", "Änderungsdatum"}},
    {QLocale::Hebrew,
     {"חפש בתוך:", "&שם קובץ:", "קבצים מסוג:"},
     {"&פתח", "ביטול"},
     {"שם", "גודל", "סוג", "תאריך שינוי"}},
};

const DialogTexts* expectedTexts() {
    for (const DialogTexts& texts : kDialogTexts)
        if (texts.language == QLocale::system().language()) return &texts;
    return nullptr;
}

// Every text a person meets in this widget and its children, with each one's layout
// direction, one line each. Qt's own inner parts (no name, or a qt_ name) are left out.
QStringList textsOf(const QWidget* root) {
    QStringList texts;
    QList<const QWidget*> widgets{root};
    for (const QWidget* child : root->findChildren<QWidget*>()) widgets << child;
    for (const QWidget* w : widgets) {
        QString name = w->objectName();
        if (w == root && name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
        const auto add = [&](const char* what, const QString& value) {
            if (!value.isEmpty()) texts << QStringLiteral("%1 %2=%3").arg(name, what, value);
        };
        if (w->isWindow()) add("title", w->windowTitle());
        add("name", w->accessibleName());
        add("description", w->accessibleDescription());
        add("tip", w->toolTip());
        add("direction", w->layoutDirection() == Qt::LeftToRight ? "ltr" : "rtl");
        if (auto* button = qobject_cast<const QAbstractButton*>(w)) add("text", button->text());
        if (auto* label = qobject_cast<const QLabel*>(w)) add("text", label->text());
        if (auto* view = qobject_cast<const QAbstractItemView*>(w)) {
            QStringList headers;
            for (int column = 0; column < view->model()->columnCount(); ++column)
                headers << view->model()->headerData(column, Qt::Horizontal).toString();
            add("headers", headers.join(QLatin1Char('|')));
        }
    }
    return texts;
}

// The window on each page of a run over one file, and a failure box with every part it can
// have. The box's Show Details button is Qt's own and is left out.
QStringList everythingWeShow() {
    QTemporaryDir folder;
    FormFixture f;
    QStringList texts = textsOf(f.form.get());
    f.click("btnNext");
    QFile victim(folder.filePath(QStringLiteral("victim")));
    if (!victim.open(QIODevice::WriteOnly) || victim.write("erase me") != 8) qFatal("no file to erase");
    victim.close();
    f.addFiles({victim.fileName()});
    texts << textsOf(f.form.get());
    f.click("btnNext");
    texts << textsOf(f.form.get());
    f.click("btnNext");
    texts << textsOf(f.form.get());

    const auto box = platform::createMessageBox(
        f.form.get(), platform::Message{QStringLiteral("Движа глюка, аднака!!!"),
                                        QStringLiteral("/home/u/a.txt\nRead-only."),
                                        QStringLiteral("/home/u/b.txt"),
                                        QStringLiteral("Don't show this again during this run"),
                                        platform::MessageKind::Error});
    texts << textsOf(box.get()) << QStringLiteral("box text=") + box->text()
          << QStringLiteral("box informative=") + box->informativeText()
          << QStringLiteral("box check=") + box->checkBox()->text()
          << QStringLiteral("box button=") + box->button(QMessageBox::Ok)->text();
    return texts;
}

}  // namespace

void TestTranslations::initTestCase() {
    QVERIFY2(expectedTexts(), qPrintable(QStringLiteral("no expected texts for the locale %1: run "
                                                        "under LANG=de_DE.UTF-8 or he_IL.UTF-8")
                                             .arg(QLocale::system().name())));
    const QString catalog = QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                            QStringLiteral("/qtbase_%1.qm").arg(QLocale::system().name().left(2));
    if (!QFile::exists(catalog))
        QSKIP(qPrintable(catalog + QStringLiteral(" is missing: qt6-translations-l10n is not "
                                                  "installed")));
}

// The labels, buttons and columns of the real dialog, as the program builds it, in the
// user's language and left to right like the rest of the program.
void TestTranslations::fileDialogSpeaksTheUserLanguage() {
    const DialogTexts* expected = expectedTexts();
    FormFixture f;
    f.click("btnNext");
    QStringList labels, buttons, columns;
    Qt::LayoutDirection direction = Qt::LayoutDirectionAuto;
    f.onDialog = [&](QFileDialog& dialog) {
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
            if (auto* label = dialog.findChild<QLabel*>(QLatin1String(name)))
                labels << label->text();
        if (auto* box = dialog.findChild<QDialogButtonBox*>()) {
            for (auto which : {QDialogButtonBox::Open, QDialogButtonBox::Cancel})
                if (QPushButton* button = box->button(which)) buttons << button->text();
        }
        if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
            for (int column = 0; column < view->model()->columnCount(); ++column)
                columns << view->model()->headerData(column, Qt::Horizontal).toString();
        }
        direction = dialog.layoutDirection();
    };
    f.click("Button4");
    QCOMPARE(labels, expected->labels);
    QCOMPARE(buttons, expected->buttons);
    QCOMPARE(columns, expected->columns);
    QCOMPARE(direction, Qt::LeftToRight);
}

// Everything we show is the same with Qt's translations as without them.
void TestTranslations::ourTextsStayAsDesigned() {
    const QString lookIn = QCoreApplication::translate("QFileDialog", "Look in:");
    const QStringList translated = everythingWeShow();
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);

    // The program's translations are children of the application object.
    const QList<QTranslator*> translators = qApp->findChildren<QTranslator*>();
    for (QTranslator* translator : translators) QCoreApplication::removeTranslator(translator);
    QVERIFY2(QCoreApplication::translate("QFileDialog", "Look in:") != lookIn,
             "Qt spoke English before its translations were taken away");
    const QStringList untranslated = everythingWeShow();
    for (QTranslator* translator : translators) QCoreApplication::installTranslator(translator);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);  // as the program does after loading

    QCOMPARE(translated, untranslated);
    for (const char* designed :
         {"Form1 title=Tovrin File Eraser 1.0 Freeware!", "btnBack text=< &Back",
          "btnNext text=&Close", "Button4 text=&Add File(s)",
          "ListView headers=Name|Size|Type|Date",
          "Label1 text=Process Complete. 1 files wiped. Click Next to continue.",
          "QMessageBox title=Tovrin File Eraser [Free]", "QMessageBox direction=ltr",
          "box text=Движа глюка, аднака!!!", "box check=Don't show this again during this run",
          "box button=OK"})
        QVERIFY2(translated.contains(QString::fromUtf8(designed)), designed);
}

TFE_GUI_TEST_MAIN(TestTranslations)
#include "tst_translations.moc"
