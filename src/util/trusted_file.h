// Files and directories that another local user could have planted.
//
// The library runs as root on shared machines, beside users who may create
// names in /tmp, /dev/shm and any directory they own. Everything it reads or
// writes there is opened relative to a directory descriptor, never through a
// link, never blocking on a FIFO, and is used only when it belongs to the
// caller or root and nobody else may write it. Directories on the way are
// opened one component at a time under the same rule (a sticky directory,
// such as /tmp, may be writable by all: nobody can swap another user's names
// in it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "qxapi/types.h"

namespace qx {

// Why a file or a directory is not used.
enum class Untrusted : QX_U8 {
  None = 0,        // used
  Missing,         // nothing at the name, and nothing was made
  NotRegular,      // a link, FIFO, device or directory where a file belongs; a non-directory on a path
  OtherOwner,      // it belongs to another user
  OthersMayWrite,  // its group or others may write it
  BadDirectory,    // a directory on its path belongs to another user or others may write it
  CannotOpen,      // the system refused to open, make or read it
};

// One line of English text for @why.
const char* untrustedText(Untrusted why);

// The caller's own, or root's (also root as a user namespace that does not map it shows it).
bool trustedOwner(uid_t uid);
Untrusted judgeFile(const struct stat& st);
Untrusted judgeDirectory(const struct stat& st);

// Opens host directory @path one component at a time from "/", never
// following a link; every directory on the way must be trusted. With
// @create, missing components are made with exactly @mode. -1 with @why set
// otherwise.
int openTrustedDirectory(const std::string& path, bool create, mode_t mode, Untrusted* why);

// Opens file @name of directory @dir with @flags (O_RDONLY or O_RDWR) when it
// is a trusted regular file; it is looked at before it is opened, so a FIFO
// or a device is never opened. A missing file is made exclusively with
// exactly @createMode when that is not 0. @st receives the open file's
// status. -1 with @why set otherwise.
int openTrustedFile(int dir, const std::string& name, int flags, mode_t createMode, struct stat* st,
                    Untrusted* why);

// The same for names only this library makes (key files, lock files): an
// untrusted object at the name is removed where the caller may remove it
// (root may, in a sticky directory) and the file made again, so the name
// keeps meaning one object of the caller. Gives up after a few rounds (two
// processes replacing at once) or when the object may not be removed.
int openOwnFile(int dir, const std::string& name, int flags, mode_t mode, struct stat* st, Untrusted* why);

}  // namespace qx
