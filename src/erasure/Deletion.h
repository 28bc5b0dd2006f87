#pragma once

#include <sys/stat.h>

#include <functional>

#include "EraseFile.h"

namespace core {

class Posix;
class RandomStream;

// Deletes the name `name` in the pinned folder, which must still stand for the file held open
// as `fd` (`held` is what fstat said of it). Linux cannot delete a file by its descriptor, so a
// name is always what goes: the name is first moved aside to a fresh hidden one, checked there,
// and deleted there, so that a file swapped into the listed name meanwhile meets no deletion.
// What remains of the race (a swap at the fresh name) is caught by the link count of the file
// held open: success only once its listed name is really gone. FUSE keeps an open file's link
// count until it is closed (`userSpace`): there the name must be gone from the folder instead.
//
// Every way out after the move aside puts the name back where it can; where it cannot, the
// result names the hidden name the file is left under.
//
// `stillOurs`, where given, is asked of the hidden name once the name stands there, beside the
// numbers the kernel gives: false means another file was moved there (Replaced).
//
// `noReplaceRefused`: set where the file system is known to refuse RENAME_NOREPLACE, which is
// then not asked; set on return where it refused it this time.
EraseResult removeName(Posix& sys, int folder, const char* name, int fd, const struct stat& held,
                       bool userSpace, RandomStream& random, bool& noReplaceRefused,
                       const std::function<bool(const char*)>& stillOurs = {});

}  // namespace core
