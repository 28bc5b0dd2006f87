#pragma once

#include <QAbstractTableModel>
#include <QCollator>
#include <QStringList>
#include <optional>
#include <vector>

#include "EraseFile.h"

// The files to erase: one entry a path, kept in ascending order of its text under the user's
// locale. Each entry also remembers which file its path named when it was added or edited, so
// that nothing put in that path later is erased in its place; nothing of that shows. Shown as four
// columns, of which only the first ("Name") is ever filled; it alone can be selected, edited in
// place and dragged.
class FileListModel : public QAbstractTableModel {
public:
    explicit FileListModel(QObject* parent = nullptr, const QLocale& locale = QLocale());

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // A path that could not be added, and why.
    struct Refused {
        QString path;
        QString reason;
    };
    // Adds one entry per path, duplicates included, as a single change of the model. Each is
    // bound to the file its path names now. A path whose name was not UTF-8 comes decoded with
    // U+FFFD in place of the bytes that were not, and names nothing as it stands: it is matched
    // with the one name in its folder that reads the same. One that matches none or several is
    // not added, and comes back with the reason.
    QList<Refused> addEntries(const QStringList& paths);
    // Removes the entries at these rows (in any order, repeats ignored).
    void removeEntries(QList<int> rows);
    void clear();
    // Gives an entry its new text, taken as UTF-8, bound to the file it names now, and moves it
    // to its place in the order. The text it had keeps the entry's own bytes.
    void setEntryText(int row, const QString& text);

    // The entry's text, or nothing when the row is outside the list.
    std::optional<QString> entryAt(int row) const;
    // The entry as the window shows it, or nothing when the row is outside the list.
    std::optional<QString> shownAt(int row) const;
    // The entry as the erasure takes it, or nothing when the row is outside the list.
    std::optional<core::ListedFile> listedAt(int row) const;
    int count() const { return int(m_entries.size()); }

private:
    struct Entry {
        QString text;  // as Qt decodes the path: what sorts it and what the editor shows
        QCollatorSortKey key;
        core::ListedFile file;  // the path's real bytes, and the file they named
        QString shown;          // the bytes as the window shows them
    };
    Entry makeEntry(const QString& text, const QByteArray& bytes) const;
    static bool before(const Entry& a, const Entry& b) { return a.key.compare(b.key) < 0; }

    QCollator m_collator;
    std::vector<Entry> m_entries;
};
