// Tests of the manifest folder source against real folders and real inotify: what the scan
// records and skips, how events change the cache, which events request deletions and how the
// event loop ends.
#include "outbound/manifest.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outbound/deletion_queue.h"
#include "persistence/file_copy.h"
#include "persistence/inotify.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/wait.h"

namespace vozava::outbound {

// The way in to the decoding of one file, which the source uses only inside.
struct ManifestSourcePeer {
  // Hands the call on to the source's own decoding step, so a test can examine the Error object
  // itself, such as its errno, where a scan would leave just a log line.
  static Result<ObjectMeta> ExtractFromFile(const ManifestSource& source, const std::string& path) {
    return source.extractFromFile(path);
  }
};

namespace {

namespace fs = std::filesystem;
using persistence::Event;
using vozava::testing::LogCapture;
using vozava::testing::WaitUntil;

// The capital letter matters: the expected pod names end in "-worker-1", so these tests also show
// that the source lower-cases the node name before appending it to the manifest's name.
constexpr char kNode[] = "Worker-1";

// With an empty `ns` the namespace line is left out altogether, which makes the source fall back
// to "default". Manifest("web") therefore decodes to default/web-worker-1. The name goes in
// unquoted, so it has to be a plain YAML scalar.
std::string Manifest(std::string_view name, std::string_view ns = "") {
  std::string out = fmt::format("apiVersion: v1\nkind: Pod\nmetadata:\n  name: {}\n", name);
  if (!ns.empty()) out += fmt::format("  namespace: {}\n", ns);
  out += "spec:\n  containers:\n  - name: main\n    image: nginx\n";
  return out;
}

// Nothing is appended to the name here: callers pass the full pod name with the node suffix, such
// as "web-worker-1".
ObjectMeta Ref(std::string name, std::string ns) {
  return {.Name = std::move(name), .Namespace = std::move(ns), .UID = {}};
}

// "namespace/name" of every reference, sorted.
std::vector<std::string> Texts(const std::vector<ObjectMeta>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.Namespace + "/" + r.Name);
  // Sorting makes comparisons independent of the order in the cache or of arrival. Duplicates are
  // kept, so a pod declared by two files shows up twice.
  std::sort(out.begin(), out.end());
  return out;
}

// A failed listing yields the text "<failed>" and not an empty vector, so that it can't pass for
// an expected empty list.
std::vector<std::string> Active(ManifestSource& source) {
  auto refs = source.ListActive(CallContext::Background());
  EXPECT_TRUE(refs) << refs.error().text();
  return refs ? Texts(*refs) : std::vector<std::string>{"<failed>"};
}

// Truncates and writes in place, so a loop watching the folder may see the file before its content
// is complete; use Place where that matters. The stream is closed before the check so that a
// failing flush counts too. The ASSERT leaves this helper alone, and the calling test goes on.
void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ASSERT_TRUE(out.good()) << p;
}

// A source's event loop at work: Run in its own thread with a deletion queue, and (unless told
// otherwise) a consumer that records every reference it takes. Stop closes the queue, which
// ends both threads; the destructor stops too.
class RunningLoop {
 public:
  // `source` is captured by reference and has to outlive this object. Without a consumer, the loop
  // blocks on the first reference it puts until Consume or Stop is called.
  RunningLoop(ManifestSource& source, bool consume) {
    if (consume) Consume();
    runner_ = std::jthread([this, &source] {
      // Run lasts as long as the loop, so its result goes to a local first and the lock is taken
      // afterwards. Holding mu_ during Run would block Ended and Taken for that whole time.
      Result<void> r = source.Run(queue_);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
    });
  }
  // Closing the queue is what makes both threads return. The joins in the jthread destructors
  // alone would wait forever on a loop that is still running.
  ~RunningLoop() { Stop(); }

  // Starts the consumer of a loop started without one.
  void Consume() {
    // Meant for one call per object: assigning over a running jthread joins the old one first, and
    // that one ends only when the queue closes.
    consumer_ = std::jthread([this] {
      // Take returns nothing once the queue is closed, which ends this thread. The lock is taken
      // after Take has returned, so Taken stays usable while the consumer waits.
      while (auto ref = queue_.Take()) {
        std::lock_guard lock(mu_);
        taken_.push_back(*ref);
      }
    });
  }

  // The loop's result, after closing the queue and joining both threads.
  Result<void> Stop() {
    // The order matters: close, then join, then read. Once runner_ is joined, result_ has been set
    // and no other thread writes it, so it is read without the lock. The joinable checks allow a
    // second call, as when the destructor follows an explicit Stop.
    queue_.Close();
    if (runner_.joinable()) runner_.join();
    if (consumer_.joinable()) consumer_.join();
    return *result_;
  }
  // The loop's result once it ended by itself (within the wait limit).
  std::optional<Result<void>> WaitEnded() {
    // The outcome of the wait is not checked here: if the limit passes first, result_ is still
    // empty and the caller gets nullopt, which it has to test for.
    WaitUntil([this] { return Ended(); });
    std::lock_guard lock(mu_);
    return result_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // Returns a copy made under the lock, so the caller can compare it while the consumer goes on
  // appending.
  std::vector<ObjectMeta> Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  DeletionQueue queue_;
  mutable std::mutex mu_;  // guards taken_ and result_
  std::vector<ObjectMeta> taken_;
  // Empty for as long as Run has not returned; Ended relies on that.
  std::optional<Result<void>> result_;
  // Last, so that they are joined before the members above go.
  std::jthread consumer_;
  std::jthread runner_;
};

// Gives each test a temporary directory with the watched folder "manifests" inside it. Staging
// files, link targets and moved folders are kept beside that folder, so preparing them causes no
// events in it. The captured log is how tests follow the loop's progress, since most steps leave
// no other trace.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::Install();
    // Paths in log fields and error texts are compared as whole strings with what In returns, so
    // the folder's path is brought into its clean form before anything is built from it.
    dir_ = persistence::CleanPath((tmp_ / "manifests").string());
    fs::create_directory(dir_);
  }
  void TearDown() override { LogCapture::Uninstall(); }

  std::string In(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  // Creating the source also scans the folder, so files have to be written before this call to be
  // part of the first cache. A failure is reported here and gives nullptr, which callers assert
  // against.
  std::shared_ptr<ManifestSource> Source() {
    auto s = NewManifestSource(dir_, kNode);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return nullptr;
    }
    return *s;
  }

  // Starts the event loop and waits until it watches the folder.
  std::unique_ptr<RunningLoop> Start(ManifestSource& source, bool consume = true) {
    // A test may start several loops with one log, so the wait is for one line more than before
    // and not for the first such line.
    const size_t before = log_->With("inotify successfully created").size();
    auto loop = std::make_unique<RunningLoop>(source, consume);
    EXPECT_TRUE(WaitUntil([&] {
      // A loop that fails at once would not log the line. Checking Ended as well cuts the wait
      // short, and the expectation below then reports the failure.
      return log_->With("inotify successfully created").size() > before || loop->Ended();
    }));
    EXPECT_FALSE(loop->Ended());
    return loop;
  }

  // Puts a finished file into the folder under `name` in one step (a create event only).
  void Place(std::string_view name, std::string_view content) {
    // The content is written outside the watched folder and then renamed into it, so the loop
    // can't read a partial file. The counter gives each staging file a fresh name.
    const fs::path staging = tmp_ / fmt::format("staging-{}", ++staged_);
    WriteFile(staging, content);
    fs::rename(staging, In(name));
  }

  // Returns once the loop has handled every event caused before the call: events are handled
  // in order, so the arrival of a fresh, ignored event marks the point.
  void Sync() {
    // The leading dot makes the loop ignore the file after tracing its arrival, so the cache stays
    // as it is. The counter keeps an earlier mark's log line from matching. The loop needs a
    // consumer if it has references to hand over: blocked on the queue, it would not get to this
    // event.
    const std::string path = In(fmt::format(".sync-{}", ++synced_));
    // Built with the same Event type, so that the text equals the "event" field the loop logs.
    const std::string want = Event{path, Event::kCreate}.String();
    WriteFile(path, "");
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& l : log_->With("received event")) {
        if (l.fields.at("event") == want) return true;
      }
      return false;
    })) << "the loop did not reach "
        << path;
  }

  // Log lines with `msg` whose "path" field is `path`.
  std::vector<LogCapture::Line> Lines(const std::string& msg, const std::string& path) const {
    std::vector<LogCapture::Line> out;
    for (auto& l : log_->With(msg)) {
      // Lines without a "path" field are passed over. That includes the "received event" traces,
      // whose path is inside the "event" text.
      if (auto it = l.fields.find("path"); it != l.fields.end() && it->second == path) {
        out.push_back(l);
      }
    }
    return out;
  }
  bool WaitLine(const std::string& msg, const std::string& path, size_t count = 1) const {
    return WaitUntil([&] { return Lines(msg, path).size() >= count; });
  }

  vozava::testing::TempDir tmp_{"vozava-manifest"};
  std::string dir_;
  std::shared_ptr<LogCapture> log_;
  int staged_ = 0;
  int synced_ = 0;
};

// The text varies in length: letters for the type and the special bits come before the nine
// permission characters, and a plain file without any gets a single "-". Setuid and setgid on 0755
// give "ug" followed by "rwxr-xr-x"; the x positions themselves do not change. A character device
// gets two letters, "Dc".
TEST(ManifestFileModeTest, GoTextForms) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG, "----------"},
  };
  // Prints the mode of a failing case in octal, the way the table writes it.
  for (const auto& c : cases) EXPECT_EQ(FileModeText(c.mode), c.want) << std::oct << c.mode;
}

TEST_F(ManifestTest, DecodesNameAndNamespaceOfTheFirstObject) {
  // Shows which decoder a file went to. After 4095 newlines the brace is byte 4096, still inside
  // the inspected start, so the file is taken as JSON and refused. After 4096 newlines it is byte
  // 4097, and the file is read as YAML and accepted.
  const std::string unquoted = R"({"metadata": {"name": web}})";  // YAML, but not JSON
  struct Case {
    const char* what;
    const char* file;
    std::string content;
    const char* want;   // "namespace/name", or nullptr when the file must be refused
    const char* error;  // part of the refusal's text
  } cases[] = {
      {"yaml without namespace", "web.yaml", Manifest("web"), "default/web-worker-1", ""},
      {"yaml with namespace", "etcd.yaml", Manifest("etcd", "kube-system"),
       "kube-system/etcd-worker-1", ""},
      {"empty namespace", "web.yaml", "metadata:\n  name: web\n  namespace: \"\"\n",
       "default/web-worker-1", ""},
      {"json", "pod.json",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"api","namespace":"infra"}})",
       "infra/api-worker-1", ""},
      {"json after blank lines", "api.yaml",
       "\n\n \t" + std::string(R"({"metadata":{"name":"api"}})"), "default/api-worker-1", ""},
      {"first yaml document only", "multi.yaml",
       "---\nmetadata:\n  name: first\n---\nmetadata:\n  name: second\n", "default/first-worker-1",
       ""},
      {"first json object only", "multi.json",
       R"({"metadata":{"name":"first"}} {"metadata":{"name":"second"}} not json at all)",
       "default/first-worker-1", ""},
      {"json start inside the first 4096 bytes", "late.yaml", std::string(4095, '\n') + unquoted,
       nullptr, "as JSON"},
      {"json start beyond the first 4096 bytes is yaml", "late.yaml",
       std::string(4096, '\n') + unquoted, "default/web-worker-1", ""},
      {"any file name", "notes.txt", Manifest("notes"), "default/notes-worker-1", ""},
      {"empty file", "empty.yaml", "", nullptr, "empty"},
      {"blanks only", "blank.yaml", " \n\t\n", nullptr, "empty"},
      {"comments only", "comment.yaml", "# nothing here\n", nullptr, "not a mapping"},
      {"broken yaml", "broken.yaml", "metadata:\n  name: [web\n", nullptr, "as YAML"},
      {"broken json", "broken.json", R"({"metadata": {"name": )", nullptr, "as JSON"},
      {"yaml list", "list.yaml", "- a\n- b\n", nullptr, "not a mapping"},
      {"name is a mapping", "odd.yaml", "metadata:\n  name:\n    a: b\n", nullptr, "metadata.name"},
      {"json name is a number", "odd.json", R"({"metadata":{"name":5}})", nullptr, "metadata.name"},
      {"metadata is a list", "odd.yaml", "metadata:\n- name: web\n", nullptr, "metadata"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->Clear();
    // Several cases use the same file name, so each gets a folder of its own, and the scan meets
    // nothing but that case's file.
    const fs::path folder = tmp_ / fmt::format("case-{}", ++n);
    fs::create_directory(folder);
    WriteFile(folder / c.file, c.content);
    auto source = NewManifestSource(folder.string(), kNode);
    ASSERT_TRUE(source) << source.error().text();

    // The scan ran while the source was created, so any refusal is already in the log, which was
    // cleared for this case just before.
    const auto refused =
        log_->With("can't process file, unexpected error while loading, ignoring this path");
    if (c.want != nullptr) {
      EXPECT_EQ(Active(**source), std::vector<std::string>{c.want});
      EXPECT_TRUE(refused.empty());
      continue;
    }
    EXPECT_TRUE(Active(**source).empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::Warning);
    EXPECT_EQ(refused[0].fields.at("path"), (folder / c.file).string());
    // Just a part of the text is compared, enough to tell the kinds of refusal apart; the full
    // text is printed on failure.
    EXPECT_NE(refused[0].fields.at("error").find(c.error), std::string::npos)
        << refused[0].fields.at("error");
  }
}

TEST_F(ManifestTest, ScanRecordsManifestsAndSkipsEverythingElse) {
  WriteFile(In("web.yaml"), Manifest("web"));
  WriteFile(In("pod.json"), R"({"metadata":{"name":"api","namespace":"infra"}})");
  WriteFile(In(".hidden.yaml"), Manifest("hidden"));
  WriteFile(In("broken.yaml"), "metadata: [");
  // Several files may declare one pod: one entry each.
  WriteFile(In("web-copy.yml"), Manifest("web"));
  fs::create_directory(In("sub"));
  WriteFile(fs::path(In("sub")) / "inner.yaml", Manifest("inner"));
  // Links are followed.
  WriteFile(tmp_ / "elsewhere.yaml", Manifest("linked"));
  // The scan judges a link by its target: the linked manifest is recorded, while /dev/null, a
  // missing target and a folder are each skipped with the warning that fits the target.
  fs::create_symlink(tmp_ / "elsewhere.yaml", In("linked.yaml"));
  fs::create_symlink("/dev/null", In("null.yaml"));
  fs::create_symlink(tmp_ / "missing.yaml", In("dangling.yaml"));
  fs::create_directory_symlink(In("sub"), In("subdir-link"));
  ASSERT_EQ(::mkfifo(In("pipe.yaml").c_str(), 0600), 0) << std::strerror(errno);
  // The umask can take bits away from the mode given at creation, so chmod sets the exact one that
  // the expected text "prw-r--r--" needs. The socket below gets the same treatment.
  ASSERT_EQ(::chmod(In("pipe.yaml").c_str(), 0644), 0);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = In("sock.yaml");
    // Strictly less, because strcpy also copies the terminating zero byte into sun_path.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    // Binding creates the socket's entry in the folder, and it stays there after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    ::close(fd);
    ASSERT_EQ(::chmod(sock.c_str(), 0755), 0);
  }

  auto source = Source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Type(), "ManifestSource");
  EXPECT_EQ(Active(*source),
            (std::vector<std::string>{"default/linked-worker-1", "default/web-worker-1",
                                      "default/web-worker-1", "infra/api-worker-1"}));
  // broken.yaml is not listed as invalid either: a refused file shows in the log alone.
  auto invalid = source->ListInvalid(CallContext::Background());
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->empty());

  // One warning per skipped entry, in the order of the paths; hidden entries get none.
  struct Want {
    std::string path;
    std::string msg;
    std::string field;  // a further field and its value
    std::string value;
  } want[] = {
      {In("broken.yaml"), "can't process file, unexpected error while loading, ignoring this path",
       "", ""},
      {In("dangling.yaml"), "can't get metadata, ignoring this path", "error",
       "stat " + In("dangling.yaml") + ": no such file or directory"},
      {In("null.yaml"), "not a directory or file, ignoring this path", "mode", "Dcrw-rw-rw-"},
      {In("pipe.yaml"), "not a directory or file, ignoring this path", "mode", "prw-r--r--"},
      {In("sock.yaml"), "not a directory or file, ignoring this path", "mode", "Srwxr-xr-x"},
      {In("sub"), "not recursing into dirs, ignoring this path", "", ""},
      {In("subdir-link"), "not recursing into dirs, ignoring this path", "", ""},
  };
  std::vector<LogCapture::Line> got;
  for (const auto& l : log_->Lines()) {
    if (l.fields.contains("path")) got.push_back(l);
  }
  // The count covers each line that has a path, so an unexpected warning for .hidden.yaml or for a
  // recorded manifest would fail here.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].fields["path"], want[i].path);
    EXPECT_EQ(got[i].msg, want[i].msg) << want[i].path;
    EXPECT_EQ(got[i].level, log::Level::Warning) << want[i].path;
    if (!want[i].field.empty()) {
      EXPECT_EQ(got[i].fields[want[i].field], want[i].value) << want[i].path;
    }
  }
}

TEST_F(ManifestTest, CreationFailures) {
  WriteFile(tmp_ / "single.yaml", Manifest("web"));
  struct Case {
    const char* what;
    std::string path;
    std::string want;
    bool not_exist;
  } cases[] = {
      {"missing folder", (tmp_ / "missing").string(),
       "stat " + (tmp_ / "missing").string() + ": no such file or directory", true},
      {"a single manifest file", (tmp_ / "single.yaml").string(),
       "manifests path is not a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = NewManifestSource(c.path, kNode);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().text(), c.want);
    // The missing folder keeps its "not exist" nature in the error, so a caller can tell it from a
    // path of the wrong kind.
    EXPECT_EQ(IsNotExist(source.error()), c.not_exist);
  }
}

// A file that goes away between the listing and its reading is skipped silently by the scan,
// which tells that case by the errno the opening failure keeps.
TEST_F(ManifestTest, OpeningFailureKeepsItsErrno) {
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto gone = ManifestSourcePeer::ExtractFromFile(*source, In("gone.yaml"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().text();
  EXPECT_EQ(gone.error().sys_errno(), ENOENT);

  WriteFile(In("bad.yaml"), "metadata: [");
  // This file can be opened but not decoded, so its error must not look like a vanished file;
  // otherwise the scan would skip it without a warning.
  auto bad = ManifestSourcePeer::ExtractFromFile(*source, In("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsNotExist(bad.error()));
}

TEST_F(ManifestTest, RemovalRequestsOneDeletion) {
  WriteFile(In("web.yaml"), Manifest("web"));
  WriteFile(In("broken.yaml"), "metadata: [");
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto loop = Start(*source);

  fs::remove(In("web.yaml"));
  ASSERT_TRUE(WaitUntil([&] { return !loop->Taken().empty(); }));
  // The file is gone by now, so name and namespace come from the cache entry made when it was last
  // read.
  EXPECT_EQ(loop->Taken(), std::vector<ObjectMeta>{Ref("web-worker-1", "default")});
  EXPECT_TRUE(Active(*source).empty());
  // No wait is needed: the loop logs the removal before it hands the reference over.
  auto removed = Lines("pod removed from cache", In("web.yaml"));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].level, log::Level::Debug);
  EXPECT_EQ(removed[0].fields["op"], "REMOVE");
  EXPECT_EQ(removed[0].fields["name"], "web-worker-1");
  EXPECT_EQ(removed[0].fields["namespace"], "default");

  // A file that never decoded, and the same name again while it does not decode.
  fs::remove(In("broken.yaml"));
  WriteFile(In("web.yaml"), "metadata: [");
  // Waits until the broken file has been handled, so that the removal below is a separate step on
  // a name that has no cache entry.
  ASSERT_TRUE(WaitLine("unable to load file, ignoring this event", In("web.yaml")));
  fs::remove(In("web.yaml"));
  Sync();
  for (const char* name : {"broken.yaml", "web.yaml"}) {
    auto absent = Lines("not existing in cache, ignoring this event", In(name));
    ASSERT_EQ(absent.size(), 1u) << name;
    EXPECT_EQ(absent[0].level, log::Level::Warning);
    EXPECT_EQ(absent[0].fields["op"], "REMOVE");
  }
  // Neither removal had an entry to delete, so the count is still that of the first one.
  EXPECT_EQ(loop->Taken().size(), 1u);
  EXPECT_EQ(loop->Stop().error().text(), "deletion queue closed");
}

TEST_F(ManifestTest, EventsCountOnlyForYamlNamesOutsideDotFiles) {
  WriteFile(In("pod.json"), R"({"metadata":{"name":"api"}})");
  auto source = Source();
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(Active(*source), std::vector<std::string>{"default/api-worker-1"});
  auto loop = Start(*source);

  struct Case {
    const char* name;
    // Concerns events alone. The scan at creation takes pod.json and other names too, while events
    // count just for names ending in .yaml or .yml, in lower case and without a leading dot.
    bool watched;
  } cases[] = {
      {"web.yaml", true},  {"db.yml", true},        {".web.yaml", false}, {"web.txt", false},
      {"web.YAML", false}, {"web.yaml.bak", false}, {"pod.json", false},  {".hidden.yml", false},
  };
  // Created, stored only when watched.
  for (const auto& c : cases) {
    Place(c.name, Manifest(fmt::format("new-{}", c.name)));
    if (c.watched) {
      auto stored = [&] { return Lines("pod stored in cache", In(c.name)); };
      ASSERT_TRUE(WaitUntil([&] { return !stored().empty(); })) << c.name;
      EXPECT_EQ(stored()[0].fields["op"], "CREATE");
      EXPECT_EQ(stored()[0].fields["name"], fmt::format("new-{}-worker-1", c.name));
    }
  }
  Sync();
  EXPECT_EQ(Active(*source),
            (std::vector<std::string>{"default/api-worker-1", "default/new-db.yml-worker-1",
                                      "default/new-web.yaml-worker-1"}));

  // Changed, made unreadable and removed: deletions only for the watched ones.
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(In(c.name).c_str(), 0600), 0);
    // The broken content doesn't replace the cached entry, so the removal that follows still
    // requests deletion of the pod from the earlier, good content.
    WriteFile(In(c.name), "metadata: [");
    fs::remove(In(c.name));
  }
  Sync();
  EXPECT_EQ(Texts(loop->Taken()), (std::vector<std::string>{"default/new-db.yml-worker-1",
                                                            "default/new-web.yaml-worker-1"}));
  // pod.json stays active as it was read at start.
  EXPECT_EQ(Active(*source), std::vector<std::string>{"default/api-worker-1"});
  for (const auto& c : cases) {
    if (c.watched) {
      EXPECT_FALSE(Lines("unable to load file, ignoring this event", In(c.name)).empty());
      continue;
    }
    // Nothing but the trace of its arrival.
    for (const auto& l : log_->Lines()) {
      auto it = l.fields.find("path");
      EXPECT_FALSE(it != l.fields.end() && it->second == In(c.name)) << c.name << ": " << l.msg;
    }
  }
}

TEST_F(ManifestTest, RenameAwayCountsAsRemoval) {
  WriteFile(In("web.yaml"), Manifest("web"));
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto loop = Start(*source);

  fs::rename(In("web.yaml"), In("web.yaml.bak"));
  // The deletion has to arrive before web.yaml is put back. A removal handled while the new file
  // is already there would request nothing, as RemovalIsJudgedWhenHandled shows.
  ASSERT_TRUE(WaitUntil([&] { return !loop->Taken().empty(); }));
  Place("web.yaml", Manifest("web"));
  ASSERT_TRUE(WaitLine("pod stored in cache", In("web.yaml")));
  EXPECT_EQ(loop->Taken(), std::vector<ObjectMeta>{Ref("web-worker-1", "default")});
  auto removed = Lines("pod removed from cache", In("web.yaml"));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].fields["op"], "RENAME");
  EXPECT_EQ(Active(*source), std::vector<std::string>{"default/web-worker-1"});
}

// A pod is deleted only when the last file declaring it goes: copies, links and renames.
TEST_F(ManifestTest, RemovalDeletesOnlyWhenNoFileDeclaresThePod) {
  // Each case is one change to the folder with the references and cache entries it should leave.
  // When a link's target is removed, alias.yaml still exists but leads nowhere, so it no longer
  // declares the pod and the deletion goes ahead.
  struct Case {
    const char* what;
    std::function<void()> setup;  // web.yaml (pod web) exists already
    std::function<void()> act;
    std::vector<std::string> deleted;
    std::vector<std::string> active;
  } cases[] = {
      {"copy removed",
       [&] { WriteFile(In("web-copy.yaml"), Manifest("web")); },
       [&] { fs::remove(In("web-copy.yaml")); },
       {},
       {"default/web-worker-1"}},
      {"original removed, copy stays",
       [&] { WriteFile(In("web-copy.yaml"), Manifest("web")); },
       [&] { fs::remove(In("web.yaml")); },
       {},
       {"default/web-worker-1"}},
      {"copy and original removed",
       [&] { WriteFile(In("web-copy.yaml"), Manifest("web")); },
       [&] {
         // Two removals for one pod, yet one reference is expected in total.
         fs::remove(In("web-copy.yaml"));
         fs::remove(In("web.yaml"));
       },
       {"default/web-worker-1"},
       {}},
      {"link removed",
       [&] { fs::create_symlink("web.yaml", In("alias.yaml")); },
       [&] { fs::remove(In("alias.yaml")); },
       {},
       {"default/web-worker-1"}},
      {"link target removed",
       [&] { fs::create_symlink("web.yaml", In("alias.yaml")); },
       [&] { fs::remove(In("web.yaml")); },
       {"default/web-worker-1"},
       {}},
      {"renamed within the folder",
       [] {},
       [&] { fs::rename(In("web.yaml"), In("site.yaml")); },
       {},
       {"default/web-worker-1"}},
      {"renamed to a name that is no manifest",
       [] {},
       [&] { fs::rename(In("web.yaml"), In("web.yaml.bak")); },
       {"default/web-worker-1"},
       {}},
      {"copy rewritten to another pod, then original removed",
       [&] { WriteFile(In("web-copy.yaml"), Manifest("web")); },
       [&] {
         // Now no file but web.yaml declares pod web, so its removal deletes web, while db stays
         // active through the rewritten copy.
         WriteFile(In("web-copy.yaml"), Manifest("db"));
         fs::remove(In("web.yaml"));
       },
       {"default/web-worker-1"},
       {"default/db-worker-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteFile(In("web.yaml"), Manifest("web"));
    c.setup();
    auto source = Source();
    ASSERT_NE(source, nullptr);
    auto loop = Start(*source);

    c.act();
    if (!c.deleted.empty()) {
      // Waits for the expected number first; the Sync that follows then gives surplus references
      // time to show up. Cases that expect none rely on Sync alone.
      ASSERT_TRUE(WaitUntil([&] { return loop->Taken().size() >= c.deleted.size(); }));
    }
    Sync();
    EXPECT_EQ(Texts(loop->Taken()), c.deleted);
    EXPECT_EQ(Active(*source), c.active);
    if (c.deleted.empty()) {
      // Shows that the removal was handled and held back, and not just missed.
      EXPECT_FALSE(log_->With("pod still declared by another manifest, not deleting").empty());
    }
    loop->Stop();
    // Keeps this case's "still declared" line from satisfying the check of a later case.
    log_->Clear();
  }
}

// Events are judged by the folder as it is when they are handled: a removal whose name got a
// new manifest meanwhile deletes nothing.
TEST_F(ManifestTest, RemovalIsJudgedWhenHandled) {
  WriteFile(In("a.yaml"), Manifest("a"));
  WriteFile(In("web.yaml"), Manifest("web"));
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto loop = Start(*source, /*consume=*/false);

  // The loop waits to hand over pod a while web.yaml is replaced.
  fs::remove(In("a.yaml"));
  // From here on the loop is stuck handing over pod a, so the events for web.yaml below pile up
  // unhandled until Consume is called.
  ASSERT_TRUE(WaitLine("pod removed from cache", In("a.yaml")));
  fs::rename(In("web.yaml"), In("web.yaml.bak"));
  Place("web.yaml", Manifest("web"));
  loop->Consume();
  // Has to come after Consume, since the blocked loop could not reach the mark. By the time the
  // rename is handled, web.yaml exists again and declares the same pod.
  Sync();
  EXPECT_EQ(Texts(loop->Taken()), std::vector<std::string>{"default/a-worker-1"});
  EXPECT_EQ(Active(*source), std::vector<std::string>{"default/web-worker-1"});
}

// Changes between the scan at creation (what the start-up's clean-up saw) and the start of
// the event loop are acted on when the loop starts.
TEST_F(ManifestTest, ChangesBeforeTheLoopStartsAreNotLost) {
  WriteFile(In("web.yaml"), Manifest("web"));
  WriteFile(In("db.yaml"), Manifest("db"));
  WriteFile(In("db-copy.yml"), Manifest("db"));
  WriteFile(In("gone.yaml"), Manifest("gone"));
  auto source = Source();
  ASSERT_NE(source, nullptr);

  // No loop is watching yet, so these changes have to be found by comparing the folder with the
  // cache. gone.yaml was the sole file for its pod, whereas db is still declared by db-copy.yml
  // and must not be deleted.
  fs::remove(In("gone.yaml"));
  fs::remove(In("db.yaml"));
  WriteFile(In("new.yaml"), Manifest("new"));
  auto loop = Start(*source);
  ASSERT_TRUE(WaitUntil([&] { return !loop->Taken().empty(); }));
  Sync();
  EXPECT_EQ(Texts(loop->Taken()), std::vector<std::string>{"default/gone-worker-1"});
  EXPECT_EQ(Active(*source),
            (std::vector<std::string>{"default/db-worker-1", "default/new-worker-1",
                                      "default/web-worker-1"}));
  EXPECT_EQ(Lines("manifest removed while not watched", In("gone.yaml")).size(), 1u);
}

TEST_F(ManifestTest, MovedInFileCountsAsCreate) {
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto loop = Start(*source);

  WriteFile(tmp_ / "db.yaml", Manifest("db", "data"));
  fs::rename(tmp_ / "db.yaml", In("db.yaml"));
  ASSERT_TRUE(WaitLine("pod stored in cache", In("db.yaml")));
  auto stored = Lines("pod stored in cache", In("db.yaml"));
  EXPECT_EQ(stored[0].fields["op"], "CREATE");
  EXPECT_EQ(stored[0].fields["namespace"], "data");
  EXPECT_EQ(Active(*source), std::vector<std::string>{"data/db-worker-1"});
  Sync();
  EXPECT_TRUE(loop->Taken().empty());
}

TEST_F(ManifestTest, HalfWrittenFileKeepsThePreviousEntry) {
  WriteFile(In("web.yaml"), Manifest("web"));
  auto source = Source();
  ASSERT_NE(source, nullptr);
  auto loop = Start(*source);

  WriteFile(In("web.yaml"), "apiVersion: v1\nmetadata:\n  name: [we");
  ASSERT_TRUE(WaitLine("unable to load file, ignoring this event", In("web.yaml")));
  auto warned = Lines("unable to load file, ignoring this event", In("web.yaml"));
  EXPECT_EQ(warned[0].level, log::Level::Warning);
  // The file existed already, so rewriting it is reported as a write and not as a create.
  EXPECT_EQ(warned[0].fields["op"], "WRITE");
  EXPECT_FALSE(warned[0].fields["error"].empty());
  Sync();
  EXPECT_EQ(Active(*source), std::vector<std::string>{"default/web-worker-1"});

  // The finished write replaces the entry, without a deletion for the earlier name.
  WriteFile(In("web.yaml"), Manifest("web-v2"));
  // Polls the cache itself, because the rewrite truncates the file first and the loop may meet it
  // before the new content is there.
  ASSERT_TRUE(WaitUntil(
      [&] { return Active(*source) == std::vector<std::string>{"default/web-v2-worker-1"}; }));
  Sync();
  // web-worker-1 is no longer declared by any file, yet replacing an entry does not request a
  // deletion; that takes a removal.
  EXPECT_TRUE(loop->Taken().empty());
}

TEST_F(ManifestTest, FolderGoneEndsTheLoopUntilItComesBack) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> take_away;
    // Removing the folder unlinks web.yaml, which gives an event and a deletion, but the event of
    // pod.json doesn't count because of its name. Moving the folder away unlinks no file, so both
    // pods stay cached and are left for the next run.
    std::vector<std::string> deleted;
    std::vector<std::string> deleted_on_return;  // by the new run, which compares the folder
  } cases[] = {
      {"removed",
       [](const std::string& dir) { fs::remove_all(dir); },
       {"default/web-worker-1"},
       {"default/api-worker-1"}},
      {"moved away",
       [this](const std::string& dir) { fs::rename(dir, tmp_ / "moved"); },
       {},
       {"default/api-worker-1", "default/web-worker-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_ / "moved");
    // In the first round the folder exists from SetUp and this changes nothing; later rounds need
    // it, as each round ends by removing it.
    fs::create_directory(dir_);
    WriteFile(In("web.yaml"), Manifest("web"));
    WriteFile(In("pod.json"), R"({"metadata":{"name":"api"}})");
    auto source = Source();
    ASSERT_NE(source, nullptr);
    auto loop = Start(*source);

    c.take_away(dir_);
    auto ended = loop->WaitEnded();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().text(), "manifest folder got removed");
    EXPECT_EQ(Texts(loop->Taken()), c.deleted);

    // Each new run fails while the folder is missing.
    {
      DeletionQueue queue;
      // Runs in the test's own thread: with the folder missing, Run returns an error at once. The
      // cache survives that, as the deletions requested after the folder's return show.
      auto again = source->Run(queue);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().text().starts_with("unable to create inotify for path: "))
          << again.error().text();
      EXPECT_TRUE(IsNotExist(again.error()));
    }

    // Back again: watched, and the cache follows what the folder holds now.
    fs::create_directory(dir_);
    WriteFile(In("new.yaml"), Manifest("new"));
    // The new loop is started before the old object is destroyed. That is fine here because the
    // old loop has already ended by itself, so two runs of the source do not overlap.
    loop = Start(*source);
    ASSERT_TRUE(WaitUntil([&] { return loop->Taken().size() == c.deleted_on_return.size(); }));
    EXPECT_EQ(Texts(loop->Taken()), c.deleted_on_return);
    EXPECT_EQ(Active(*source), std::vector<std::string>{"default/new-worker-1"});
    // A file added after the restart shows that the new run really watches the folder and did not
    // just compare it once.
    Place("other.yaml", Manifest("other"));
    ASSERT_TRUE(WaitLine("pod stored in cache", In("other.yaml")));
    EXPECT_EQ(loop->Stop().error().text(), "deletion queue closed");
    fs::remove_all(dir_);
  }
}

TEST_F(ManifestTest, ClosingTheQueueEndsTheLoop) {
  WriteFile(In("web.yaml"), Manifest("web"));
  auto source = Source();
  ASSERT_NE(source, nullptr);

  // Idle.
  auto loop = Start(*source);
  EXPECT_EQ(loop->Stop().error().text(), "deletion queue closed");

  // Waiting for a consumer that never comes to take the reference.
  loop = Start(*source, /*consume=*/false);
  fs::remove(In("web.yaml"));
  ASSERT_TRUE(WaitLine("pod removed from cache", In("web.yaml")));
  // The removal is logged but nobody takes the reference, so the loop has to be waiting inside the
  // queue at this point; Stop then has to release it from there.
  EXPECT_FALSE(loop->Ended());
  EXPECT_EQ(loop->Stop().error().text(), "deletion queue closed");

  // Closed before the run starts.
  DeletionQueue closed;
  // Run must notice a queue that is closed from the start and return; otherwise this call, made in
  // the test's own thread, would hang the test.
  closed.Close();
  auto r = source->Run(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deletion queue closed");
}

}  // namespace
}  // namespace vozava::outbound
