// The page that gathers the files to erase.

#include <QHeaderView>
#include <QItemSelectionModel>

#include "Unit1.h"
#include "core/FileListModel.h"
#include "platform/OpenDialog.h"
#include "ui_Unit1.h"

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

void TForm1::Button4Click() { m_files->addEntries(OpenDialog1->execute(this)); }

void TForm1::Button5Click() {
    QList<int> rows;
    for (const QModelIndex& index : m_ui->ListView->selectionModel()->selectedIndexes())
        rows.append(index.row());
    m_files->removeEntries(rows);
}

void TForm1::Button6Click() { m_files->clear(); }
