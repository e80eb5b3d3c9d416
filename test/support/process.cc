// Subprocess and temp dir helpers for tests: fork/exec with a private dir and captured output,
// kill-and-reap on destruction, mount-safe recursive removal.
#include "test/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Starts child programs for tests, watches them and cleans up after them. A start builds the
// private directory, arguments and environment before the fork, then reads a close-on-exec pipe to
// tell a failed exec from a running child. Waiting works by polling: the child is reaped once, its
// result goes into status_, and from then on its process ID is no longer signalled. Captured
// output lives in files in the child's directory, so it must be read before the Process is
// destroyed. Directory removal detaches mounts first, then walks the tree through open
// descriptors.
extern char** environ;

namespace vozava::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Undoes the octal escapes of /proc/self/mountinfo (blank, tab, newline, backslash).
std::string UnescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure three characters follow the backslash. For example "/a\040b" gives oct
    // "040", which is 32, a blank, so the result is "/a b".
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      // Checking the digits first keeps std::stoi from throwing; a backslash without three octal
      // digits after it is copied as it stands.
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The character after the prefix must be a slash, so /tmp/ab is not below /tmp/a, while /tmp/a
// itself and /tmp/a/b are.
bool IsBelow(const fs::path& p, const fs::path& dir) {
  const std::string ps = p.string();
  std::string ds = dir.string();
  while (ds.size() > 1 && ds.back() == '/') ds.pop_back();
  return ps == ds ||
         (ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0 && ps[ds.size()] == '/');
}

// Removes everything inside the open directory `fd` (which it closes), staying on device `dev`.
Result<void> RemoveContents(int fd, dev_t dev, const fs::path& where) {
  // On success the stream owns `fd`, which stays usable for the *at calls below until closedir
  // closes it. On failure it still belongs to this function, which closes it after saving errno.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err, "open " + where.string()));
  }
  std::vector<std::optional<Error>> errors;
  std::vector<std::string> names;
  // All names are read before anything is deleted, so the removals cannot disturb the directory
  // scan.
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    struct stat st {};
    // A symbolic link is examined itself and later unlinked, never its target. An entry that has
    // vanished meanwhile counts as removed.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        errors.push_back(Error::FromErrno(errno, "stat " + (where / name).string()));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) {
        errors.push_back(
            Errorf("{} is another file system; left in place", (where / name).string()));
        continue;
      }
      // Listing a directory and deleting its entries needs all three owner bits: mode 0555 becomes
      // 0755.
      if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(fd, name.c_str(), st.st_mode | S_IRWXU, 0);
      // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the stat, so
      // the walk cannot be led out of the tree.
      const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        errors.push_back(Error::FromErrno(errno, "open " + (where / name).string()));
        continue;
      }
      if (auto r = RemoveContents(sub, dev, where / name); !r) {
        errors.push_back(r.error());
        // The directory still has something in it, so trying to remove it would only add a second
        // error for the same cause.
        continue;
      }
      if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        errors.push_back(Error::FromErrno(errno, "remove " + (where / name).string()));
      }
    } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      errors.push_back(Error::FromErrno(errno, "remove " + (where / name).string()));
    }
  }
  closedir(d);
  // Errors are gathered rather than returned at once, so one entry that cannot be removed does not
  // keep the others in place.
  if (auto e = Error::Combine(errors)) return Fail(*e);
  return {};
}

fs::path EnvDirOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? fs::path(v) : fs::path(fallback);
}

// Resolves a bare program name through PATH, as the shell would.
std::optional<fs::path> FindProgram(const fs::path& program) {
  // A name with a slash is not checked here; if it cannot be run, the exec error comes back
  // through Start.
  if (program.string().find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string entry;
  while (std::getline(ss, entry, ':')) {
    fs::path candidate = fs::path(entry.empty() ? "." : entry) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// An exit with 3 gives code 3 and signal 0; a death by SIGKILL gives code -1 and signal 9.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, EnvDirOr("TMPDIR", "/tmp")) {}

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::string tmpl = (base / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (auto r = Remove(); !r) std::fprintf(stderr, "TempDir: %s\n", r.error().text().c_str());
}

// The source is left with an empty path, for which Remove does nothing, so just one object removes
// the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the directory still in use.
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Result<void> TempDir::Remove() {
  if (path_.empty()) return {};
  auto r = RemoveTree(path_);
  // Cleared even after a failure, so the destructor does not try again.
  path_.clear();
  return r;
}

std::vector<fs::path> MountsBelow(const fs::path& dir) {
  std::vector<fs::path> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    // The fifth field is the mount point. Blanks inside it are escaped in the file, so splitting
    // at blanks is correct, and the escapes are undone afterwards.
    if (!(fields >> id >> parent >> devno >> root >> mount_point)) continue;
    fs::path p = UnescapeMountPath(mount_point);
    if (IsBelow(p, dir)) mounts.push_back(p);
  }
  // A nested mount point has a longer path than the one that contains it, so sorting by length
  // puts inner mounts before outer ones.
  std::sort(mounts.begin(), mounts.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  return mounts;
}

Result<void> RemoveTree(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "stat " + dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(dir.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + dir.string()));
    return {};
  }
  // A mount left below the dir would otherwise have its contents deleted, or block the removal.
  for (const auto& m : MountsBelow(fs::weakly_canonical(dir))) {
    std::fprintf(stderr, "TempDir: detaching mount left at %s\n", m.c_str());
    umount2(m.c_str(), MNT_DETACH);
  }
  // Looked up again because a mount on `dir` itself may just have been detached. The device passed
  // to RemoveContents must be that of the directory now visible, or its subdirectories would count
  // as foreign.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir.string()));
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(dir.c_str(), st.st_mode | S_IRWXU);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + dir.string()));
  if (auto r = RemoveContents(fd, st.st_dev, dir); !r) {
    return Fail(Error::Wrap("remove " + dir.string(), r.error()));
  }
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + dir.string()));
  }
  return {};
}

fs::path BuildDir() {
  return EnvDirOr("VOZAVA_BUILD_DIR", VOZAVA_TEST_BUILD_DIR);
}
fs::path SourceDir() {
  return EnvDirOr("VOZAVA_SOURCE_DIR", VOZAVA_TEST_SOURCE_DIR);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- ExitStatus ----

std::string ExitStatus::ToString() const {
  if (signal != 0) return fmt::format("killed by signal {} ({})", signal, strsignal(signal));
  return fmt::format("exit status {}", code);
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  return os << status.ToString();
}

// ---- Process ----

Result<Process> Process::Start(const fs::path& program, ProcessOptions options) {
  const auto resolved = FindProgram(program);
  if (!resolved) return Fail(Errorf("start {}: not found in PATH", program.string()));

  // Owned by this function until it moves into the Process, so each early failure return removes
  // it again.
  TempDir dir("vozava-proc");

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());

  // Later steps override earlier ones: inherited variables, unset_env, the private TMPDIR and
  // HOME, options.env, then the LISTEN_ pair. Unsetting HOME therefore still leaves the child its
  // private one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& name : options.unset_env) env.erase(name);
  fs::create_directory(dir / "tmp");
  fs::create_directory(dir / "home");
  env["TMPDIR"] = (dir / "tmp").string();
  env["HOME"] = (dir / "home").string();
  for (const auto& [k, v] : options.env) env[k] = v;
  if (options.listen_fd >= 0) {
    env["LISTEN_FDS"] = "1";
    env["LISTEN_PID"] = std::string(20, ' ');  // the child's ID, written after fork
  }
  std::vector<std::string> env_s;
  char* listen_pid = nullptr;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // Pointers into the strings are taken only once env_s is complete, since growing the vector
  // could move them. The offset 11 is the length of "LISTEN_PID=".
  for (auto& e : env_s) {
    if (options.listen_fd >= 0 && e.starts_with("LISTEN_PID=")) listen_pid = e.data() + 11;
  }

  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string exe = resolved->string();
  const std::string cwd = options.cwd ? options.cwd->string() : dir.str();

  const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd =
      open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
  const int err_fd =
      open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
  int report[2] = {-1, -1};
  if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0 && pipe2(report, O_CLOEXEC) == 0 &&
      options.listen_fd >= 0) {
    // Kept clear of descriptor 3, which the listening socket takes in the child.
    const int high = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    close(report[1]);
    report[1] = high;
  }
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || report[0] < 0 || report[1] < 0) {
    const int err = errno;
    for (int fd : {in_fd, out_fd, err_fd, report[0], report[1]}) {
      if (fd >= 0) close(fd);
    }
    return Fail(Error::FromErrno(err, "start " + exe + ": set up stdio"));
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Child. Report the failing step's errno through the pipe; success closes it by exec.
    int err = 0;
    // Done in the child as well as in the parent, so the group exists whichever of the two runs
    // first.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // ID reveals that case.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    // A blocked mask and ignored signals survive exec, so without this reset and the loop below
    // the child would inherit the test program's settings.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      unsigned first_closed = 3;
      if (options.listen_fd >= 0) {
        // dup2 gives a copy without the close-on-exec flag, but onto the same number it changes
        // nothing, so a socket already at 3 has its flag cleared instead.
        if (options.listen_fd != 3) {
          dup2(options.listen_fd, 3);
        } else {
          fcntl(3, F_SETFD, 0);
        }
        // The child's own ID, in decimal, async-signal-safely.
        char digits[20];
        int n = 0;
        // Digits come out last first: 1234 is stored as 4, 3, 2, 1 and copied back reversed. The
        // terminator then cuts off the unused blanks of the reserved space.
        for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        for (int i = 0; i < n; ++i) listen_pid[i] = digits[n - 1 - i];
        listen_pid[n] = '\0';
        first_closed = 4;
      }
      // Descriptors the test program leaked without O_CLOEXEC stay out of the child.
      syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto n = write(report[1], &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers copied from the test program, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  const int fork_err = errno;
  close(in_fd);
  close(out_fd);
  close(err_fd);
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Fail(Error::FromErrno(fork_err, "start " + exe + ": fork"));
  }
  setpgid(pid, pid);  // also here, so a kill of the group right after Start reaches it

  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  Process proc(pid, std::move(dir));
  // A full int means a step failed in the child, and its value is the errno; end of file (0 bytes)
  // means exec closed the pipe. `proc` already owns the child and directory, so both are cleaned
  // up on this path.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    proc.KillAndReap();
    return Fail(Error::FromErrno(child_err, "start " + exe));
  }
  return proc;
}

Process::~Process() {
  KillAndReap();
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      dir_(std::move(other.dir_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The current child must end before its ID is overwritten, or nothing would reap it.
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

std::string Process::Stdout() const {
  return ReadFile(stdout_path());
}
std::string Process::Stderr() const {
  return ReadFile(stderr_path());
}

bool Process::WaitForText(const fs::path& file, std::string_view text, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The exit check comes first, so output written just before the end is still read.
    const bool ended = !Running();
    // The whole file is read again each round, so text that arrives in several writes is still
    // found. A timeout of zero still gets one look.
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool Process::WaitForStderr(std::string_view text, Duration timeout) {
  return WaitForText(stderr_path(), text, timeout);
}

bool Process::WaitForStdout(std::string_view text, Duration timeout) {
  return WaitForText(stdout_path(), text, timeout);
}

bool Process::Signal(int sig) {
  // Once the child is reaped its ID may belong to another process, so nothing is sent.
  if (pid_ <= 0 || status_) return false;
  return kill(pid_, sig) == 0;
}

bool Process::SignalGroup(int sig) {
  if (pid_ <= 0 || status_) return false;
  return kill(-pid_, sig) == 0;
}

bool Process::TryReap() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  // Look without reaping: while the child is a zombie its group ID cannot be reused, so what is
  // left in the group can be killed safely before the child is reaped.
  siginfo_t info{};
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also succeeds while the child is running; the zeroed si_pid is what tells
  // the two cases apart.
  if (info.si_pid == 0) return false;
  kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = FromWaitStatus(status);
  return true;
}

bool Process::Running() {
  return pid_ > 0 && !TryReap();
}

std::optional<ExitStatus> Process::Wait(Duration timeout) {
  // A moved-from object has no child, so this returns its empty status at once.
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (TryReap()) return status_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

ExitStatus Process::Kill() {
  KillAndReap();
  return status_.value_or(ExitStatus{});
}

void Process::KillAndReap() {
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGKILL);
  // Reaches the child directly even if its process group could not be set up.
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid fails, with code -1 and signal 0, so later calls do not signal this ID
  // again.
  status_ = r == pid_ ? FromWaitStatus(status) : ExitStatus{};
}

// ---- RunProgram ----

Result<RunResult> RunProgram(const fs::path& program, ProcessOptions options,
                             Process::Duration timeout) {
  auto proc = Process::Start(program, std::move(options));
  if (!proc) return Fail(proc.error());
  auto status = proc->Wait(timeout);
  if (!status) {
    // Killing first makes the captured stderr final before it goes into the message.
    proc->Kill();
    return Fail(Errorf("{}: still running after {} ms; killed. stderr: {}", program.string(),
                       timeout.count(), proc->Stderr()));
  }
  // The output is copied here because the files disappear with `proc` on return.
  return RunResult{*status, proc->Stdout(), proc->Stderr()};
}

RunResult RunToEnd(const fs::path& program, ProcessOptions options, Process::Duration timeout) {
  auto ran = RunProgram(program, std::move(options), timeout);
  if (!ran) {
    // The failure is recorded but the test goes on; the empty result has code -1, so Is(0) is
    // false for it.
    ADD_FAILURE() << ran.error().text();
    return {};
  }
  return std::move(*ran);
}

}  // namespace vozava::testing
