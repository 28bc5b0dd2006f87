#include "FileListModel.h"

#include <dirent.h>

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <numeric>

#include "DisplayText.h"

// What the model shares with its threads: what the looking thread found and the model has not
// taken yet, and the model itself while it lives, to be called on its own thread.
struct FileListModel::Shared {
    std::mutex mutex;
    FileListModel* model = nullptr;  // nothing once the model is gone
    std::vector<Looked> looked;
    bool wakePosted = false;          // the model is called already to take what is there
    std::atomic<uint64_t> clears{0};  // the model's count of Clear, read by the looking thread

    void deliver(std::vector<Looked>& found);
    void arrived(const std::shared_ptr<Arrival>& arrival);
};

// Paths on their way into the list. Put in order off the window's thread, then placed among
// the entries as they stood when asked (`version`); asked again when those changed meanwhile.
struct FileListModel::Arrival {
    struct Item {
        QByteArray path;  // empty while a name that is not UTF-8 is to be found
        QString text;     // null where the bytes decode to it
    };
    QStringList paths;  // as handed over, until put in order
    QLocale locale;
    int count = 0;
    uint64_t clears = 0;
    uint64_t version = 0;
    std::vector<Item> sorted;
    std::vector<Item> existing;    // the list's entries as they stood, in order
    std::vector<uint32_t> places;  // for each sorted one: how many existing entries go before it
};

// What a look at an entry's path found; or, with `ended`, that its batch has been looked at.
struct FileListModel::Looked {
    uint32_t slot = 0;
    uint32_t token = 0;
    uint64_t batch = 0;  // the batch it came in; 0 for an edit
    bool ended = false;
    core::ListedFile listed;  // its path left empty
    QByteArray found;         // the bytes found for a name that was not UTF-8
    QString refusal;          // why it cannot be added, when it cannot
};

namespace {

const char* const kHeaders[] = {"Name", "Size", "Type", "Date"};
constexpr int kColumns = 4;
const QString kLooking = QStringLiteral("Being looked at");
// What the looking thread has found goes to the model after this many entries or this long,
// whichever comes first: the marks go in step with the disk, and the window is woken seldom.
constexpr size_t kDeliverEvery = 256;
constexpr std::chrono::milliseconds kDeliverAfter(25);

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

bool hasSurrogate(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

// An entry for a path as handed over. The bytes are what Qt makes of the text; the text is
// kept too only where the bytes would not give it back (half a surrogate pair). A text with
// U+FFFD came from a name that was not UTF-8: its bytes are found when it is looked at.
FileListModel::Arrival::Item itemFor(const QString& path) {
    if (path.contains(QChar::ReplacementCharacter)) return {QByteArray(), path};
    QByteArray bytes = QFile::encodeName(path);
    if (hasSurrogate(path) && QFile::decodeName(bytes) != path) return {bytes, path};
    return {bytes, QString()};
}

QString textOfItem(const FileListModel::Arrival::Item& item) {
    return item.text.isNull() ? QFile::decodeName(item.path) : item.text;
}

// Puts the paths in order, then finds where each goes among the existing entries: after those
// that are equal, as a stable merge would.
void putInOrder(FileListModel::Arrival& arrival) {
    const QCollator collator(arrival.locale);
    if (arrival.sorted.empty()) {
        const QStringList& paths = arrival.paths;
        std::vector<uint32_t> order(size_t(paths.size()));
        std::iota(order.begin(), order.end(), 0u);
        {
            std::vector<QCollatorSortKey> keys;
            keys.reserve(order.size());
            for (const QString& path : paths) keys.push_back(collator.sortKey(path));
            std::stable_sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) {
                return keys[a].compare(keys[b]) < 0;
            });
        }
        arrival.sorted.reserve(order.size());
        for (uint32_t i : order) arrival.sorted.push_back(itemFor(paths[qsizetype(i)]));
        arrival.paths = QStringList();
    }
    const std::vector<FileListModel::Arrival::Item>& existing = arrival.existing;
    arrival.places.resize(arrival.sorted.size());
    size_t before = 0;
    QString existingText;
    bool decoded = false;
    for (size_t i = 0; i < arrival.sorted.size(); ++i) {
        const QString text = textOfItem(arrival.sorted[i]);
        while (before < existing.size()) {
            if (!decoded) existingText = textOfItem(existing[before]);
            decoded = true;
            if (collator.compare(text, existingText) < 0) break;
            ++before;
            decoded = false;
        }
        arrival.places[i] = uint32_t(before);
    }
    std::vector<FileListModel::Arrival::Item>().swap(arrival.existing);
}

struct LookJob {
    uint32_t slot;
    uint32_t token;
    QByteArray path;
    QString toFind;  // the text to find the bytes of, when the name was not UTF-8
};

// Looks at each path in turn, and hands what it found to the model as it goes; the batch's end
// last. Stops when the model is gone, or the list was cleared since.
void lookAt(const std::vector<LookJob>& jobs, uint64_t batch, uint64_t clears, core::Posix& sys,
            FileListModel::Shared& shared, const std::atomic<bool>& abandoned) {
    std::vector<FileListModel::Looked> found;
    auto delivered = std::chrono::steady_clock::now();
    for (const LookJob& job : jobs) {
        if (abandoned || shared.clears != clears) return;
        FileListModel::Looked looked;
        looked.slot = job.slot;
        looked.token = job.token;
        looked.batch = batch;
        QByteArray path = job.path;
        if (!job.toFind.isNull()) {
            RealPath real = realPath(job.toFind);
            looked.refusal = real.refusal;
            path = looked.found = real.bytes;
        }
        if (looked.refusal.isEmpty()) {
            looked.listed = core::listFile(path.toStdString(), sys);
            std::string().swap(looked.listed.path);  // the model keeps the bytes once
        }
        found.push_back(std::move(looked));
        const auto now = std::chrono::steady_clock::now();
        if (found.size() >= kDeliverEvery || now - delivered >= kDeliverAfter) {
            shared.deliver(found);
            delivered = now;
        }
    }
    if (batch) {
        FileListModel::Looked end;
        end.batch = batch;
        end.ended = true;
        found.push_back(std::move(end));
    }
    shared.deliver(found);
}

}  // namespace

void FileListModel::Shared::deliver(std::vector<Looked>& found) {
    if (found.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!model) {
        found.clear();
        return;
    }
    if (looked.empty())
        looked.swap(found);
    else
        std::move(found.begin(), found.end(), std::back_inserter(looked));
    found.clear();
    if (wakePosted) return;
    wakePosted = true;
    FileListModel* to = model;
    QMetaObject::invokeMethod(
        to, [to] { to->takeLooked(); }, Qt::QueuedConnection);
}

void FileListModel::Shared::arrived(const std::shared_ptr<Arrival>& arrival) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!model) return;
    FileListModel* to = model;
    QMetaObject::invokeMethod(
        to, [to, arrival] { to->arrive(arrival); }, Qt::QueuedConnection);
}

FileListModel::FileListModel(QObject* parent, const QLocale& locale)
    : QAbstractTableModel(parent), m_collator(locale), m_shared(std::make_shared<Shared>()) {
    m_shared->model = this;
}

// The threads may be held up by a disk for long: they are left to end on their own.
FileListModel::~FileListModel() {
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->model = nullptr;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() != 0 || index.row() >= count()) return {};
    const uint32_t slot = m_rows[size_t(index.row())];
    const bool looking = m_slots[slot].looking;
    switch (role) {
        // The editor works on the text; everything else shows the path with its controls,
        // and bytes that are not UTF-8, escaped.
        case Qt::EditRole:
            return textOf(slot);
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return shownOf(slot);
        // The column is narrow: the whole path shows as a tooltip.
        case Qt::ToolTipRole: {
            const QString tip = core::displayToolTip(shownOf(slot));  // escaped already
            return looking ? tip + QStringLiteral("<p>") + kLooking + QStringLiteral("</p>") : tip;
        }
        case Qt::AccessibleDescriptionRole:
            return looking ? kLooking : QString();
        case LookingRole:
            return looking;
    }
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

// As Qt decodes the path: what sorts it and what the editor shows.
QString FileListModel::textOf(uint32_t slot) const {
    const Entry& entry = m_slots[slot];
    return entry.ownText ? m_texts.value(slot) : QFile::decodeName(entry.path);
}

// Text that came from valid UTF-8 shows as it reads; other bytes show escaped. Only bytes that
// are not UTF-8 decode to U+FFFD.
QString FileListModel::shownOf(uint32_t slot) const {
    const Entry& entry = m_slots[slot];
    const QString text = textOf(slot);
    if (entry.path.isEmpty() || !text.contains(QChar::ReplacementCharacter))
        return core::displayText(text);
    const bool utf8 = QString::fromUtf8(entry.path).toUtf8() == entry.path;
    return utf8 ? core::displayText(text) : core::displayText(entry.path);
}

bool FileListModel::before(const QString& a, const QString& b) const {
    return m_collator.compare(a, b) < 0;
}

// Puts a new path in a free slot, to be looked at.
uint32_t FileListModel::place(QByteArray path, const QString& text) {
    uint32_t slot;
    if (m_free.empty()) {
        slot = uint32_t(m_slots.size());
        m_slots.emplace_back();
    } else {
        slot = m_free.back();
        m_free.pop_back();
    }
    Entry& entry = m_slots[slot];
    entry.path = std::move(path);
    entry.token = m_nextToken++;
    entry.looking = true;
    ++m_looking;
    entry.ownText = !text.isNull();
    if (entry.ownText) m_texts.insert(slot, text);
    return slot;
}

void FileListModel::release(uint32_t slot) {
    Entry& entry = m_slots[slot];
    if (entry.looking) --m_looking;
    if (entry.ownText) m_texts.remove(slot);
    entry = Entry();
    m_free.push_back(slot);
}

// Hands these entries to the looking thread, with the system calls in force now.
void FileListModel::look(const std::vector<uint32_t>& which, uint64_t batch) {
    std::vector<LookJob> jobs;
    jobs.reserve(which.size());
    for (uint32_t slot : which) {
        const Entry& entry = m_slots[slot];
        const bool toFind = entry.ownText && entry.path.isEmpty();
        jobs.push_back({slot, entry.token, entry.path, toFind ? m_texts.value(slot) : QString()});
    }
    core::Posix* sys = &core::activePosix();
    m_lookThread.post([jobs = std::move(jobs), batch, clears = m_clears, sys,
                       shared = m_shared](const std::atomic<bool>& abandoned) {
        lookAt(jobs, batch, clears, *sys, *shared, abandoned);
    });
}

// Asks for the arrival's place among the entries as they are now.
void FileListModel::askOrder(std::shared_ptr<Arrival> arrival) {
    arrival->version = m_version;
    arrival->existing.clear();
    arrival->existing.reserve(m_rows.size());
    for (uint32_t slot : m_rows) {
        const Entry& entry = m_slots[slot];
        arrival->existing.push_back({entry.path, entry.ownText ? m_texts.value(slot) : QString()});
    }
    m_orderThread.post([arrival, shared = m_shared](const std::atomic<bool>& abandoned) {
        if (abandoned) return;
        putInOrder(*arrival);
        shared->arrived(arrival);
    });
}

void FileListModel::addEntries(QStringList paths) {
    if (paths.isEmpty()) return;
    auto arrival = std::make_shared<Arrival>();
    arrival->count = int(paths.size());
    arrival->paths = std::move(paths);
    arrival->locale = m_collator.locale();
    arrival->clears = m_clears;
    m_arriving += arrival->count;
    askOrder(std::move(arrival));
    emit progressed();
}

// The arrival is in order: its entries show, all at once, and go to be looked at.
void FileListModel::arrive(std::shared_ptr<Arrival> arrival) {
    if (arrival->clears != m_clears) return;  // cleared meanwhile
    if (arrival->version != m_version) {      // the list changed meanwhile
        askOrder(std::move(arrival));
        return;
    }
    std::vector<Arrival::Item>& sorted = arrival->sorted;
    const size_t slotsToMake = sorted.size() - std::min(sorted.size(), m_free.size());
    m_slots.reserve(m_slots.size() + slotsToMake);
    std::vector<uint32_t> rows;
    rows.reserve(m_rows.size() + sorted.size());
    std::vector<uint32_t> added;
    added.reserve(sorted.size());
    size_t existing = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        while (existing < arrival->places[i]) rows.push_back(m_rows[existing++]);
        const uint32_t slot = place(std::move(sorted[i].path), sorted[i].text);
        rows.push_back(slot);
        added.push_back(slot);
    }
    while (existing < m_rows.size()) rows.push_back(m_rows[existing++]);
    arrival.reset();

    // Entries land all over the list, so the views are told once, not once per entry.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    ++m_version;
    m_arriving -= int(added.size());
    look(added, m_nextBatch++);
    emit progressed();
}

// Takes what the looking thread found. A look at a path the entry no longer has, or at an
// entry gone meanwhile, is dropped.
void FileListModel::takeLooked() {
    std::vector<Looked> found;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        found.swap(m_shared->looked);
        m_shared->wakePosted = false;
    }
    QList<QList<Refused>> toTell;
    std::vector<uint32_t> leaving;
    bool bound = false;
    for (Looked& looked : found) {
        if (looked.ended) {
            const QList<Refused> batch = m_refusals.take(looked.batch);
            if (!batch.isEmpty()) toTell.append(batch);
            continue;
        }
        if (looked.slot >= m_slots.size()) continue;
        Entry& entry = m_slots[looked.slot];
        if (entry.token != looked.token || !entry.looking) continue;
        entry.looking = false;
        --m_looking;
        bound = true;
        if (!looked.refusal.isEmpty()) {
            const Refused refusal{textOf(looked.slot), looked.refusal};
            if (looked.batch)
                m_refusals[looked.batch].append(refusal);
            else
                toTell.append(QList<Refused>{refusal});
            leaving.push_back(looked.slot);
            continue;
        }
        entry.listed = std::move(looked.listed);
        if (!looked.found.isEmpty()) {
            entry.path = std::move(looked.found);
            if (QFile::decodeName(entry.path) == m_texts.value(looked.slot)) {
                m_texts.remove(looked.slot);
                entry.ownText = false;
            }
        }
    }
    if (!leaving.empty()) {
        QList<int> rows;
        std::sort(leaving.begin(), leaving.end());
        for (int row = 0; row < count(); ++row)
            if (std::binary_search(leaving.begin(), leaving.end(), m_rows[size_t(row)]))
                rows.append(row);
        removeEntries(rows);
    }
    if (bound && count() > 0)
        emit dataChanged(index(0, 0), index(count() - 1, 0),
                         {Qt::DisplayRole, Qt::AccessibleTextRole, Qt::ToolTipRole,
                          Qt::AccessibleDescriptionRole, LookingRole});
    emit progressed();
    for (const QList<Refused>& batch : toTell) emit refused(batch);
}

void FileListModel::removeEntries(QList<int> rows) {
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](int row) { return row < 0 || row >= count(); }),
               rows.end());
    if (rows.isEmpty()) return;
    // From the last row to the first, one contiguous run at a time.
    for (qsizetype i = 0; i < rows.size();) {
        const int last = rows[i];
        int first = last;
        while (++i < rows.size() && rows[i] == first - 1) first = rows[i];
        beginRemoveRows(QModelIndex(), first, last);
        for (int row = first; row <= last; ++row) release(m_rows[size_t(row)]);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        endRemoveRows();
    }
    ++m_version;
    emit progressed();
}

void FileListModel::clear() {
    m_shared->clears = ++m_clears;
    m_arriving = 0;
    m_refusals.clear();
    if (!m_rows.empty()) {
        beginResetModel();
        std::vector<uint32_t>().swap(m_rows);
        std::vector<Entry>().swap(m_slots);
        std::vector<uint32_t>().swap(m_free);
        m_texts.clear();
        m_looking = 0;
        endResetModel();
        ++m_version;
    }
    emit progressed();
}

void FileListModel::setEntryText(int row, const QString& text) {
    if (row < 0 || row >= count()) return;
    const uint32_t slot = m_rows[size_t(row)];
    Entry& entry = m_slots[slot];
    const bool same = text == textOf(slot);
    const bool toFind = same && entry.ownText && entry.path.isEmpty();
    if (!same) entry.path = text.toUtf8();
    entry.listed = core::ListedFile();
    entry.token = m_nextToken++;
    if (!entry.looking) ++m_looking;
    entry.looking = true;
    entry.ownText = toFind || QFile::decodeName(entry.path) != text;
    if (entry.ownText)
        m_texts.insert(slot, text);
    else
        m_texts.remove(slot);

    // The others are still in order: look for the entry's place on either side of it.
    auto after = [this](const QString& text, uint32_t other) {
        return before(text, textOf(other));
    };
    const auto begin = m_rows.begin();
    const auto here = begin + row;
    int target = int(std::upper_bound(begin, here, text, after) - begin);
    if (target == row)
        target = int(std::upper_bound(here + 1, m_rows.end(), text, after) - begin) - 1;
    if (target != row) {
        beginMoveRows(QModelIndex(), row, row, QModelIndex(), target > row ? target + 1 : target);
        if (target < row)
            std::rotate(begin + target, here, here + 1);
        else
            std::rotate(here, here + 1, begin + target + 1);
        endMoveRows();
    }
    ++m_version;
    const QModelIndex changed = index(target, 0);
    emit dataChanged(changed, changed);
    look({slot}, 0);
    emit progressed();
}

std::optional<QString> FileListModel::entryAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return textOf(m_rows[size_t(row)]);
}

std::optional<QString> FileListModel::shownAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return shownOf(m_rows[size_t(row)]);
}

std::optional<core::ListedFile> FileListModel::listedAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    const Entry& entry = m_slots[m_rows[size_t(row)]];
    core::ListedFile listed = entry.listed;
    listed.path = entry.path.toStdString();
    return listed;
}
