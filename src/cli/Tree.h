#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cli {

// The folders below the operands of -r, walked through descriptors of the folders themselves
// (openat, fstatat), never by path and never through a symbolic link, so that nothing swapped
// into a path while the walk goes can lead it out of the tree. What it finds is handed on:
// each file (any entry that is neither a folder nor a link) to be bound and erased like an
// operand, each link to lose only its own name, each folder to be removed once emptied.
class Tree {
public:
    static constexpr size_t kNone = size_t(-1);

    // A folder met: an operand's own, or one below it.
    struct Folder {
        size_t parent = kNone;  // kNone for an operand's own folder
        std::string name;       // its name in its parent
        std::string path;       // its absolute path
        dev_t device = 0;
        ino_t inode = 0;
        int fd = -1;            // held open while there are descriptors to spare; else opened again
        int parentFd = -1;      // an operand's own: its parent, held
        bool keep = false;      // something below stays, told already: the folder is not removed
        bool declined = false;  // something below stays by the person's choice
        bool changed = false;   // a name in it was removed: it is synced
        bool removed = false;
    };
    struct Link {
        size_t folder;
        std::string name;
        ino_t inode;
    };
    // What the walk tells: a path and why it is left (a folder not read, another file system).
    using Tell = std::function<void(const std::string& path, const std::string& reason)>;
    // Each file met: its absolute path, its folder, and its device and number as the walk saw.
    using OnFile = std::function<void(std::string path, size_t folder, dev_t device, ino_t inode)>;

    Tree() = default;
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Walks the folder `name` inside the open folder `parentFd` (held from now on), whose
    // absolute path is `path`. With `oneFileSystem`, folders on another file system than the
    // operand's are not entered. The walk ends early, between folders, once `stopped` says so.
    // False, errno set, when the operand itself could not be opened.
    bool walk(int parentFd, const std::string& name, const std::string& path, bool oneFileSystem,
              const OnFile& onFile, const Tell& tell, const std::function<bool()>& stopped);

    std::vector<Folder>& folders() { return m_folders; }
    const std::vector<Folder>& folders() const { return m_folders; }
    std::vector<Link>& links() { return m_links; }
    // Marks what stays in a folder: the folder and each above it are kept.
    void keep(size_t folder, bool declined = false);

    // Removes the link's own name, if it still is that link. Returns 0 or the errno.
    int removeLink(const Link& link);
    // Removes the emptied folders, deepest first, each inside its held parent, then syncs each
    // folder that lost a name and stays. `ended` is called for each folder tried: removed, or
    // why not; `tell`, for a folder that could not be synced. Returns whether a sync failed.
    using Ended = std::function<void(size_t folder, bool removed, const std::string& reason)>;
    bool removeFolders(const Ended& ended, const Tell& tell);

private:
    int open(size_t folder);
    void done(size_t folder, int fd);
    bool hold() const;

    std::vector<Folder> m_folders;
    std::vector<Link> m_links;
    size_t m_held = 0;
};

}  // namespace cli
