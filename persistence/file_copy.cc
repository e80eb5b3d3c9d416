// File operations of the mount manager: streaming copy through the kernel, confined opens of
// source entries, and the small directory and path helpers.
#include "persistence/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/read_file.h"

namespace vozava::persistence {

Result<void> CheckCopyable(const struct stat& st, const std::string& source) {
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::Wrap("unable to copy content to target file",
                            Error::FromErrno(EISDIR, "read " + source)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::Wrap("unable to copy content to target file",
                            Error(fmt::format("read {}: not a regular file", source))));
  }
  return {};
}
namespace {

constexpr int kSourceFlags = kCopySourceFlags;

// Without openat2 (old kernels, seccomp filters): resolve the path and its directory and
// compare. A link swapped between the check and the open is not caught here.
Result<UniqueFd> OpenBeneathByRealpath(const std::string& dir, const std::string& path, int flags) {
  std::unique_ptr<char, decltype(&std::free)> real_dir(realpath(dir.c_str(), nullptr), &std::free);
  if (!real_dir) return Fail(Error::FromErrno(errno, "open " + path));
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(Error::FromErrno(errno, "open " + path));
  std::string prefix = real_dir.get();
  if (prefix != "/") prefix += '/';
  if (std::string_view(real.get()).substr(0, prefix.size()) != prefix) {
    return Fail(
        Error::WithErrno(EXDEV, fmt::format("open {}: symbolic link leads outside {}", path, dir)));
  }
  int fd = ::open(real.get(), flags);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return UniqueFd(fd);
}

// The part of `path` below `dir` ("a/b" for dir "/x" and path "/x/a/b"); `path` otherwise.
std::string RelativeTo(const std::string& dir, const std::string& path) {
  std::string d = CleanPath(dir);
  std::string p = CleanPath(path);
  if (d == "/") return p.size() > 1 ? p.substr(1) : ".";
  if (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/') {
    return p.substr(d.size() + 1);
  }
  return p;
}

// Opens `path` with `flags` so that no link leads outside `dir`, one of its ancestors.
Result<UniqueFd> OpenBeneath(const std::string& dir, const std::string& path, int flags) {
  UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return OpenBeneathAt(dfd.get(), dir, RelativeTo(dir, path), flags);
}

// Opens `path` for reading so that no link leads outside its parent directory.
Result<UniqueFd> OpenBeneathParent(const std::string& path) {
  return OpenBeneath(DirPath(path), path, kSourceFlags);
}

bool FallBackFrom(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM ||
         err == ETXTBSY;
}

// Copies `size` bytes from the file positions of `in` and `out` with copy_file_range; with
// `flush` in chunks whose write-back starts at once, so that the final flush has little left.
// False when nothing was copied this way (special files, file systems without it): the caller
// streams the rest from the file positions, which this leaves where the copy stopped.
Result<bool> SizedCopy(int in, int out, off_t size, bool flush) {
  const size_t chunk = flush ? size_t{8} << 20 : static_cast<size_t>(size);
  off_t total = 0;
  while (total < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (n > 0) {
      if (flush) (void)::sync_file_range(out, total, n, SYNC_FILE_RANGE_WRITE);
      total += n;
      continue;
    }
    if (n == 0) return total > 0;  // the source shrank: what there was is copied
    if (errno == EINTR) continue;
    if (FallBackFrom(errno)) return false;
    return Fail(Error::FromErrno(errno, "copy_file_range"));
  }
  return true;
}

}  // namespace

Result<UniqueFd> OpenBeneathAt(int dir_fd, const std::string& dir, const std::string& rel,
                               int flags) {
  const std::string path = JoinPath(dir, rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
  if (fd >= 0) return UniqueFd(fd);
  int err = errno;
  if (err == ENOSYS || err == EPERM) return OpenBeneathByRealpath(dir, path, flags);
  if (err == EXDEV) {
    return Fail(
        Error::WithErrno(EXDEV, fmt::format("open {}: symbolic link leads outside {}", path, dir)));
  }
  return Fail(Error::FromErrno(err, "open " + path));
}

std::string_view FileTypeText(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "unknown file type";
  }
}

Result<UniqueFd> OpenCopySourceAt(int dir_fd, const std::string& dir, const std::string& rel,
                                  struct stat* st) {
  const std::string path = JoinPath(dir, rel);
  auto entry = VZ_TRY(OpenBeneathAt(dir_fd, dir, rel, O_PATH | O_CLOEXEC));
  if (::fstat(entry.get(), st) < 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return UniqueFd();
  // Through the descriptor the inode looked at is opened, whatever took its name meanwhile.
  UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", entry.get()).c_str(), kCopySourceFlags));
  if (fd.get() < 0 && errno == ENOENT) {
    // No /proc: the name is opened again and must still lead to the same inode.
    fd = VZ_TRY(OpenBeneathAt(dir_fd, dir, rel, kCopySourceFlags));
  }
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) < 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
    return Fail(Error::WithErrno(ENOENT, fmt::format("open {}: replaced while opened", path)));
  }
  return fd;
}

Result<off_t> StreamCopy(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  off_t total = 0;

  // copy_file_range: in-kernel, may share extents. Special files (procfs and the like) report
  // 0 bytes, so a first answer of 0 falls through to the next way instead of meaning "empty".
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0 && total > 0) return total;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !FallBackFrom(errno)) return Fail(Error::FromErrno(errno, "copy_file_range"));
    break;
  }

  for (bool first = true;; first = false) {
    ssize_t n = ::sendfile(out, in, nullptr, kChunk);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0 && !first) return total;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !FallBackFrom(errno)) return Fail(Error::FromErrno(errno, "sendfile"));
    break;
  }

  std::vector<char> buf(size_t{256} * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
    if (n == 0) return total;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write"));
      }
      done += w;
    }
    total += n;
  }
}

// Copies the data extents of a sparse file and leaves its holes as holes; false when the file
// system cannot tell (SEEK_DATA unsupported), so that the caller streams it whole.
Result<bool> SparseCopy(int in, int out, off_t size) {
  off_t data = ::lseek(in, 0, SEEK_DATA);
  if (data < 0 && errno == EINVAL) return false;
  while (data >= 0 && data < size) {
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return Fail(Error::FromErrno(errno, "seek"));
    for (off_t from = data, to = data; from < hole;) {
      ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - from), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // No in-kernel copy here: fall back to pread/pwrite for this extent.
        std::vector<char> buf(size_t{256} * 1024);
        while (from < hole) {
          ssize_t r = ::pread(in, buf.data(),
                              static_cast<size_t>(std::min<off_t>(hole - from, buf.size())), from);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return Fail(Error::FromErrno(r < 0 ? errno : EIO, "read"));
          for (ssize_t done = 0; done < r;) {
            ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(r - done), to);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Fail(Error::FromErrno(errno, "write"));
            done += w;
            to += w;
          }
          from += r;
        }
        break;
      }
    }
    data = ::lseek(in, hole, SEEK_DATA);
  }
  if (data < 0 && errno != ENXIO) return Fail(Error::FromErrno(errno, "seek"));
  if (::ftruncate(out, size) < 0) return Fail(Error::FromErrno(errno, "truncate"));
  return true;
}

Result<void> CopyContent(int in, const struct stat& st, int out, bool flush) {
  // A file with fewer blocks than its size has holes: they stay holes in the copy.
  bool done = false;
  if (st.st_blocks * 512 < st.st_size) done = VZ_TRY(SparseCopy(in, out, st.st_size));
  // The size is known: one call copies a small file. Files that report no size (procfs and
  // the like) and file systems without an in-kernel copy are streamed to their end.
  if (!done && st.st_size > 0) done = VZ_TRY(SizedCopy(in, out, st.st_size, flush));
  if (!done) VZ_CHECK(StreamCopy(in, out));
  if (flush && ::fdatasync(out) < 0) return Fail(Error::FromErrno(errno, "sync"));
  return {};
}

Result<void> CopyIntoDir(int in, const struct stat& st, const std::string& source, int dir_fd,
                         const std::string& dir, const std::string& temp, const std::string& name,
                         bool flush) {
  const std::string temp_path = JoinPath(dir, temp);
  const std::string target_path = JoinPath(dir, name);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(dir_fd, temp.c_str(), kFlags, 0777));
  if (out.get() < 0 && errno == EEXIST) {
    // A leftover of an interrupted copy, or a name planted in a copy that a container can
    // write: removed, never followed.
    if (::unlinkat(dir_fd, temp.c_str(), 0) < 0 &&
        !((errno == EISDIR || errno == EPERM) &&
          ::unlinkat(dir_fd, temp.c_str(), AT_REMOVEDIR) == 0) &&
        errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "remove " + temp_path));
    }
    out = UniqueFd(::openat(dir_fd, temp.c_str(), kFlags, 0777));
  }
  if (out.get() < 0) {
    return Fail(
        Error::Wrap("unable to open target file", Error::FromErrno(errno, "open " + temp_path)));
  }
  auto drop_temp = [&] { (void)::unlinkat(dir_fd, temp.c_str(), 0); };
  if (auto r = CopyContent(in, st, out.get(), flush); !r) {
    drop_temp();
    return Fail(Error::Wrap(
        "unable to copy content to target file",
        Error::WithErrno(r.error().sys_errno(),
                         fmt::format("copy {} to {}: {}", source, temp_path, r.error().text()))));
  }
  if (::close(out.release()) < 0) {
    Error err = Error::FromErrno(errno, "close " + temp_path);
    drop_temp();
    return Fail(err);
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) < 0 &&
      !(errno == EISDIR && RemoveAllAt(dir_fd, dir, name) &&
        ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0)) {
    Error err = Error::FromErrno(errno, fmt::format("rename {} {}", temp_path, target_path));
    drop_temp();
    return Fail(err);
  }
  return {};
}

Result<void> CopyFile(const std::string& source, const std::string& destination,
                      const CopyOptions& options) {
  UniqueFd in;
  if (!options.confine_to.empty()) {
    auto r = OpenBeneath(options.confine_to, source, kSourceFlags);
    if (!r) return Fail(Error::Wrap("unable to open source file", r.error()));
    in = std::move(*r);
  } else if (options.confine_to_parent) {
    auto r = OpenBeneathParent(source);
    if (!r) return Fail(Error::Wrap("unable to open source file", r.error()));
    in = std::move(*r);
  } else {
    in = UniqueFd(::open(source.c_str(), kSourceFlags));
    if (in.get() < 0) {
      return Fail(
          Error::Wrap("unable to open source file", Error::FromErrno(errno, "open " + source)));
    }
  }

  // Only regular content is copied. Checked before the destination is created so that a
  // failed entry leaves no file behind; a pipe would otherwise block the copy for ever.
  struct stat st {};
  if (::fstat(in.get(), &st) < 0) {
    return Fail(Error::Wrap("unable to copy content to target file",
                            Error::FromErrno(errno, "read " + source)));
  }
  VZ_CHECK(CheckCopyable(st, source));
  // Regular files never block; reads go back to the usual blocking mode.
  ::fcntl(in.get(), F_SETFL, O_RDONLY);

  int out_flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  out_flags |= options.fresh_destination ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  UniqueFd out(::open(destination.c_str(), out_flags, 0777));
  if (out.get() < 0) {
    return Fail(
        Error::Wrap("unable to open target file", Error::FromErrno(errno, "open " + destination)));
  }
  if (auto r = CopyContent(in.get(), st, out.get(), options.flush); !r) {
    return Fail(Error::Wrap(
        "unable to copy content to target file",
        Error::WithErrno(r.error().sys_errno(),
                         fmt::format("copy {} to {}: {}", source, destination, r.error().text()))));
  }
  if (::close(out.release()) < 0) return Fail(Error::FromErrno(errno, "close " + destination));
  return {};
}

Result<struct stat> StatBeneath(const std::string& root, const std::string& path) {
  auto fd = OpenBeneath(root, path, O_PATH | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) < 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return st;
}

Result<bool> ResolvesBelow(const std::string& root, const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real_root(realpath(root.c_str(), nullptr),
                                                        &std::free);
  if (!real_root) return Fail(Error::FromErrno(errno, "resolve " + root));
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(Error::FromErrno(errno, "resolve " + path));
  std::string prefix = real_root.get();
  if (prefix != "/") prefix += '/';
  std::string_view resolved = real.get();
  return resolved.size() > prefix.size() && resolved.substr(0, prefix.size()) == prefix;
}

Result<void> MkdirAll(const std::string& path, mode_t mode, mode_t parent_mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + clean));
  }
  std::string parent = DirPath(clean);
  if (parent != clean) {
    VZ_CHECK(MkdirAll(parent, parent_mode, parent_mode));
  }
  if (::mkdir(clean.c_str(), mode) < 0) {
    int err = errno;
    // Created meanwhile by someone else: fine when it is a directory.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(err, "mkdir " + clean));
  }
  return {};
}

namespace {

// The sorted entry names of an open directory stream ("." and ".." left out); owns `d`.
Result<std::vector<std::string>> ReadNames(DIR* d, const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, CloseDir> owned(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(owned.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "readdirent " + dir));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open " + dir));
  return ReadNames(d, dir);
}

Result<std::vector<std::string>> ReadDirNamesAt(int dir_fd, const std::string& dir) {
  // A description of its own, so that the caller's descriptor and position stay as they are.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + dir));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "open " + dir));
  }
  return ReadNames(d, dir);
}

Result<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  return ReadToEnd(fd.get(), path);
}

Result<void> WriteSmallFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) < 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

Result<void> RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // Report the more telling of the two failures, as unlink's is only "is a directory".
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(Error::FromErrno(err, "remove " + path));
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return Fail(Error::WithErrno(ec.value(), fmt::format("unlinkat {}: {}", path, ec.message())));
  }
  return {};
}

Result<void> RemoveAllAt(int dir_fd, const std::string& dir, const std::string& name) {
  const std::string path = JoinPath(dir, name);
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Fail(Error::FromErrno(errno, "remove " + path));
  // A directory: its entries go first, each through this descriptor, so that a link planted
  // on the way is removed as the link it is.
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  auto names = ReadDirNamesAt(sub.get(), path);
  if (!names) return Fail(names.error());
  for (const auto& entry : *names) VZ_CHECK(RemoveAllAt(sub.get(), path, entry));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + path));
  }
  return {};
}

Result<UniqueFd> OpenDirNoLinks(int dir_fd, const std::string& dir, const std::string& rel) {
  UniqueFd cur(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Fail(Error::FromErrno(errno, "open " + dir));
  std::string path = CleanPath(dir);
  const std::string clean = CleanPath(rel);
  if (clean == ".") return cur;
  if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) {
    return Fail(Error::WithErrno(EXDEV, fmt::format("open {}: {} leads outside it", dir, rel)));
  }
  for (size_t i = 0; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string name = clean.substr(i, j - i);
    i = j + 1;
    path = JoinPath(path, name);
    UniqueFd next(
        ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        std::array<char, PATH_MAX> buf{};
        ssize_t n = ::readlinkat(cur.get(), name.c_str(), buf.data(), buf.size() - 1);
        std::string to = n >= 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "?";
        return Fail(Error::WithErrno(
            ELOOP, fmt::format("{} is a symbolic link to {}, not followed", path, to)));
      }
      return Fail(Error::FromErrno(err, "open " + path));
    }
    cur = std::move(next);
  }
  return cur;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace vozava::persistence
