#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include "FormFixture.h"
#include "platform/Application.h"

// The pictures on the pages: where they sit, how they are drawn, and that they are the ones made
// for each page.
class TestArtwork : public QObject {
    Q_OBJECT

private slots:
    void pictures_data();
    void pictures();
    void bannersAreTheSamePicture();
    void processingPageLaysOutWithoutOverlap();
    void pagesShowTheirOwnPictures();
    void picturesReadAsTheyAreLettered_data();
    void picturesReadAsTheyAreLettered();
};

void TestArtwork::pictures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("page");
    QTest::addColumn<QRect>("placement");
    QTest::addColumn<QSize>("picture");
    QTest::newRow("welcome") << "Image3" << 0 << QRect(0, 0, 477, 318) << QSize(475, 319);
    QTest::newRow("list banner") << "Image1" << 1 << QRect(0, 0, 477, 66) << QSize(473, 64);
    QTest::newRow("process banner") << "Image2" << 2 << QRect(0, 0, 477, 66) << QSize(473, 64);
    QTest::newRow("deleted") << "Image4" << 2 << QRect(0, 66, 475, 177) << QSize(475, 205);
    QTest::newRow("finish") << "Image5" << 3 << QRect(0, 0, 477, 318) << QSize(475, 319);
}

void TestArtwork::pictures() {
    QFETCH(QString, name);
    QFETCH(int, page);
    FormFixture f;
    auto* image = f.widget<QLabel>(qPrintable(name));
    QCOMPARE(image->parentWidget(), f.widget<QStackedWidget>("Notebook1")->widget(page));
    QTEST(image->geometry(), "placement");
    const QPixmap pixmap = image->pixmap();
    QVERIFY2(!pixmap.isNull(), "no picture");
    // Drawn for the screen's pixel ratio (2 at 200%), the same size in logical pixels.
    QCOMPARE(pixmap.devicePixelRatio(), f.form->devicePixelRatioF());
    QFETCH(QSize, picture);
    QCOMPARE(pixmap.deviceIndependentSize().toSize(), picture);
    QCOMPARE(pixmap.size(), picture * f.form->devicePixelRatioF());
    QVERIFY(!image->hasScaledContents());
    QCOMPARE(image->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(image->focusPolicy(), Qt::NoFocus);
    QVERIFY(image->autoFillBackground());  // the button face shows where the picture ends
    const QImage drawn = pixmap.toImage();
    // 256 colours at most, whatever format Qt converted the indexed PNG to.
    QSet<QRgb> colours;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) colours.insert(drawn.pixel(x, y));
    QVERIFY2(colours.size() <= 256, qPrintable(QString::number(colours.size())));
    QVERIFY(colours.size() > 16);  // a picture, not a blank
}

void TestArtwork::bannersAreTheSamePicture() {
    FormFixture f;
    QCOMPARE(f.widget<QLabel>("Image1")->pixmap().toImage(),
             f.widget<QLabel>("Image2")->pixmap().toImage());
}

void TestArtwork::processingPageLaysOutWithoutOverlap() {
    FormFixture f;
    const QRect picture = f.widget<QLabel>("Image4")->geometry();
    const QRect bar = f.widget<QProgressBar>("ProgressBar1")->geometry();
    QCOMPARE(bar, QRect(16, 272, 443, 17));
    QCOMPARE(f.widget<QLabel>("Label1")->pos(), QPoint(16, 295));
    QVERIFY(!picture.intersects(bar));
    QVERIFY(!picture.intersects(f.widget<QLabel>("Label1")->geometry()));
    QVERIFY(!f.widget<QLabel>("Image2")->geometry().intersects(picture));
}

// What the window shows on each page, read back from the screen: the red of "Deleted!" on the
// processing page and nowhere else, the blue of the title pages on the first and last page.
void TestArtwork::pagesShowTheirOwnPictures() {
    QTemporaryDir folder;
    FormFixture f;
    auto redPixels = [&] {
        const QImage shot = f.form->grab().toImage();
        int red = 0;
        for (int y = 66; y < 243; ++y)
            for (int x = 0; x < 475; ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 180 && c.green() < 60 && c.blue() < 60) ++red;
            }
        return red;
    };
    auto isBlue = [&](QPoint at) {
        const QColor c = f.form->grab().toImage().pixelColor(at);
        return c.blue() > 90 && c.blue() > c.red() + 60;
    };
    QVERIFY(isBlue({440, 200}));  // welcome: the title side
    QVERIFY(!isBlue({60, 200}));
    QCOMPARE(redPixels(), 0);
    f.click("btnNext");
    f.addFiles({folder.filePath("gone")});
    f.click("btnNext");
    QCOMPARE(f.page(), 2);
    QVERIFY2(redPixels() > 1000, "no red lettering on the processing page");
    f.click("btnNext");
    QVERIFY(isBlue({250, 200}));  // finish: the title side is on the left
    QVERIFY(!isBlue({440, 200}));
    QCOMPARE(redPixels(), 0);
}

void TestArtwork::picturesReadAsTheyAreLettered_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("source");
    QTest::newRow("welcome") << "Image3"
                             << "welcome.svg";
    QTest::newRow("deleted") << "Image4"
                             << "process.svg";
    QTest::newRow("finish") << "Image5"
                            << "finish.svg";
}

// What a screen reader reads for a picture is what the picture says, word for word: the
// lettering of its source, in order.
void TestArtwork::picturesReadAsTheyAreLettered() {
    QFETCH(QString, name);
    QFETCH(QString, source);
    QFile svg(QStringLiteral(TFE_ART_DIR "/") + source);
    QVERIFY2(svg.open(QIODevice::ReadOnly), qPrintable(svg.fileName()));
    QXmlStreamReader xml(&svg);
    QString lettering;
    int inText = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("text")) ++inText;
        if (xml.isEndElement() && xml.name() == QLatin1String("text")) --inText;
        if (xml.isCharacters() && inText > 0) lettering += xml.text().toString() + ' ';
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    const QRegularExpression between(QStringLiteral("\\W+"));
    auto words = [&](const QString& text) { return text.split(between, Qt::SkipEmptyParts); };
    FormFixture f;
    QCOMPARE(words(f.widget<QLabel>(qPrintable(name))->accessibleName()), words(lettering));
}

TFE_GUI_TEST_MAIN(TestArtwork)
#include "tst_artwork.moc"
