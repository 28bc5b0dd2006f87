/*
 * Lists what lies below a folder given on the command line, then removes what is left of it; walk
 * must come first, as removeLink and removeFolders act on what it found. walk fills m_folders
 * depth first, each parent before its children and each folder with its device and inode. Each
 * other file goes to onFile, and symbolic links are set aside. Folders are held open while the
 * descriptor limit allows; open() reaches the rest again from a held ancestor and checks that each
 * is the same folder.
 */
#include "Tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

// O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link or on anything that is not a
// folder, so a name swapped for a link is never entered.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& folder, const std::string& name) {
    // No '/' is added after "/", after an empty folder or after one already ending in '/': "/" and
    // "a" give "/a", "/x" and "a" give "/x/a".
    return folder.size() > 1 && folder.back() != '/' ? folder + "/" + name : folder + name;
}

}  // namespace

Tree::~Tree() {
    for (Folder& folder : m_folders) {
        if (folder.fd >= 0) ::close(folder.fd);
        if (folder.parentFd >= 0) ::close(folder.parentFd);
    }
}

// Folders are held open up to an eighth of the limit on descriptors; the rest of it is the
// erasure's. A folder past that is opened again, step by step from one held, when it is needed.
bool Tree::hold() const {
    struct rlimit limit;
    // When the limit cannot be read, 1024 is assumed, so up to 128 folders are held.
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return m_held < most / 8;
}

// Callers pass what this returns to done(), which closes it only when it is not the folder's held
// descriptor.
int Tree::open(size_t index) {
    Folder& folder = m_folders[index];
    if (folder.fd >= 0) return folder.fd;
    const int parent = open(folder.parent);  // an operand's own folder is always held
    if (parent < 0) return -1;
    const int fd = ::openat(parent, folder.name.c_str(), kFolderFlags);
    const int error = errno;
    done(folder.parent, parent);
    struct stat st;
    if (fd >= 0 &&
        (::fstat(fd, &st) != 0 || st.st_dev != folder.device || st.st_ino != folder.inode)) {
        ::close(fd);
        errno = ESTALE;  // another folder is under its name now
        return -1;
    }
    errno = error;
    return fd;
}

void Tree::done(size_t index, int fd) {
    if (fd >= 0 && fd != m_folders[index].fd) ::close(fd);
}

// Marks the folder and each one above it, so removeFolders leaves them all; declined and keep are
// marked separately, and one never stops the other's climb.
void Tree::keep(size_t index, bool declined) {
    for (; index != kNone; index = m_folders[index].parent) {
        Folder& folder = m_folders[index];
        if (declined ? folder.declined : folder.keep) break;  // and so is each above it
        (declined ? folder.declined : folder.keep) = true;
    }
}

bool Tree::walk(int parentFd, const std::string& name, const std::string& path, bool oneFileSystem,
                const OnFile& onFile, const Tell& tell, const std::function<bool()>& stopped) {
    // parentFd belongs to this Tree from here on: it is closed on failure, and otherwise kept as
    // the operand folder's parentFd for removing that folder later.
    const int fd = ::openat(parentFd, name.c_str(), kFolderFlags);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        ::close(parentFd);
        errno = error;
        return false;
    }
    const size_t root = m_folders.size();
    Folder top;
    top.name = name;
    top.path = path;
    top.device = st.st_dev;
    top.inode = st.st_ino;
    top.fd = fd;
    top.parentFd = parentFd;
    m_folders.push_back(std::move(top));
    ++m_held;
    // A stack, so folders are listed depth first; a stop ends the walk between folders, leaves the
    // folders still pending unlisted, and still returns true.
    std::vector<size_t> pending{root};
    while (!pending.empty() && !stopped()) {
        const size_t index = pending.back();
        pending.pop_back();
        const int folderFd = open(index);
        // A copy for fdopendir, since closedir closes what it was given and a held descriptor must
        // stay open.
        const int listing = folderFd < 0 ? -1 : ::dup(folderFd);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!dir) {
            tell(m_folders[index].path, std::string("Could not read this folder: ") +
                                            std::strerror(errno) + ". It is left in place.");
            if (listing >= 0) ::close(listing);
            done(index, folderFd);
            keep(index);
            continue;
        }
        // readdir returns null both at the end and on an error; only errno tells the two apart, so
        // it is zeroed before and after each entry.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName == "." || entryName == "..") continue;
            const std::string entryPath = joined(m_folders[index].path, entryName);
            struct stat found;
            if (::fstatat(folderFd, entryName.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                // ENOENT means the name went between readdir and fstatat; it is passed over
                // without a word.
                if (errno != ENOENT) {
                    tell(entryPath, std::string("Could not look at it: ") + std::strerror(errno) +
                                        ". The file is left in place.");
                    keep(index);
                }
                errno = 0;
                continue;
            }
            // Compared with the operand's own device, so any entry on another device, file or
            // folder alike, is left alone.
            if (oneFileSystem && found.st_dev != m_folders[root].device) {
                tell(entryPath, "On another file system: not entered, left in place.");
                keep(index);
            } else if (S_ISLNK(found.st_mode)) {
                m_links.push_back({index, entryName, found.st_ino});
            } else if (!S_ISDIR(found.st_mode)) {
                onFile(entryPath, index, found.st_dev, found.st_ino);
            } else {
                Folder below;
                below.parent = index;
                below.name = entryName;
                below.path = entryPath;
                below.device = found.st_dev;
                below.inode = found.st_ino;
                if (hold()) {
                    below.fd = ::openat(folderFd, entryName.c_str(), kFolderFlags);
                    struct stat opened;
                    // A folder that is not the one fstatat saw is not held; open() reaches it
                    // again later and refuses it with ESTALE if it is still another.
                    if (below.fd >= 0 &&
                        (::fstat(below.fd, &opened) != 0 || opened.st_ino != found.st_ino ||
                         opened.st_dev != found.st_dev)) {
                        ::close(below.fd);
                        below.fd = -1;
                    }
                    if (below.fd >= 0) ++m_held;
                }
                m_folders.push_back(std::move(below));
                pending.push_back(m_folders.size() - 1);
            }
            errno = 0;
        }
        if (errno != 0) {
            tell(m_folders[index].path, std::string("Could not read all of this folder: ") +
                                            std::strerror(errno) + ". It is left in place.");
            keep(index);
        }
        ::closedir(dir);
        done(index, folderFd);
    }
    return true;
}

// Removes the name only while it is still the link that walk listed, and marks its folder changed
// so that the folder is synced later; returns 0 or an errno.
int Tree::removeLink(const Link& link) {
    const int fd = open(link.folder);
    if (fd < 0) return errno;
    struct stat st;
    int error = 0;
    if (::fstatat(fd, link.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (!S_ISLNK(st.st_mode) || st.st_ino != link.inode)
        error = ESTALE;  // no longer the link that was listed: left alone
    else if (::unlinkat(fd, link.name.c_str(), 0) != 0)
        error = errno;
    else
        m_folders[link.folder].changed = true;
    done(link.folder, fd);
    return error;
}

bool Tree::removeFolders(const Ended& ended, const Tell& tell) {
    bool syncFailed = false;
    // Each folder was met after its parent: from the last, every folder comes before its parent.
    for (size_t index = m_folders.size(); index-- > 0;) {
        Folder& folder = m_folders[index];
        const bool top = folder.parent == kNone;
        // A folder left in place leaves its parent too: marked kept if it was kept, otherwise
        // marked declined.
        if (folder.keep || folder.declined) {
            if (!top) keep(folder.parent, folder.declined && !folder.keep);
            continue;
        }
        // An operand's folder is removed through the descriptor given to walk; any other folder
        // through its parent, reached with open().
        const int parent = top ? folder.parentFd : open(folder.parent);
        struct stat st;
        int error = 0;
        if (parent < 0)
            error = errno;
        else if (::fstatat(parent, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        else if (!S_ISDIR(st.st_mode) || st.st_dev != folder.device || st.st_ino != folder.inode)
            error = ESTALE;
        else if (::unlinkat(parent, folder.name.c_str(), AT_REMOVEDIR) != 0)
            error = errno;
        if (!top) done(folder.parent, parent);
        if (error) {
            ended(index, false,
                  error == ESTALE
                      ? "Not removed: another folder is under its name now."
                      : std::string("Could not remove the folder: ") + std::strerror(error) + ".");
            keep(index);
            continue;
        }
        folder.removed = true;
        if (folder.fd >= 0) {
            ::close(folder.fd);
            folder.fd = -1;
        }
        if (!top) m_folders[folder.parent].changed = true;
        // An operand's parent is synced at once, as it is not in m_folders and the loop below
        // never reaches it.
        if (top && ::fsync(folder.parentFd) != 0) {
            tell(folder.path, std::string("Removed, but its parent folder could not be written "
                                          "to the disk: ") +
                                  std::strerror(errno) +
                                  ". The name may come back after a power cut.");
            syncFailed = true;
        }
        ended(index, true, "Removed.");
    }
    // What stays and lost a name is written to the disk, so that the names stay gone.
    for (size_t index = 0; index < m_folders.size(); ++index) {
        Folder& folder = m_folders[index];
        if (folder.removed || !folder.changed) continue;
        const int fd = open(index);
        if (fd < 0 || ::fsync(fd) != 0) {
            tell(folder.path, std::string("Could not write this folder to the disk: ") +
                                  std::strerror(errno) +
                                  ". Names removed from it may come back after a power cut.");
            syncFailed = true;
        }
        done(index, fd);
    }
    return syncFailed;
}

}  // namespace cli
