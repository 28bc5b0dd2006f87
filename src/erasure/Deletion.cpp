#include "Deletion.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Looking.h"
#include "Posix.h"
#include "RandomStream.h"

namespace core {
namespace {

// renameat2 flags this file system does not take (RENAME_NOREPLACE under some FUSE servers).
bool cannotRename(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Moves the name aside to a fresh name in the same folder that nothing else uses. Where the file
// system refuses RENAME_NOREPLACE (`plain`, learned the first time), a plain rename does it: a
// random name of 64 bits that something else holds already is not worth a look at every file
// (a look that costs a FUSE server a search of the whole folder), while deleting the listed
// name where it stands would take a file another program saved over it meanwhile. The caller
// checks what the fresh name holds afterwards, either way. Returns 0 and the new name, or the
// errno of the failing call.
int moveAside(Posix& sys, int folder, const char* name, RandomStream& random, bool& plain,
              std::string& aside) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char bytes[8];
        random.fill(bytes, sizeof bytes);
        char text[32];
        std::snprintf(text, sizeof text, ".tfe-%02x%02x%02x%02x%02x%02x%02x%02x", bytes[0],
                      bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        if (!plain) {
            if (sys.renameat2(folder, name, folder, text, RENAME_NOREPLACE) == 0) {
                aside = text;
                return 0;
            }
            if (!cannotRename(errno) && errno != EEXIST) return errno;
            plain = cannotRename(errno);
            if (!plain) continue;
        }
        if (sys.renameat2(folder, name, folder, text, 0) == 0) {
            aside = text;
            return 0;
        }
        return errno;
    }
    return EEXIST;
}

class Deletion {
public:
    Deletion(Posix& sys, int folder, const char* name, int fd, const struct stat& held,
             bool userSpace, const std::function<bool(const char*)>& stillOurs)
        : m_sys(sys),
          m_folder(folder),
          m_name(name),
          m_fd(fd),
          m_held(held),
          m_userSpace(userSpace),
          m_stillOurs(stillOurs) {}

    EraseResult run(RandomStream& random, bool& noReplaceRefused) {
        struct stat found;
        if (m_sys.fstatat(m_folder, m_name, &found, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? gone(false) : failed(EraseStep::Unlink, errno);
        if (!sameFile(found, m_held)) return failed(EraseStep::ReplacedAfterWrite, 0);

        if (const int error =
                moveAside(m_sys, m_folder, m_name, random, noReplaceRefused, m_aside)) {
            m_aside.clear();
            if (error == ENOENT) return gone(false);
            // A file system that takes no rename at all: the name is deleted where it stands.
            if (!cannotRename(error)) return failed(EraseStep::Unlink, error);
        } else if (m_sys.fstatat(m_folder, target(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return gone(false);  // moved on by someone else
            return failed(EraseStep::Unlink, errno);
        } else if (!sameFile(found, m_held) || (m_stillOurs && !m_stillOurs(target()))) {
            // Another file was swapped in just before the move: it gets its name back.
            return failed(EraseStep::ReplacedAfterWrite, 0);
        }
        if (m_sys.unlinkat(m_folder, target(), 0) != 0) {
            if (errno != ENOENT) return failed(EraseStep::Unlink, errno);
            return gone(false);
        }
        const EraseResult result = gone(true);
        if (result.step == EraseStep::Done || m_aside.empty()) return result;
        // Still there under the fresh name (a deletion that did not delete): its name back.
        if (m_sys.fstatat(m_folder, target(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(found, m_held))
            return result;
        return failed(result.step, result.error);
    }

private:
    const char* target() const { return m_aside.empty() ? m_name : m_aside.c_str(); }

    // The name is gone once the file held open has fewer links than when it was opened. Under
    // FUSE, after our own deletion, once the name we deleted names nothing.
    EraseResult gone(bool deleted) {
        struct stat now;
        // Its content is gone by now: what cannot be told is whether the name is.
        if (m_sys.fstat(m_fd, &now) != 0) return failed(EraseStep::NameUnchecked, errno);
        if (now.st_nlink < m_held.st_nlink) return {};
        if (deleted && m_userSpace) {
            struct stat found;
            if (m_sys.fstatat(m_folder, target(), &found, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                return {};
        }
        return {EraseStep::NameRemains, 0, {}};
    }

    // A way out after the move aside: whatever stands under the hidden name gets the listed
    // name back; where it cannot, the result says where it is.
    EraseResult failed(EraseStep step, int error) {
        EraseResult result{step, error, {}};
        if (m_aside.empty()) return result;
        if (m_sys.renameat2(m_folder, m_aside.c_str(), m_folder, m_name, RENAME_NOREPLACE) != 0 &&
            errno != ENOENT)
            result.hiddenName = m_aside;
        return result;
    }

    Posix& m_sys;
    const int m_folder;
    const char* const m_name;
    const int m_fd;
    const struct stat& m_held;
    const bool m_userSpace;
    const std::function<bool(const char*)>& m_stillOurs;
    std::string m_aside;  // the hidden name the file was moved to, while it stands there
};

}  // namespace

EraseResult removeName(Posix& sys, int folder, const char* name, int fd, const struct stat& held,
                       bool userSpace, RandomStream& random, bool& noReplaceRefused,
                       const std::function<bool(const char*)>& stillOurs) {
    return Deletion(sys, folder, name, fd, held, userSpace, stillOurs).run(random, noReplaceRefused);
}

}  // namespace core
