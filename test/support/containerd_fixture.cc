// Starting and stopping a private containerd through scripts/containerd/{start,stop}.
#include "test/support/containerd_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vozava::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The first start builds the images (a static compile and two archives); later ones take ~2 s.
constexpr auto kStartTimeout = std::chrono::milliseconds(180s);
constexpr auto kStopTimeout = std::chrono::milliseconds(90s);

// Checks the execute permission through access(), which follows symlinks, so a tool installed as a
// link counts when its target does.
bool Executable(const fs::path& p) {
  return access(p.c_str(), X_OK) == 0;
}

bool InPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
  // The admin directories hold runc on Debian even when PATH lacks them.
  all += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= all.size()) {
    // At the last entry find() gives npos, which min() clamps to the length. For "/a:/b" the
    // passes test "/a" (0 to 2) and "/b" (3 to 5), then start becomes 6, past the length 5, and
    // the loop ends. Empty entries are skipped.
    const size_t end = std::min(all.find(':', start), all.size());
    if (end > start && Executable(fs::path(all.substr(start, end - start)) / name)) return true;
    start = end + 1;
  }
  return false;
}

fs::path ScriptDir() {
  return SourceDir() / "scripts" / "containerd";
}

// Where built images are kept between runs.
std::string ImageCache() {
  if (const char* v = std::getenv("VOZAVA_IMAGE_CACHE"); v != nullptr && *v != '\0') return v;
  const fs::path build = BuildDir();
  // A missing build directory fails this check just like an unwritable one, and both fall through
  // to the temp directory. An empty variable counts as unset here.
  if (access(build.c_str(), W_OK) == 0) return (build / "containerd-images").string();
  const char* tmp = std::getenv("TMPDIR");
  return (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vozava-images").string();
}

// Scripts get PATH with the admin directories and the image cache; TMPDIR stays inside `dir` so
// nothing of containerd lands in the scripts' own (short-lived) process directories.
ProcessOptions ScriptOptions(const fs::path& dir) {
  ProcessOptions o;
  o.args = {dir.string()};
  const char* path = std::getenv("PATH");
  // The admin directories go last, so a tool found in the caller's own PATH wins.
  o.env = {{"PATH", std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"},
           {"VOZAVA_IMAGE_CACHE", ImageCache()},
           {"TMPDIR", (dir / "tmp").string()}};
  return o;
}

Result<void> RunScript(const char* name, const fs::path& dir, std::chrono::milliseconds timeout,
                       std::vector<std::string> flags = {}) {
  ProcessOptions options = ScriptOptions(dir);
  // Flags go before the directory, so PowerOff passes "--crash <dir>" while a plain stop passes
  // just "<dir>".
  options.args.insert(options.args.begin(), flags.begin(), flags.end());
  auto r = RunProgram(ScriptDir() / name, options, timeout);
  // An error here means the run gave no status to look at; a script that ran and exited non-zero
  // is reported below with its stderr.
  if (!r) return Fail(Error::Wrap(fmt::format("scripts/containerd/{}", name), r.error()));
  if (!r->status.Is(0)) {
    return Fail(Errorf("scripts/containerd/{} {}: {}; stderr: {}", name, dir.string(),
                       r->status.ToString(), r->err));
  }
  return {};
}

}  // namespace

std::optional<std::string> Containerd::Unavailable() {
  if (geteuid() != 0) return "containerd tests need root";
  for (const char* tool : {"containerd", "ctr", "runc", "containerd-shim-runc-v2"}) {
    if (!InPath(tool)) {
      return fmt::format("containerd tests need {} (scripts/install-deps installs it)", tool);
    }
  }
  // Checked by absolute path, since CNI plugins are not looked up through PATH.
  if (!Executable("/usr/lib/cni/loopback")) {
    return "containerd tests need /usr/lib/cni/loopback (package containernetworking-plugins)";
  }
  return std::nullopt;
}

Result<std::unique_ptr<Containerd>> Containerd::Start() {
  if (auto why = Unavailable()) return Fail(Error(*why));

  // The directory outlives this function: the instance owns it and `stop` removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vozava-containerd.XXXXXX")
          .string();
  // mkdtemp replaces the X's in place, so tmpl must be a writable string and holds the real
  // directory name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::FromErrno(errno, "mkdtemp " + tmpl));
  }
  // From here on every early return destroys `c`, whose destructor runs the stop script on the
  // directory. The constructor is private, which rules out make_unique.
  std::unique_ptr<Containerd> c(new Containerd(tmpl));
  // The longest socket path must fit a unix socket address.
  if ((c->dir_ / "containerd-debug.sock").string().size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(Errorf("containerd dir {} is too long for unix socket paths; set a shorter TMPDIR",
                       c->dir_.string()));
  }
  std::error_code ec;
  fs::create_directory(c->dir_ / "tmp", ec);
  if (auto r = RunScript("start", c->dir_, kStartTimeout); !r) {
    // The log lies inside the instance directory, so it is read while `c` still exists; only its
    // last 4000 bytes go into the message.
    std::string log = c->Log();
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return Fail(Errorf("{}; containerd log: {}", r.error().text(), log));
  }
  return c;
}

Containerd::~Containerd() {
  if (auto r = Stop(); !r) {
    // A destructor cannot return the error, so it becomes a non-fatal test failure.
    ADD_FAILURE() << "stopping containerd: " << r.error().text();
  }
}

Result<void> Containerd::Stop() {
  if (stopped_) return {};
  // Set before the script runs, so a failed stop is reported once and not tried again by the
  // destructor.
  stopped_ = true;
  return RunScript("stop", dir_, kStopTimeout);
}

Result<void> Containerd::Reboot() {
  VZ_CHECK(PowerOff());
  return PowerOn();
}

Result<void> Containerd::PowerOff() {
  // Leaves stopped_ alone, so the destructor still does a full stop even if PowerOn is never
  // called.
  return RunScript("stop", dir_, kStopTimeout, {"--crash"});
}

Result<void> Containerd::PowerOn() {
  return RunScript("start", dir_, kStartTimeout);
}

std::string Containerd::Log() const {
  return ReadFile(dir_ / "containerd.log");
}

void ContainerdTest::SetUp() {
  if (auto why = Containerd::Unavailable()) GTEST_SKIP() << *why;
  auto c = Containerd::Start();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  containerd_ = std::move(*c);
}

void ContainerdTest::TearDown() {
  // gtest calls TearDown also after SetUp skipped or failed, and then there is no instance.
  if (containerd_) {
    auto r = containerd_->Stop();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    containerd_.reset();
  }
}

}  // namespace vozava::testing
