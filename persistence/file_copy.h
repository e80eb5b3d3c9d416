// File operations of the mount manager: the streaming file copy, the confined open of a source
// entry, directory creation and listing, and Go's filepath text forms (Join, Dir, Base, Clean).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vozava::persistence {

// Only regular content is copied: a directory or any other kind of entry (a pipe would block
// the copy for ever) fails with "unable to copy content to target file".
[[nodiscard]] Result<void> CheckCopyable(const struct stat& st, const std::string& source);

// The flags a source entry is opened with for a copy: read only, never blocking on a pipe.
inline constexpr int kCopySourceFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `rel` (a relative path, links allowed) below the directory open at `dir_fd` so that no
// link on the way leads outside that directory: such a link fails with EXDEV ("symbolic link
// leads outside <dir>"). `dir` is the directory's path, for errors and for kernels without
// openat2 (there the check resolves paths and a link swapped meanwhile is not caught).
[[nodiscard]] Result<UniqueFd> OpenBeneathAt(int dir_fd, const std::string& dir,
                                             const std::string& rel, int flags);

// The kind of file `mode` names, in words: "regular file", "directory", "fifo", "socket", ...
std::string_view FileTypeText(mode_t mode);

// Opens the source entry `rel` beneath `dir_fd` (as OpenBeneathAt) for a copy without ever
// opening a device, a pipe or a socket: the entry is looked up first (O_PATH) and only a
// regular file or a directory is then opened for reading, as that same inode. `*st` is the
// entry's status; for any other kind the descriptor returned is invalid.
[[nodiscard]] Result<UniqueFd> OpenCopySourceAt(int dir_fd, const std::string& dir,
                                                const std::string& rel, struct stat* st);

// Streams the content of the regular file open at `in`, whose status is `st`, into `out` from
// both files' start: the holes of a sparse file stay holes, the rest goes through the kernel
// (copy_file_range, else sendfile, else read/write). With `flush` the write-back starts while
// the copy runs and the content is on disk on return. Failures keep their errno.
[[nodiscard]] Result<void> CopyContent(int in, const struct stat& st, int out, bool flush);

// Copies the regular file open at `in` (status `st`) to the entry `name` of the directory open
// at `dir_fd` (path `dir`, for errors): the content goes to the fresh entry `temp` (created
// 0777, never through a link; a leftover one is removed first), is flushed when `flush`, and
// is renamed onto `name`, replacing a file or a directory there. No partial `temp` remains.
// Errors: "unable to open target file: ...", "unable to copy content to target file: ...",
// "rename <temp> <target>: ...".
[[nodiscard]] Result<void> CopyIntoDir(int in, const struct stat& st, const std::string& source,
                                       int dir_fd, const std::string& dir, const std::string& temp,
                                       const std::string& name, bool flush);

// How CopyFile treats links on either side.
struct CopyOptions {
  // Open the source relative to its parent directory; no symbolic link on the way may lead
  // outside that directory (the open fails with EXDEV). Otherwise links are followed freely.
  bool confine_to_parent = false;
  // Open the source relative to this directory (an ancestor of the source); no symbolic link on
  // the way may lead outside it (EXDEV). Takes precedence over confine_to_parent.
  std::string confine_to = {};
  // The destination must not exist (O_EXCL, links not followed): for a name in a directory that
  // others can write into, where a planted link must never redirect the write.
  bool fresh_destination = false;
  // Flush the destination's content to disk before it is closed.
  bool flush = false;
};

// Copies the content of `source` onto `destination` (the mount manager's ioCopy):
//   "unable to open source file: ..."        the source cannot be opened;
//   "unable to open target file: ..."        the destination cannot be created/truncated (0777);
//   "unable to copy content to target file: ..." reading or writing failed; a directory source
//                                            fails here with "read <source>: is a directory";
//   a close failure of the destination is returned unchanged.
// Only regular files are copied, checked before the destination is touched; the content
// streams through the kernel and is never held in memory whole; the holes of a sparse file stay
// holes in the copy.
[[nodiscard]] Result<void> CopyFile(const std::string& source, const std::string& destination,
                                    const CopyOptions& options = {});

// The status of `path` (links followed) when nothing on the way leads outside `root`, an
// ancestor of `path`; a link leading out fails with EXDEV.
[[nodiscard]] Result<struct stat> StatBeneath(const std::string& root, const std::string& path);

// True when `path`, with every link resolved, lies strictly below `root` (also resolved).
// A missing path fails with ENOENT.
[[nodiscard]] Result<bool> ResolvesBelow(const std::string& root, const std::string& path);

// Streams `in` from its file position to its end into `out` at its file position:
// copy_file_range, else sendfile, else read/write through a small buffer. Returns the bytes
// copied; a failure keeps its errno.
[[nodiscard]] Result<off_t> StreamCopy(int in, int out);

// Creates `path` and its missing parents: missing parents get `parent_mode`, `path` itself
// `mode` (the caller's file-creation mask applies). An existing directory is success.
[[nodiscard]] Result<void> MkdirAll(const std::string& path, mode_t mode, mode_t parent_mode);

// The names of a directory's entries ("." and ".." left out), sorted, links not followed.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// ReadDirNames of the directory open at `dir_fd` (`dir` names it in errors).
[[nodiscard]] Result<std::vector<std::string>> ReadDirNamesAt(int dir_fd, const std::string& dir);

// Reads a whole small file (meta files); a link at `path` is not followed (ELOOP).
[[nodiscard]] Result<std::string> ReadSmallFile(const std::string& path);

// Creates or truncates `path` with `mode` and writes `content`; a link at `path` is never
// followed (ELOOP).
[[nodiscard]] Result<void> WriteSmallFile(const std::string& path, std::string_view content,
                                          mode_t mode);

// Removes a file or an empty directory.
[[nodiscard]] Result<void> RemoveEntry(const std::string& path);

// Removes `path` and everything below it without following links; a missing path is success.
// For trees that nobody else writes: a directory swapped for a link meanwhile is not caught.
[[nodiscard]] Result<void> RemoveAll(const std::string& path);

// Removes the entry `name` of the directory open at `dir_fd` (`dir` names it in errors) and
// everything below it, by descriptor: no link is followed at any depth, also when an entry is
// swapped for a link while the tree is removed. A missing entry is success.
[[nodiscard]] Result<void> RemoveAllAt(int dir_fd, const std::string& dir, const std::string& name);

// Opens the directory `rel` (relative, without "..") below the directory open at `dir_fd`
// (`dir` names it in errors), one component at a time, never following a symbolic link: a
// link on the way fails with ELOOP, its text naming the link and where it points
// ("<path> is a symbolic link to <target>, not followed").
[[nodiscard]] Result<UniqueFd> OpenDirNoLinks(int dir_fd, const std::string& dir,
                                              const std::string& rel);

// Go's filepath forms: Clean removes duplicate and trailing slashes and resolves "." and ".."
// lexically ("" gives "."); Join joins with "/" and cleans; Dir is all but the last element,
// cleaned; Base is the last element ("/" for the root, "." for the empty text).
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirPath(std::string_view path);
std::string BasePath(std::string_view path);

}  // namespace vozava::persistence
