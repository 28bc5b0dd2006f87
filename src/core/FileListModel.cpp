#include "FileListModel.h"

#include <dirent.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "DisplayText.h"

namespace {
const char* const kHeaders[] = {"Name", "Size", "Type", "Date"};
constexpr int kColumns = 4;

// The names in a folder (its path in bytes) that Qt decodes to `text`.
QList<QByteArray> namesReadingAs(const QByteArray& folder, const QString& text, int& error) {
    QList<QByteArray> names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) {
        error = errno;
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (QFile::decodeName(entry->d_name) == text) names.append(entry->d_name);
    ::closedir(dir);
    error = 0;
    return names;
}

struct RealPath {
    QByteArray bytes;
    QString refusal;  // why there are none, when there are none
};

// The bytes of the file a path from the dialog names. Qt decodes names as UTF-8, and a byte
// that is not becomes U+FFFD, so such a path names nothing as it stands; each part of it that
// holds U+FFFD is the one name in its folder that decodes the same.
RealPath realPath(const QString& path) {
    if (!path.contains(QChar::ReplacementCharacter)) return {QFile::encodeName(path), {}};
    const QString notUtf8 = QStringLiteral("Its name is not UTF-8 text, ");
    const QString notAdded = QStringLiteral(" It was not added.");
    QByteArray bytes;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) bytes += '/';
        if (!parts[i].contains(QChar::ReplacementCharacter)) {
            bytes += QFile::encodeName(parts[i]);
            continue;
        }
        int error = 0;
        const QList<QByteArray> names =
            namesReadingAs(bytes.isEmpty() ? "." : bytes, parts[i], error);
        if (error)
            return {{},
                    notUtf8 +
                        QStringLiteral("and its folder could not be read: %1.")
                            .arg(QString::fromLocal8Bit(std::strerror(error))) +
                        notAdded};
        if (names.isEmpty())
            return {{},
                    notUtf8 +
                        QStringLiteral("and no name in its folder reads like it, so "
                                       "the file cannot be found.") +
                        notAdded};
        if (names.size() > 1)
            return {{},
                    notUtf8 +
                        QStringLiteral("and %1 names in its folder read like it, so it "
                                       "cannot be told which file was chosen.")
                            .arg(names.size()) +
                        notAdded};
        bytes += names.front();
    }
    return {bytes, {}};
}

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
    const Entry& entry = m_entries[size_t(index.row())];
    // The editor works on the text; everything else shows the path with its controls, and
    // bytes that are not UTF-8, escaped.
    if (role == Qt::EditRole) return entry.text;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return entry.shown;
    // The column is narrow: the whole path shows as a tooltip.
    if (role == Qt::ToolTipRole) return core::displayToolTip(entry.shown);  // escaped already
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

FileListModel::Entry FileListModel::makeEntry(const QString& text, const QByteArray& bytes) const {
    // Text that came from valid UTF-8 shows as it reads; other bytes show escaped.
    const bool utf8 = QString::fromUtf8(bytes).toUtf8() == bytes;
    const QString shown = utf8 ? core::displayText(text) : core::displayText(bytes);
    return Entry{text, m_collator.sortKey(text), core::listFile(bytes.toStdString()), shown};
}

QList<FileListModel::Refused> FileListModel::addEntries(const QStringList& paths) {
    QList<Refused> refused;
    std::vector<Entry> added;
    added.reserve(size_t(paths.size()));
    for (const QString& path : paths) {
        const RealPath real = realPath(path);
        if (real.refusal.isEmpty())
            added.push_back(makeEntry(path, real.bytes));
        else
            refused.append({path, real.refusal});
    }
    if (added.empty()) return refused;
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
    return refused;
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
    Entry& entry = m_entries[size_t(row)];
    entry = makeEntry(
        text, text == entry.text ? QByteArray::fromStdString(entry.file.path) : text.toUtf8());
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
    return m_entries[size_t(row)].shown;
}

std::optional<core::ListedFile> FileListModel::listedAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return m_entries[size_t(row)].file;
}
