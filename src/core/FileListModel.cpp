#include "FileListModel.h"

#include <QFile>
#include <algorithm>
#include <iterator>

#include "DisplayText.h"

namespace {
const char* const kHeaders[] = {"Name", "Size", "Type", "Date"};
constexpr int kColumns = 4;
}  // namespace

FileListModel::FileListModel(QObject* parent, const QLocale& locale)
    : QAbstractTableModel(parent), m_collator(locale) {}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() != 0 || index.row() >= count()) return {};
    const QString& text = m_entries[size_t(index.row())].text;
    // The editor works on the real text; everything else shows it with its controls escaped.
    if (role == Qt::EditRole) return text;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return core::displayText(text);
    // The column is narrow: the whole path shows as a tooltip.
    if (role == Qt::ToolTipRole) return core::displayToolTip(text);
    return {};
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kColumns)
        return QString::fromLatin1(kHeaders[section]);
    return {};
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // The other columns are never filled: they take no current cell and no selection.
    if (index.column() != 0) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.column() != 0 || index.row() >= count())
        return false;
    setEntryText(index.row(), value.toString());
    return true;
}

FileListModel::Entry FileListModel::makeEntry(const QString& text) const {
    return Entry{text, m_collator.sortKey(text),
                 core::listFile(QFile::encodeName(text).toStdString())};
}

void FileListModel::addEntries(const QStringList& paths) {
    if (paths.isEmpty()) return;
    std::vector<Entry> added;
    added.reserve(size_t(paths.size()));
    for (const QString& path : paths) added.push_back(makeEntry(path));
    std::stable_sort(added.begin(), added.end(), before);

    std::vector<Entry> merged;
    merged.reserve(m_entries.size() + added.size());
    std::merge(std::make_move_iterator(m_entries.begin()), std::make_move_iterator(m_entries.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(merged), before);

    // Entries land all over the list, so the views are told once, not once per entry.
    beginResetModel();
    m_entries = std::move(merged);
    endResetModel();
}

void FileListModel::removeEntries(QList<int> rows) {
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](int row) { return row < 0 || row >= count(); }),
               rows.end());
    // From the last row to the first, one contiguous run at a time.
    for (qsizetype i = 0; i < rows.size();) {
        const int last = rows[i];
        int first = last;
        while (++i < rows.size() && rows[i] == first - 1) first = rows[i];
        beginRemoveRows(QModelIndex(), first, last);
        m_entries.erase(m_entries.begin() + first, m_entries.begin() + last + 1);
        endRemoveRows();
    }
}

void FileListModel::clear() {
    if (m_entries.empty()) return;
    beginResetModel();
    m_entries.clear();
    endResetModel();
}

void FileListModel::setEntryText(int row, const QString& text) {
    if (row < 0 || row >= count()) return;
    m_entries[size_t(row)] = makeEntry(text);
    // The others are still in order: look for the entry's place on either side of it.
    const auto begin = m_entries.begin();
    const auto here = begin + row;
    int target = int(std::upper_bound(begin, here, *here, before) - begin);
    if (target == row)
        target = int(std::upper_bound(here + 1, m_entries.end(), *here, before) - begin) - 1;
    if (target != row) {
        beginMoveRows(QModelIndex(), row, row, QModelIndex(), target > row ? target + 1 : target);
        if (target < row)
            std::rotate(begin + target, here, here + 1);
        else
            std::rotate(here, here + 1, begin + target + 1);
        endMoveRows();
    }
    const QModelIndex changed = index(target, 0);
    emit dataChanged(changed, changed);
}

std::optional<QString> FileListModel::entryAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return m_entries[size_t(row)].text;
}

std::optional<QString> FileListModel::shownAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return core::displayText(m_entries[size_t(row)].text);
}

std::optional<core::ListedFile> FileListModel::listedAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return m_entries[size_t(row)].file;
}
