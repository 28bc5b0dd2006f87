#include "FileListModel.h"

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>

#include "DisplayText.h"

// What the model shares with its threads: what the looking thread found and the model has not
// taken yet, and the model itself while it lives, to be called on its own thread.
struct FileListModel::Shared {
    std::mutex mutex;
    FileListModel* model = nullptr;  // nothing once the model is gone
    std::vector<Looked> looked;
    bool wakePosted = false;          // the model is called already, or will look again soon
    std::atomic<uint64_t> clears{0};  // the model's count of Clear, read by the looking thread
    std::atomic<uint32_t> tokens{1};  // the next token, for the model and the ordering thread

    void deliver(Looked looked);
    void arrived(const std::shared_ptr<Arrival>& arrival);
};

// Paths on their way into the list. The ordering thread puts them in order, makes their
// entries, and works out the list's rows with them among those that were there when asked
// (`version`); the model asks again when the list changed meanwhile. The window's thread then
// only takes what was made.
struct FileListModel::Arrival {
    QStringList paths;  // as handed over, until put in order
    QLocale locale;
    int count = 0;
    uint64_t clears = 0;
    uint64_t version = 0;
    uint32_t firstSlot = 0;             // the slot of the first new entry
    std::vector<uint32_t> rows;         // the list's rows as they stood, then with the new ones
    std::vector<QByteArray> existing;   // the paths of the rows as they stood
    QHash<uint32_t, QString> ownTexts;  // of those, by row: the texts their bytes do not give
    // The paths in order, as bytes; empty for a name that is not UTF-8, to be found.
    std::vector<QByteArray> sorted;
    QHash<uint32_t, QString> texts;  // by place in that order: the texts the bytes do not give
    std::vector<Entry> block;        // their entries, in the same order
    std::vector<std::pair<uint32_t, uint32_t>> targets;  // the slot and token of each
};

// Paths to look at, in list order, and the entry (slot, and the token of the path it had then)
// that each look is for.
struct FileListModel::LookBatch {
    std::vector<QByteArray> paths;
    QHash<uint32_t, QString> toFind;  // by place: the text of a name that was not UTF-8
    std::vector<std::pair<uint32_t, uint32_t>> targets;
    uint64_t batch = 0;  // 0 for an edit
    uint64_t clears = 0;
    core::Posix* sys = nullptr;
};

// What a look at an entry's path found; or, with `ended`, that its batch has been looked at.
struct FileListModel::Looked {
    uint32_t slot = 0;
    uint32_t token = 0;
    uint64_t batch = 0;
    bool ended = false;
    core::ListedFile listed;  // its path left empty
    QByteArray found;         // the bytes found for a name that was not UTF-8
    QString refusal;          // why it cannot be added, when it cannot
};

namespace {

const char* const kHeaders[] = {"Name", "Size", "Type", "Date"};
constexpr int kColumns = 4;
const QString kLooking = QStringLiteral("Being looked at");
// The model takes what the looking thread found at most this often, so that a fast disk wakes
// the window seldom; each look is handed over as soon as it is done, so that one held up by a
// slow disk keeps back none before it.
constexpr int kTakeEveryMs = 25;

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

// A path as handed over, put at place `at` in the order. The bytes are what Qt makes of the
// text; the text is kept too only where the bytes would not give it back (half a surrogate
// pair). A text with U+FFFD came from a name that was not UTF-8: its bytes are found when it is
// looked at, and it stays empty until then.
void take(FileListModel::Arrival& arrival, const QString& path, uint32_t at) {
    if (path.contains(QChar::ReplacementCharacter)) {
        arrival.texts.insert(at, path);
        return;
    }
    // The conversion makes room for three bytes a character. Shrunk in place, each path would
    // leave a gap behind it too small for the next one, and the gaps take more room than the
    // bytes: a copy of the size it needs is made instead, and the big one reused for the next.
    const QByteArray converted = QFile::encodeName(path);
    QByteArray bytes(converted.constData(), converted.size());
    if (hasSurrogate(path) && QFile::decodeName(bytes) != path) arrival.texts.insert(at, path);
    arrival.sorted[at] = std::move(bytes);
}

// What a thread freed stays with the allocator, and counts in the program's size, until given
// back: the texts of many paths take tens of MiB.
void giveBackFreedMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// The paths' order under the collator, equal ones as they came. Comparing two paths costs less
// than making their sort keys, which would take as much room as the paths again. For many
// paths, half of them are put in order on a second thread (with a collator of its own), as a
// machine has two cores or more, and the halves merged.
std::vector<uint32_t> orderOf(const QStringList& paths, const QLocale& locale) {
    constexpr size_t kShared = 20000;  // fewer take too little time to be worth a thread
    std::vector<uint32_t> order(size_t(paths.size()));
    std::iota(order.begin(), order.end(), 0u);
    auto before = [&paths](const QCollator& with) {
        return [&paths, &with](uint32_t a, uint32_t b) {
            return with.compare(paths[qsizetype(a)], paths[qsizetype(b)]) < 0;
        };
    };
    const QCollator collator(locale);
    const auto middle =
        order.begin() + ptrdiff_t(order.size() >= kShared ? order.size() / 2 : order.size());
    std::thread helper;
    if (middle != order.end()) {
        try {
            helper = std::thread([&] {
                const QCollator own(locale);
                std::stable_sort(middle, order.end(), before(own));
            });
        } catch (const std::system_error&) {
            std::stable_sort(middle, order.end(), before(collator));
        }
    }
    std::stable_sort(order.begin(), middle, before(collator));
    if (helper.joinable()) helper.join();
    std::inplace_merge(order.begin(), middle, order.end(), before(collator));
    return order;
}

// On the ordering thread: puts the paths in order (once), makes their entries, and places them
// among the rows as they stood, after those that are equal, as a stable merge would.
void prepare(FileListModel::Arrival& arrival, std::atomic<uint32_t>& tokens) {
    const QCollator collator(arrival.locale);
    const std::vector<QByteArray>& sorted = arrival.sorted;
    if (sorted.empty()) {
        QStringList& paths = arrival.paths;
        std::vector<uint32_t> place(size_t(paths.size()));
        {
            const std::vector<uint32_t> order = orderOf(paths, arrival.locale);
            for (size_t at = 0; at < order.size(); ++at) place[order[at]] = uint32_t(at);
        }
        // The bytes are made in the order the paths came, which is the order their texts lie in
        // memory, and each text is dropped at once: the pages they held empty one after the
        // other and go back as they do.
        constexpr qsizetype kGiveBackEvery = 8192;
        arrival.sorted.resize(place.size());
        for (qsizetype i = 0; i < paths.size(); ++i) {
            take(arrival, paths[i], place[size_t(i)]);
            paths[i] = QString();
            if (i % kGiveBackEvery == kGiveBackEvery - 1) giveBackFreedMemory();
        }
        paths = QStringList();
        giveBackFreedMemory();
    }

    const uint32_t firstToken = tokens.fetch_add(uint32_t(sorted.size()));
    arrival.block.clear();
    arrival.block.resize(sorted.size());
    arrival.targets.clear();
    arrival.targets.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        FileListModel::Entry& entry = arrival.block[i];
        entry.path = sorted[i];
        entry.token = firstToken + uint32_t(i);
        entry.looking = true;
        entry.ownText = arrival.texts.contains(uint32_t(i));
        arrival.targets.emplace_back(arrival.firstSlot + uint32_t(i), entry.token);
    }

    const std::vector<uint32_t> existing = std::move(arrival.rows);
    arrival.rows.clear();
    arrival.rows.reserve(existing.size() + sorted.size());
    size_t row = 0, placed = 0;
    QString existingText;
    bool decoded = false;
    for (size_t i = 0; i < sorted.size() && row < existing.size(); ++i) {
        const QString text = arrival.texts.value(uint32_t(i), QFile::decodeName(sorted[i]));
        while (row < existing.size()) {
            if (!decoded)
                existingText =
                    arrival.ownTexts.value(uint32_t(row), QFile::decodeName(arrival.existing[row]));
            decoded = true;
            if (collator.compare(text, existingText) < 0) break;
            arrival.rows.push_back(existing[row++]);
            decoded = false;
        }
        arrival.rows.push_back(arrival.firstSlot + uint32_t(i));
        ++placed;
    }
    arrival.rows.insert(arrival.rows.end(), existing.begin() + qsizetype(row), existing.end());
    for (size_t i = placed; i < sorted.size(); ++i)
        arrival.rows.push_back(arrival.firstSlot + uint32_t(i));
    std::vector<QByteArray>().swap(arrival.existing);
    arrival.ownTexts.clear();
}

// On the looking thread: looks at each path in turn, and hands what it found to the model as it
// goes; the batch's end last. Stops when the model is gone, or the list was cleared since.
void lookAt(const FileListModel::LookBatch& batch, FileListModel::Shared& shared,
            const std::atomic<bool>& abandoned) {
    for (size_t i = 0; i < batch.paths.size(); ++i) {
        if (abandoned || shared.clears != batch.clears) return;
        FileListModel::Looked looked;
        std::tie(looked.slot, looked.token) = batch.targets[i];
        looked.batch = batch.batch;
        QByteArray path = batch.paths[i];
        const auto toFind = batch.toFind.constFind(uint32_t(i));
        if (toFind != batch.toFind.cend()) {  // a name that was not UTF-8
            RealPath real = realPath(*toFind);
            looked.refusal = real.refusal;
            path = looked.found = real.bytes;
        }
        if (looked.refusal.isEmpty()) {
            // Out of memory, the entry is told at its turn as one that could not be looked at.
            try {
                looked.listed = core::listFile(path.toStdString(), *batch.sys);
            } catch (const std::bad_alloc&) {
                looked.listed.listError = ENOMEM;
            }
            std::string().swap(looked.listed.path);  // the model keeps the bytes once
        }
        shared.deliver(std::move(looked));
    }
    if (batch.batch) {
        FileListModel::Looked end;
        end.batch = batch.batch;
        end.ended = true;
        shared.deliver(std::move(end));
    }
}

}  // namespace

void FileListModel::Shared::deliver(Looked found) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!model) return;
    looked.push_back(std::move(found));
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
    m_takeAgain.setSingleShot(true);
    m_takeAgain.setInterval(kTakeEveryMs);
    connect(&m_takeAgain, &QTimer::timeout, this, [this] {
        {
            const std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (m_shared->looked.empty()) {
                m_shared->wakePosted = false;  // the next look wakes the model
                return;
            }
        }
        takeLooked();
    });
}

// The threads may be held up by a disk for long: they are left to end on their own.
FileListModel::~FileListModel() {
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->model = nullptr;
}

FileListModel::Entry& FileListModel::entry(uint32_t slot) {
    const auto block = std::upper_bound(m_blockStarts.begin(), m_blockStarts.end(), slot) - 1;
    return m_blocks[size_t(block - m_blockStarts.begin())][slot - *block];
}

const FileListModel::Entry& FileListModel::entry(uint32_t slot) const {
    return const_cast<FileListModel*>(this)->entry(slot);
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
    const bool looking = entry(slot).looking;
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
    const Entry& each = entry(slot);
    return each.ownText ? m_texts.value(slot) : QFile::decodeName(each.path);
}

// Text that came from valid UTF-8 shows as it reads; other bytes show escaped. Only bytes that
// are not UTF-8 decode to U+FFFD.
QString FileListModel::shownOf(uint32_t slot) const {
    const QByteArray& path = entry(slot).path;
    const QString text = textOf(slot);
    if (path.isEmpty() || !text.contains(QChar::ReplacementCharacter))
        return core::displayText(text);
    const bool utf8 = QString::fromUtf8(path).toUtf8() == path;
    return utf8 ? core::displayText(text) : core::displayText(path);
}

// Hands these paths to the looking thread, with the system calls in force now.
void FileListModel::look(std::shared_ptr<LookBatch> batch) {
    batch->clears = m_clears;
    batch->sys = &core::activePosix();
    m_lookThread.post([batch, shared = m_shared](const std::atomic<bool>& abandoned) {
        lookAt(*batch, *shared, abandoned);
    });
}

// Asks the ordering thread to place the arrival among the entries as they are now.
void FileListModel::askOrder(std::shared_ptr<Arrival> arrival) {
    arrival->version = m_version;
    arrival->firstSlot = m_slots;
    arrival->rows = m_rows;
    arrival->existing.clear();
    arrival->existing.reserve(m_rows.size());
    arrival->ownTexts.clear();
    for (size_t row = 0; row < m_rows.size(); ++row) {
        const Entry& each = entry(m_rows[row]);
        arrival->existing.push_back(each.path);
        if (each.ownText) arrival->ownTexts.insert(uint32_t(row), m_texts.value(m_rows[row]));
    }
    m_orderThread.post([arrival, shared = m_shared](const std::atomic<bool>& abandoned) {
        if (abandoned) return;
        prepare(*arrival, shared->tokens);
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
    const uint32_t added = uint32_t(arrival->block.size());
    for (auto text = arrival->texts.cbegin(); text != arrival->texts.cend(); ++text)
        m_texts.insert(m_slots + text.key(), text.value());
    m_blockStarts.push_back(m_slots);
    m_blocks.push_back(std::move(arrival->block));
    m_slots += added;
    m_looking += int(added);
    m_arriving -= arrival->count;
    auto batch = std::make_shared<LookBatch>();
    batch->paths = std::move(arrival->sorted);
    for (auto text = arrival->texts.cbegin(); text != arrival->texts.cend(); ++text)
        if (batch->paths[text.key()].isEmpty()) batch->toFind.insert(text.key(), text.value());
    batch->targets = std::move(arrival->targets);
    batch->batch = m_nextBatch++;

    // Entries land all over the list, so the views are told once, not once per entry.
    beginResetModel();
    m_rows.swap(arrival->rows);
    endResetModel();
    ++m_version;
    arrival.reset();
    look(std::move(batch));
    emit progressed();
}

// Takes what the looking thread found, and looks again a little later. A look at a path the
// entry no longer has, or at an entry gone meanwhile, is dropped.
void FileListModel::takeLooked() {
    std::vector<Looked> found;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        found.swap(m_shared->looked);
    }
    m_takeAgain.start();
    QList<QList<Refused>> toTell;
    std::vector<uint32_t> leaving;
    bool bound = false;
    for (Looked& looked : found) {
        if (looked.ended) {
            const QList<Refused> batch = m_refusals.take(looked.batch);
            if (!batch.isEmpty()) toTell.append(batch);
            continue;
        }
        if (looked.slot >= m_slots) continue;
        Entry& each = entry(looked.slot);
        if (each.token != looked.token || !each.looking) continue;
        each.looking = false;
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
        each.listed = std::move(looked.listed);
        if (!looked.found.isEmpty()) {
            each.path = std::move(looked.found);
            if (QFile::decodeName(each.path) == m_texts.value(looked.slot)) {
                m_texts.remove(looked.slot);
                each.ownText = false;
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
        for (int row = first; row <= last; ++row) {
            const uint32_t slot = m_rows[size_t(row)];
            Entry& each = entry(slot);
            if (each.looking) --m_looking;
            if (each.ownText) m_texts.remove(slot);
            each = Entry();
        }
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
        std::vector<std::vector<Entry>>().swap(m_blocks);
        std::vector<uint32_t>().swap(m_blockStarts);
        m_slots = 0;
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
    Entry& edited = entry(slot);
    const bool same = text == textOf(slot);
    const bool toFind = same && edited.ownText && edited.path.isEmpty();
    if (!same) edited.path = text.toUtf8();
    edited.listed = core::ListedFile();
    edited.token = m_shared->tokens++;
    if (!edited.looking) ++m_looking;
    edited.looking = true;
    edited.ownText = toFind || QFile::decodeName(edited.path) != text;
    if (edited.ownText)
        m_texts.insert(slot, text);
    else
        m_texts.remove(slot);
    auto batch = std::make_shared<LookBatch>();
    batch->paths.push_back(edited.path);
    if (toFind) batch->toFind.insert(0, text);
    batch->targets.emplace_back(slot, edited.token);

    // The others are still in order: look for the entry's place on either side of it.
    auto after = [this](const QString& text, uint32_t other) {
        return m_collator.compare(text, textOf(other)) < 0;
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
    look(std::move(batch));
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

int FileListModel::unheldCount() const {
    int count = 0;
    for (const auto& row : m_rows) count += core::unheld(entry(row).listed) ? 1 : 0;
    return count;
}

std::optional<core::ListedFile> FileListModel::listedAt(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    const Entry& each = entry(m_rows[size_t(row)]);
    core::ListedFile listed = each.listed;
    listed.path = each.path.toStdString();
    return listed;
}
