// The inotify wrapper: watch bookkeeping by path and decoding of the kernel's event records.
#include "persistence/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "base/gotext.h"

namespace vozava::persistence {
std::string OpText(uint32_t op) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {{Event::kCreate, "CREATE"},
                                                                {Event::kRemove, "REMOVE"},
                                                                {Event::kWrite, "WRITE"},
                                                                {Event::kRename, "RENAME"},
                                                                {Event::kChmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((op & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "[no events]" : out;
}

std::string Event::String() const {
  return fmt::format("{:<13} {}", OpText(op), gotext::Quote(path));
}

uint32_t OpFromMask(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= Event::kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) op |= Event::kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= Event::kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= Event::kRename;
  if (mask & IN_ATTRIB) op |= Event::kChmod;
  return op;
}

const Error& NoWatchError() {
  static const Error kErr("no inotify watch for that path");
  return kErr;
}

const Error& QueueOverflowError() {
  static const Error kErr("inotify event queue overflowed, events were lost");
  return kErr;
}

Result<std::unique_ptr<Inotify>> Inotify::New() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "inotify_init1"));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "eventfd"));
  }
  return std::unique_ptr<Inotify>(new Inotify(fd, wake));
}

Inotify::~Inotify() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

Result<void> Inotify::Add(const std::string& path, uint32_t mask) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(Error(fmt::format("inotify_add_watch {}: watcher closed", path)));
  int wd = inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) return Fail(Error::FromErrno(errno, fmt::format("inotify_add_watch {}", path)));
  // The kernel hands out the same descriptor when the path was watched already; a descriptor
  // of a removed watch may be handed out again once it is released.
  paths_[wd] = path;
  watches_[path] = wd;
  return {};
}

Result<void> Inotify::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(path);
  if (it == watches_.end()) {
    return Fail(Error::WrapText(fmt::format("no inotify watch for {}", path), NoWatchError()));
  }
  int wd = it->second;
  watches_.erase(it);
  if (fd_ < 0) return {};
  if (inotify_rm_watch(fd_, wd) < 0) {
    // EINVAL: the kernel dropped the watch by itself (directory deleted); its IN_IGNORED is
    // still queued and releases the descriptor's path when read.
    return Fail(Error::FromErrno(errno, fmt::format("inotify_rm_watch {}", path)));
  }
  return {};
}

void Inotify::Interrupt() {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which would still leave it readable.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Inotify::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  paths_.clear();
  watches_.clear();
  finished_ = true;
}

std::optional<Report> Inotify::Next() {
  while (pending_.empty()) {
    if (finished_ || !fill()) return std::nullopt;
  }
  Report r = std::move(pending_.front());
  pending_.pop_front();
  return r;
}

bool Inotify::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.empty() && !finished_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!fill(static_cast<int>(left.count()))) return true;
  }
  return true;
}

bool Inotify::fill(int timeout_ms) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) < 0) {
    if (errno == EINTR) return true;
    finished_ = true;
    pending_.emplace_back(Error::FromErrno(errno, "poll inotify"));
    return true;
  }
  if (fds[0].revents != 0) return false;  // interrupted: the counter stays set
  if (fds[1].revents == 0) return true;

  // Large enough for many records, aligned for struct inotify_event.
  alignas(inotify_event) char buf[64 * 1024];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    // A read failure does not heal; report it once and end.
    finished_ = true;
    pending_.emplace_back(Error::FromErrno(errno, "read inotify"));
    return true;
  }

  std::lock_guard lock(mu_);
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      pending_.emplace_back(QueueOverflowError());
      continue;
    }
    auto it = paths_.find(ev->wd);
    if (ev->mask & IN_IGNORED) {
      // The watch is gone (removed by us, or its directory was deleted).
      if (it != paths_.end()) {
        auto w = watches_.find(it->second);
        if (w != watches_.end() && w->second == ev->wd) watches_.erase(w);
        paths_.erase(it);
      }
      continue;
    }
    if (it == paths_.end()) continue;  // no path to report it under
    Event e;
    e.path = it->second;
    if (ev->len > 0) {
      e.path += '/';
      e.path.append(ev->name, strnlen(ev->name, ev->len));
    }
    e.op = OpFromMask(ev->mask);
    e.self = ev->len == 0;
    pending_.emplace_back(std::move(e));
  }
  return true;
}

}  // namespace vozava::persistence
