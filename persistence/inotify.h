// Our wrapper over the kernel's inotify interface: watches by path, events with the full path of
// the entry and a small set of kinds, failures of the watcher (queue overflow) as reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace vozava::persistence {

// One change in a watched directory.
struct Event {
  // The kinds of change, a bit set.
  static constexpr uint32_t kCreate = 1;  // IN_CREATE, IN_MOVED_TO
  static constexpr uint32_t kWrite = 2;   // IN_MODIFY, IN_CLOSE_WRITE
  static constexpr uint32_t kRemove = 4;  // IN_DELETE, IN_DELETE_SELF
  static constexpr uint32_t kRename = 8;  // IN_MOVED_FROM, IN_MOVE_SELF
  static constexpr uint32_t kChmod = 16;  // IN_ATTRIB

  // The watched directory's path, a slash and the entry name; or the watched directory's own
  // path for events on the directory itself.
  std::string path;
  uint32_t op = 0;
  // The event concerns the watched directory itself (deleted or moved), not an entry of it.
  bool self = false;

  // "%-13s %q" of the kinds' text and the path.
  std::string String() const;
};

// The kinds' names in capitals (CREATE, REMOVE, WRITE, RENAME, CHMOD) joined by "|", or
// "[no events]" for an empty set.
std::string OpText(uint32_t op);

// Maps a kernel event mask to the kinds above (IN_IGNORED and unknown bits map to nothing).
uint32_t OpFromMask(uint32_t mask);

// The error Remove returns, wrapped with the path, when it holds no watch for that path; test
// with Error::Is.
const Error& NoWatchError();
// The error report of a kernel event queue overflow; events were lost. Test with Error::Is.
const Error& QueueOverflowError();

// What Next hands out: an event or a failure report of the watcher.
using Report = std::variant<Event, Error>;

// Add and Remove may be called from any thread; Next, Close from the one reading thread;
// Interrupt from any thread. The object must outlive the reading thread.
class Inotify {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Inotify>> New();
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Watches `path` for the kernel events in `mask` (IN_* bits); watching a path again replaces
  // its mask. A kernel failure keeps its errno.
  [[nodiscard]] Result<void> Add(const std::string& path, uint32_t mask);

  // Stops watching `path`. Fails with an error wrapping NoWatchError() when no watch is held for
  // it; a kernel failure (EINVAL when the kernel already dropped the watch) keeps its errno.
  // Events already queued for the path are still delivered with their full path.
  [[nodiscard]] Result<void> Remove(const std::string& path);

  // Blocks until the next event or failure report; nullopt once interrupted or closed.
  std::optional<Report> Next();

  // Waits up to `timeout` for a report: true when Next will return at once (a report, or
  // nullopt once interrupted or closed), false when the time passed without one.
  bool WaitFor(std::chrono::milliseconds timeout);

  // Makes the pending and every later Next return nullopt. Safe from any thread.
  void Interrupt();

  // Releases the kernel watcher; later Add/Remove fail. Called by the reading thread.
  void Close();

 private:
  Inotify(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Reads one buffer of kernel events into pending_, waiting up to `timeout_ms` (-1: for ever)
  // for them; false when the watcher is finished.
  bool fill(int timeout_ms = -1);

  std::mutex mu_;  // guards fd_ (its closing) and the two maps
  int fd_;
  const int wake_fd_;
  // Watch descriptor to path. A removed watch stays until the kernel's IN_IGNORED for it, so
  // that events queued before the removal keep their path.
  std::map<int, std::string> paths_;
  std::map<std::string, int> watches_;  // live watches only
  std::deque<Report> pending_;          // reader thread only
  bool finished_ = false;               // reader thread only
};

}  // namespace vozava::persistence
