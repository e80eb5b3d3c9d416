// Reading whole files: without bounds for our own files, bounded and regular-only for files
// written by others.
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace vozava {
namespace {

// "is a FIFO, " and the like: what a file that is not a regular one is instead.
std::string_view FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, ";
  if (S_ISFIFO(mode)) return "is a FIFO, ";
  if (S_ISCHR(mode)) return "is a character device, ";
  if (S_ISBLK(mode)) return "is a block device, ";
  if (S_ISSOCK(mode)) return "is a socket, ";
  return "";
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  return ReadToEnd(fd.get(), path);
}

Result<std::string> ReadToEnd(int fd, std::string_view path) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + std::string(path)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("read {}: {}not a regular file, refusing to read it", path,
                                  FileKind(st.st_mode))));
  }
  // The size fstat reports is not trusted (files of /proc report 0): the read itself stops one
  // byte past the limit.
  std::string out;
  char buf[16 * 1024];
  while (out.size() <= max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Fail(Error::WithErrno(
      EFBIG, fmt::format("read {}: larger than the limit of {} bytes", path, max_bytes)));
}

}  // namespace vozava
