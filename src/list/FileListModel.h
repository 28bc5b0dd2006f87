#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QCollator>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "erasure/EraseFile.h"
#include "TaskThread.h"

// The files to erase: one entry a path, kept in ascending order of its text under the user's
// locale. Each entry also remembers which file its path named when it was added or edited, so
// that nothing put in that path later is erased in its place. Shown as four columns, of which
// only the first ("Name") is ever filled; it alone can be selected, edited in place and dragged.
//
// Nothing here waits for a disk, nor does much at once. Paths handed over are put in order on
// a thread of their own and show together, as one change, once they are. Then each entry is
// looked at on another thread (which file its path names), in list order, and is marked as
// being looked at until then: a file system that is slow, or hangs, holds up that thread only.
class FileListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // Data role: true while the entry is still being looked at.
    static constexpr int LookingRole = Qt::UserRole + 1;

    explicit FileListModel(QObject* parent = nullptr, const QLocale& locale = QLocale());
    ~FileListModel() override;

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
    // Adds one entry per path, duplicates included; they show together once in order. Each is
    // then bound to the file its path names. A path whose name was not UTF-8 comes decoded with
    // U+FFFD in place of the bytes that were not, and names nothing as it stands: it is matched
    // with the one name in its folder that reads the same. One that matches none or several
    // leaves the list, and refused() tells of it with the others of its batch once the whole
    // batch has been looked at.
    void addEntries(QStringList paths);
    // Removes the entries at these rows (in any order, repeats ignored).
    void removeEntries(QList<int> rows);
    // Removes every entry, and the paths handed over that do not show yet.
    void clear();
    // Gives an entry its new text, taken as UTF-8, and moves it to its place in the order; it is
    // then bound to the file it names, whatever a look at its earlier path still finds. The
    // text it had keeps the entry's own bytes.
    void setEntryText(int row, const QString& text);

    // The entry's text, or nothing when the row is outside the list.
    std::optional<QString> entryAt(int row) const;
    // The entry as the window shows it, or nothing when the row is outside the list.
    std::optional<QString> shownAt(int row) const;
    // The entry as the erasure takes it, or nothing when the row is outside the list. While it
    // is being looked at it names no file, which the erasure refuses.
    std::optional<core::ListedFile> listedAt(int row) const;
    int count() const { return int(m_rows.size()); }
    // Entries that needed holding from their listing and are not held, for want of room.
    int unheldCount() const;

    // Paths handed over that do not show yet, and entries still being looked at.
    int arriving() const { return m_arriving; }
    int looking() const { return m_looking; }
    bool settled() const { return m_arriving == 0 && m_looking == 0; }

    // An entry: its path's bytes (kept once, shared with the threads while they need them), and
    // what the erasure takes besides.
    struct Entry {
        QByteArray path;  // the bytes; empty while a name that is not UTF-8 is to be found
        // The file it named when looked at, its path left empty; none while being looked at.
        // Where its file system tells no lives apart, this holds the file open (O_PATH) until the
        // entry is removed, edited or cleared.
        core::ListedFile listed;
        uint32_t token = 0;  // tells this path of the entry from those it had before; 0: removed
        bool looking = false;
        bool ownText = false;  // the text is not what the bytes decode to: it is in m_texts
    };
    // What the model shares with its threads, and what goes between them.
    struct Shared;
    struct Arrival;
    struct LookBatch;
    struct Looked;

signals:
    void refused(const QList<FileListModel::Refused>& paths);
    // arriving() or looking() changed.
    void progressed();

private:
    Entry& entry(uint32_t slot);
    const Entry& entry(uint32_t slot) const;
    QString textOf(uint32_t slot) const;
    QString shownOf(uint32_t slot) const;
    void askOrder(std::shared_ptr<Arrival> arrival);
    void arrive(std::shared_ptr<Arrival> arrival);
    void look(std::shared_ptr<LookBatch> batch);
    void takeLooked();

    QCollator m_collator;
    // The entries in the order they came, a block for each batch. An entry's slot counts
    // through the blocks; a removed one stays empty until Clear.
    std::vector<std::vector<Entry>> m_blocks;
    std::vector<uint32_t> m_blockStarts;  // the slot of each block's first entry
    uint32_t m_slots = 0;
    std::vector<uint32_t> m_rows;      // the slot of each row, in list order
    QHash<uint32_t, QString> m_texts;  // the few texts that the bytes do not give back
    uint64_t m_version = 0;            // counts changes of which rows there are and their order
    uint64_t m_clears = 0;             // counts Clear: what was asked before one is dropped
    uint64_t m_nextBatch = 1;
    int m_arriving = 0;
    int m_looking = 0;
    QHash<uint64_t, QList<Refused>> m_refusals;  // by batch, until the batch has been looked at
    QTimer m_takeAgain;                          // while looks come in
    std::shared_ptr<Shared> m_shared;
    core::TaskThread m_orderThread;  // puts paths in order: work for the processor alone
    core::TaskThread m_lookThread;   // looks at the files: may wait on a disk for long
};
