#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>

#include "list/FileListModel.h"
#include "platform/Announcer.h"
#include "platform/OpenDialog.h"
#include "platform/PageStack.h"
#include "platform/Placement.h"
#include "platform/Termination.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

TForm1* Form1 = nullptr;

namespace {

const QSize kClientSize(477, 358);
const QString kFontFile = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");

struct PageButtons {
    bool backVisible;
    const char* nextCaption;
};
constexpr PageButtons kPageButtons[] = {
    {false, "&Next"},
    {true, "&Next"},
    {true, "&Next"},
    {true, "&Close"},
};
constexpr int kPageCount = int(std::size(kPageButtons));

// Tahoma is rarely installed on Linux; Wine's free one is, where the fonts-wine package is.
QFont designFont() {
    static const bool loaded = QFontDatabase::addApplicationFont(kFontFile) >= 0;
    Q_UNUSED(loaded);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
}

// Which picture each image shows. Qt picks a name@2x.png variant by itself for icons, not for
// a label's pixmap, so the form's pictures are chosen again here for the screen's pixel ratio.
constexpr struct {
    const char* image;
    const char* picture;
} kPictures[] = {
    {"Image1", "banner"},  {"Image2", "banner"}, {"Image3", "welcome"},
    {"Image4", "process"}, {"Image5", "finish"},
};

// The picture drawn for this pixel ratio, the same size in logical pixels at any ratio.
QPixmap pictureFor(const char* name, qreal ratio) {
    const QString path = QStringLiteral(":/pictures/%1.png").arg(QLatin1String(name));
    return QIcon(path).pixmap(QImageReader(path).size(), ratio);  // the size from the header
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      m_ui(std::make_unique<Ui::TForm1>()),
      m_files(new FileListModel(this)),
      OpenDialog1(new platform::OpenDialog(this)),
      m_announcer(new platform::Announcer(this)) {
    Form1 = this;
    Q_INIT_RESOURCE(pictures);  // the pictures live in a static library
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    m_ui->setupUi(this);
    setUpWindow();
    setUpFileList();

    m_ui->btnNext->installEventFilter(this);
    connect(m_ui->btnBack, &QPushButton::clicked, this, &TForm1::btnBackClick);
    connect(m_ui->btnNext, &QPushButton::clicked, this, &TForm1::btnNextClick);
    connect(m_ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(m_ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(m_ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(m_ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);

    FormCreate();
}

TForm1::~TForm1() {
    m_run.reset();  // its workers finish while the window they wake is still whole
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::setUpWindow() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientSize);
    setFont(designFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    // The result line sizes itself to its text, and the bar is drawn in segments.
    m_ui->Label1->adjustSize();
    m_ui->ProgressBar1->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid palette(mid); background: palette(base); }"
        "QProgressBar::chunk { background: palette(highlight); width: 6px; margin: 2px 1px; }"));
    for (const auto& picture : kPictures)
        findChild<QLabel*>(QLatin1String(picture.image))
            ->setPixmap(pictureFor(picture.picture, devicePixelRatioF()));
    // A page that is one picture is for what the picture says.
    for (int i = 0; i < m_ui->Notebook1->count(); ++i) {
        QWidget* page = m_ui->Notebook1->widget(i);
        const auto parts = page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        if (page->accessibleDescription().isEmpty() && parts.size() == 1)
            page->setAccessibleDescription(parts.first()->accessibleName());
    }
    platform::centreOnScreen(this);
}

void TForm1::FormCreate() {
    m_ui->Notebook1->setPageIndex(0);
    setCaptions();
    setWindowTitle(QStringLiteral("Tovrin File Eraser 1.0 Freeware!"));
    // Back is hidden on the first page, so Next is the first control that can take the focus.
    m_ui->btnNext->setFocus();
}

void TForm1::setCaptions() {
    const int page = m_ui->Notebook1->pageIndex();
    if (page < 0 || page >= kPageCount) return;
    describePage();  // first: hiding Back hands its focus to Next, which then tells the page
    m_ui->btnBack->setVisible(kPageButtons[page].backVisible);
    m_ui->btnNext->setText(QString::fromLatin1(kPageButtons[page].nextCaption));
}

// What the page shown is for, told to a screen reader when it changes, and carried as the
// description of the controls that change pages (and of the page stack, where the focus may
// rest), which a screen reader speaks with them when the focus reaches them. Once a run has
// ended, the processing page is for its result, until the list page is shown again.
void TForm1::describePage() {
    QWidget* page = m_ui->Notebook1->currentWidget();
    if (page == m_ui->PageAddFiles) m_runEnded = false;
    const QString purpose = page == m_ui->PageProcess && m_runEnded ? m_ui->Label1->text()
                                                                    : page->accessibleDescription();
    if (purpose == m_ui->btnNext->accessibleDescription()) return;  // nothing new: Close
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_ui->btnBack, m_ui->btnNext, m_ui->Notebook1})
        control->setAccessibleDescription(purpose);
    // While a run is in progress the window holds the focus that was on Back or Next.
    setAccessibleDescription(page == m_ui->PageProcess && !m_runEnded ? purpose : QString());
    if (isVisible()) m_announcer->announce(purpose);  // at start, the focus on Next tells it
}

// A line told while a run holds the focus (the program is stopping): as a notification, and as
// the description of the window and of the page stack, one of which then takes the focus from
// the other. A screen reader on a busy machine may drop a notification, never a focus change.
void TForm1::tellWhileRunning(const QString& line) {
    setAccessibleDescription(line);
    m_ui->Notebook1->setAccessibleDescription(line);
    QWidget* focused = focusWidget();
    if (focused == m_ui->Notebook1)
        setFocus(Qt::OtherFocusReason);
    else
        m_ui->Notebook1->setFocus(Qt::OtherFocusReason);
    m_announcer->announce(line);
}

void TForm1::btnBackClick() {
    m_ui->Notebook1->setPageIndex(m_ui->Notebook1->pageIndex() - 1);
    setCaptions();
    if (m_ui->Notebook1->pageIndex() == 1) Button6Click();
}

void TForm1::btnNextClick() {
    const int page = m_ui->Notebook1->pageIndex();
    if (page == 1 && m_files->count() + m_files->arriving() < 1) {
        platform::showMessage(this, QStringLiteral("Please add files to erase."));
        return;
    }
    if (page == kPageCount - 1 && m_ui->btnNext->text() == QLatin1String("&Close"))
        platform::requestTermination();
    m_ui->Notebook1->setPageIndex(page + 1);
    setCaptions();
    if (m_ui->Notebook1->pageIndex() == 2) wipeFiles();
}

void TForm1::Button3Click() { platform::requestTermination(); }

// A double click on Next can start a short run with its first click and find it over at its
// second, which would then skip the result. So when a run has ended since the last press on
// Next, a press that is the second of a double click (by Qt's measure: within the double-click
// time of the one before) is not taken; a fresh press is, and so are keys.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched != m_ui->btnNext ||
        (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick))
        return QWidget::eventFilter(watched, event);
    const quint64 at = static_cast<QMouseEvent*>(event)->timestamp();
    const bool second = type == QEvent::MouseButtonDblClick ||
                        (m_lastPressOnNext &&
                         at - *m_lastPressOnNext < quint64(QApplication::doubleClickInterval()));
    const bool ranMeanwhile = m_runEndedSincePress;
    if (type == QEvent::MouseButtonPress) m_lastPressOnNext = at;
    if (ranMeanwhile && second) return true;
    m_runEndedSincePress = false;
    return QWidget::eventFilter(watched, event);
}

// The close box and Alt+F4 end the program the way Exit does: a run in progress stops at a file
// boundary first.
void TForm1::closeEvent(QCloseEvent* event) {
    event->ignore();
    platform::requestTermination();
}
