// The page that gathers the files to erase.

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QShortcut>
#include <QStyledItemDelegate>

#include "TextFit.h"
#include "Unit1.h"
#include "core/DisplayText.h"
#include "core/FileListModel.h"
#include "platform/OpenDialog.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

namespace {

// Draws an entry's text cut to fit, so that the file's own name stays in sight however long its
// folder, and on the baseline of the list's own font. Qt's own drawing lays out the
// whole text before it cuts it, so a row whose cut-off part holds CJK or emoji took that
// font's height and was drawn off its line.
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
        const QPalette::ColorRole role =
            (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
        painter->save();
        painter->setClipRect(box);
        painter->setFont(item.font);
        painter->setPen(item.palette.color(group, role));
        painter->drawText(QPoint(box.left(), baseline), pathCut(text, metrics, box.width()));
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
}

// A file whose name the dialog could not hand over whole, and which cannot be found from what
// it did hand over, is not added; the box says which and why, and the others are added.
void TForm1::Button4Click() {
    const QList<FileListModel::Refused> refused = m_files->addEntries(OpenDialog1->execute(this));
    if (refused.isEmpty()) return;
    QStringList lines;
    for (const FileListModel::Refused& each : refused)
        lines << core::displayText(each.path) + "\n\n" + each.reason;
    platform::Message message;
    message.text = refused.size() == 1 ? QStringLiteral("This file could not be added.")
                                       : QStringLiteral("These files could not be added.");
    message.informative = lines.join(QStringLiteral("\n\n"));
    platform::showMessage(this, message);
}

void TForm1::Button5Click() {
    QList<int> rows;
    for (const QModelIndex& index : m_ui->ListView->selectionModel()->selectedIndexes())
        rows.append(index.row());
    m_files->removeEntries(rows);
}

void TForm1::Button6Click() { m_files->clear(); }
