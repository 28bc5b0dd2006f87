// The page that gathers the files to erase.

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QScopeGuard>
#include <QShortcut>
#include <QStyledItemDelegate>

#include "TextFit.h"
#include "Unit1.h"
#include "list/DisplayText.h"
#include "list/FileListModel.h"
#include "platform/OpenDialog.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

namespace {

// A small clock face, the mark of an entry still being looked at, drawn at the left of `box`
// and as high as the font's capitals; returns its width.
int drawClock(QPainter* painter, const QRect& box, const QFontMetrics& metrics,
              const QColor& colour) {
    const int size = std::max(7, metrics.capHeight() + 2);
    const QRectF face(box.left() + 0.5, box.top() + (box.height() - size) / 2 + 0.5, size - 1,
                      size - 1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, 1.0));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(face);
    const QPointF centre = face.center();
    painter->drawLine(centre, centre - QPointF(0, face.height() * 0.34));
    painter->drawLine(centre, centre + QPointF(face.width() * 0.26, 0));
    painter->restore();
    return size;
}

// Draws an entry's text cut to fit, so that the file's own name stays in sight however long its
// folder, and on the baseline of the list's own font. Qt's own drawing lays out the
// whole text before it cuts it, so a row whose cut-off part holds CJK or emoji took that
// font's height and was drawn off its line. An entry still being looked at has a clock before
// its text, and its text is drawn in the placeholder colour.
class NameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        const QString text = item.text;
        item.text.clear();  // the style draws the cell, the selection and the focus mark
        const QWidget* view = item.widget;
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, view);
        if (text.isEmpty()) return;

        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        const QRect box = style->subElementRect(QStyle::SE_ItemViewItemText, &item, view)
                              .adjusted(margin, 0, -margin, 0);
        const QFontMetrics metrics(item.font);
        const int baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
        const QPalette::ColorGroup group =
            !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
            : (item.state & QStyle::State_Active) ? QPalette::Active
                                                  : QPalette::Inactive;
        const bool selected = item.state & QStyle::State_Selected;
        const bool looking = index.data(FileListModel::LookingRole).toBool();
        const QPalette::ColorRole role = selected  ? QPalette::HighlightedText
                                         : looking ? QPalette::PlaceholderText
                                                   : QPalette::Text;
        painter->save();
        painter->setClipRect(box);
        painter->setFont(item.font);
        const QColor colour = item.palette.color(group, role);
        int left = box.left();
        if (looking) left += drawClock(painter, box, metrics, colour) + margin + 1;
        painter->setPen(colour);
        painter->drawText(QPoint(left, baseline),
                          pathCut(text, metrics, std::max(0, box.right() + 1 - left)));
        painter->restore();
    }
};

}  // namespace

void TForm1::setUpFileList() {
    QTableView* list = m_ui->ListView;
    list->setModel(m_files);
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
    list->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    list->horizontalHeader()->setHighlightSections(false);
    // The header only names the columns: a click on it selects nothing.
    list->horizontalHeader()->setSectionsClickable(false);
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setItemDelegateForColumn(0, new NameDelegate(list));
    // Delete takes the selected entries off the list, as Remove File(s) does.
    new QShortcut(QKeySequence::Delete, list, this, &TForm1::Button5Click, Qt::WidgetShortcut);
    list->setTabKeyNavigation(false);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectItems);
    list->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    // Entries can be dragged out, but nothing here takes a drop.
    list->setDragEnabled(true);
    list->setDragDropMode(QAbstractItemView::DragOnly);
    list->setAcceptDrops(false);
    // A 3-pixel border inside the frame; a scroll area ignores plain contents margins.
    list->setStyleSheet(QStringLiteral("QTableView { padding: 3px; }"));
    // The selection shows only while the list has the keyboard focus.
    QPalette colours = list->palette();
    colours.setColor(QPalette::Inactive, QPalette::Highlight, colours.color(QPalette::Base));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText, colours.color(QPalette::Text));
    list->setPalette(colours);
    connect(m_files, &FileListModel::refused, this,
            [this](const QList<FileListModel::Refused>& paths) {
                QStringList lines;
                for (const FileListModel::Refused& each : paths)
                    lines << core::displayText(each.path) + "\n\n" + each.reason;
                tellRefused(lines);
            });
}

// The entries show at once and are looked at off the window's thread; a path that cannot be
// added comes back through tellRefused.
void TForm1::Button4Click() { m_files->addEntries(OpenDialog1->execute(this)); }

// A file whose name the dialog could not hand over whole, and which cannot be found from what
// it did hand over, is not added; once the files added with it have been looked at, a box says
// which and why. A box that comes while another is open waits for it.
void TForm1::tellRefused(const QStringList& lines) {
    m_refusedToTell.append(lines);
    if (m_tellingRefused) return;
    m_tellingRefused = true;
    const auto told = qScopeGuard([this] { m_tellingRefused = false; });
    while (!m_refusedToTell.isEmpty()) {
        const QStringList refused = m_refusedToTell.takeFirst();
        platform::Message message;
        message.text = refused.size() == 1 ? QStringLiteral("This file could not be added.")
                                           : QStringLiteral("These files could not be added.");
        message.informative = refused.join(QStringLiteral("\n\n"));
        platform::showMessage(this, message);
    }
}

void TForm1::Button5Click() {
    QList<int> rows;
    for (const QModelIndex& index : m_ui->ListView->selectionModel()->selectedIndexes())
        rows.append(index.row());
    m_files->removeEntries(rows);
}

void TForm1::Button6Click() { m_files->clear(); }
