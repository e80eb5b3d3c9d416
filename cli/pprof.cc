// The profiling server: cpp-httplib serving the profiling endpoints, gperftools' CPU profiler
// for /debug/pprof/profile, the process's command line and dladdr() symbol look-up.
#include "cli/pprof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <httplib.h>

#include "base/read_file.h"
#include "cli/http_limits.h"

namespace vozava::cli {
namespace {

// The links are relative and resolve against /debug/pprof/, so the page depends on being served
// with the trailing slash.
constexpr std::string_view kIndex = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Available:
<ul>
<li><a href="profile?seconds=30">profile</a>: CPU profile of the process in pprof format. The
query parameter seconds sets its duration (default 30).</li>
<li><a href="cmdline">cmdline</a>: the command line of the process, arguments separated by NUL
bytes.</li>
<li><a href="symbol">symbol</a>: symbol names of program addresses; GET or POST the addresses
joined by "+".</li>
</ul>
</body>
</html>
)";

// Profiles a Go runtime offers that have no counterpart in this program.
const std::set<std::string, std::less<>>& UnavailableProfiles() {
  // The catch-all route looks names up here to answer 501 for these and 404 for any other name.
  static const std::set<std::string, std::less<>> kNames = {
      "allocs", "block", "goroutine", "heap", "mutex", "threadcreate", "trace"};
  return kNames;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or ":port" (every interface).
Result<HostPort> SplitAddress(std::string_view address) {
  // The last colon separates the port, so the colons inside "[::1]:8080" stay in the host part.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error(fmt::format("listen tcp {}: missing port in address", address)));
  }
  HostPort hp;
  hp.host = std::string(address.substr(0, colon));
  // The brackets only delimit an IPv6 address and are removed: "[::1]" becomes "::1". Start()
  // later recognises such a host by its colons.
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  if (hp.host.empty()) hp.host = "0.0.0.0";
  const std::string_view port = address.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  // The whole port text must be a decimal number from 0 to 65535. "80x" fails because parsing
  // stops before the end, "http" and an empty port fail as well, and 65536 is out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 ||
      hp.port > 65535) {
    return Fail(Error(fmt::format("listen tcp {}: unknown port", address)));
  }
  return hp;
}

// "address already in use", as network errors read in the logs of this field.
std::string LowerFirst(std::string text) {
  // Only an ASCII capital is changed: "Address already in use" becomes "address already in use",
  // and text starting with anything else is returned as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The arguments of the process separated by NUL bytes (no trailing one).
std::string CommandLine() {
  // The kernel ends each argument with a NUL, so only the last one is removed and those between
  // arguments remain. If the file can't be read, the result is empty.
  std::string text = ReadWholeFile("/proc/self/cmdline").value_or("");
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// "num_symbols: 1" (look-up is available), then "0x<addr> <name>" for each address of
// `addresses` ("0x1234+0x5678") that names a symbol.
std::string SymbolLines(std::string_view addresses) {
  // This line is written even when no address follows or none resolves.
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    const size_t plus = addresses.find('+');
    // The word is copied because strtoull needs NUL-terminated text, which a view into the request
    // doesn't provide.
    std::string word(addresses.substr(0, plus));
    // Steps past the plus sign, or empties the view after the last word, which ends the loop.
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an older value would look like an overflow unless
    // it is cleared first.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x1234" is hexadecimal and "4660" is decimal, both
    // giving the same address.
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // A word that is empty, overflows, has trailing characters or equals zero is skipped, and the
    // remaining words are still looked up. So "0x1234++zz" yields at most one symbol line.
    if (errno != 0 || end == word.c_str() || *end != '\0' || pc == 0) continue;
    Dl_info info{};
    // The address comes as a number; dladdr takes it as a pointer.
    void* address =
        reinterpret_cast<void*>(static_cast<uintptr_t>(pc));  // NOLINT(performance-no-int-to-ptr)
    if (::dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
      // Prints the requested address, not the start of the symbol, so a client can match each line
      // to its question. It is always written in hexadecimal, so 4660 comes back as 0x1234.
      out += fmt::format("{:#x} {}\n", pc, info.dli_sname);
    }
  }
  return out;
}

}  // namespace

void initPProf(Command& root, std::string_view key_delimiter) {
  // An empty delimiter falls back to a hyphen, giving the options debug-address and
  // debug-autostart.
  const std::string delim = key_delimiter.empty() ? "-" : std::string(key_delimiter);
  root.PersistentFlags().String(
      "debug" + delim + "address", "", "localhost:10001",
      "Listen address of the pprof server; send the USR2 signal to the process to toggle the "
      "server on and off");
  root.PersistentFlags().Bool("debug" + delim + "autostart", "", false,
                              "Start the pprof server automatically");
}

// One running HTTP server with its serving task. Closing wakes CPU profiles in progress,
// closes the listener and waits for the serving task and its connection workers.
class PProf::Server {
 public:
  Server(log::Logger& logger, std::string address)
      : logger_(logger), address_(std::move(address)) {}
  // Close also runs here because destroying a thread that is still joinable would terminate the
  // process. After an explicit Close this second call finds nothing left to join.
  ~Server() { Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and starts the serving task.
  [[nodiscard]] Result<void> Start() {
    // The address is checked before any socket or thread exists, so a malformed one returns with
    // nothing to undo.
    auto hp = SplitAddress(address_);
    if (!hp) return Fail(hp.error());
    // Handlers are registered before the serving task starts, because its workers read the route
    // tables while handling requests.
    Route();
    // A host without a colon is a name or an IPv4 address and is bound over IPv4 only, so
    // "localhost" doesn't end up on the IPv6 loopback. An IPv6 literal keeps the default address
    // family.
    if (hp->host.find(':') == std::string::npos) http_.set_address_family(AF_INET);
    // The port is never shared: httplib's default SO_REUSEPORT would let a second daemon
    // listen on the same address and take half the requests. SO_REUSEADDR alone only allows
    // binding again over connections still closing.
    http_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    BoundHttpServer(http_);
    // Cleared so that a bind failure which sets no errno gets the general message below instead of
    // an unrelated older error.
    errno = 0;
    if (!http_.bind_to_port(hp->host, hp->port)) {
      // Saved at once, because the calls that build the message may change errno.
      const int err = errno;
      return Fail(err != 0 ? Error::WithErrno(err, fmt::format("listen tcp {}: bind: {}", address_,
                                                               LowerFirst(std::strerror(err))))
                           : Error(fmt::format("listen tcp {}: unable to listen", address_)));
    }
    // The task captures this, so the Server must stay alive until Close has joined the thread.
    serving_ = std::thread([this] {
      const bool ok = http_.listen_after_bind();
      // Set before the logging below, so that Start() stops waiting even if the listener ended
      // before it was ever seen running.
      done_ = true;
      // A listener that ends while Close is under way is expected and isn't logged.
      if (!ok && !closing()) {
        logger_.WithError(Error(fmt::format("accept tcp {}: listener failed", address_)))
            .Error("unable to start pprof server");
      }
    });
    // stop() only reaches a server that runs its accept loop.
    while (!http_.is_running() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  void Close() {
    {
      // The flag is set under the mutex that Profile() waits with. Otherwise a waiter could test
      // it, miss the notification and sleep for its full duration.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // Waiting profiles are woken before the join, since the serving task ends only after its
    // connection workers and a sleeping profile would hold one of them.
    wake_.notify_all();
    http_.stop();
    // The thread isn't joinable if Start() failed before creating it or an earlier Close already
    // joined it.
    if (serving_.joinable()) serving_.join();
  }

 private:
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  void Route() {
    http_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kIndex), "text/html; charset=utf-8");
    });
    http_.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(CommandLine(), "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/profile",
              [this](const httplib::Request& req, httplib::Response& res) { Profile(req, res); });
    auto symbol = [](const httplib::Request& req, httplib::Response& res) {
      std::string_view query;
      if (req.method == "POST") {
        // A POST carries its addresses in the body, in the same plus-separated form as the GET
        // query.
        query = req.body;
      } else if (const size_t q = req.target.find('?'); q != std::string::npos) {
        // The raw query is used because parameter decoding would turn each plus sign into a space
        // and lose the separator. A GET without a question mark leaves the query empty.
        query = std::string_view(req.target).substr(q + 1);
      }
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(SymbolLines(query), "text/plain; charset=utf-8");
    };
    http_.Get("/debug/pprof/symbol", symbol);
    http_.Post("/debug/pprof/symbol", symbol);
    // Registered after the specific paths because httplib takes the first pattern that matches;
    // placed earlier it would answer for cmdline, profile and symbol. It needs at least one
    // character after the slash, so the index page doesn't match.
    http_.Get(R"(/debug/pprof/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      if (UnavailableProfiles().contains(name)) {
        res.status = 501;
        res.set_content(fmt::format("profile {} is not available in this program\n", name),
                        "text/plain; charset=utf-8");
        return;
      }
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // The error handler also sees the 404 set by the catch-all route. The check for an empty
      // body keeps that route's "Unknown profile" text.
      if (res.status == 404 && res.body.empty()) {
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      }
    });
  }

  // A CPU profile of the whole process over `seconds` (default 30), cut short by Close.
  void Profile(const httplib::Request& req, httplib::Response& res) {
    int64_t seconds = 0;
    const std::string text = req.get_param_value("seconds");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A missing, malformed, zero or negative value gives 30. "5s" does too, because parsing stops
    // before the s, while "5" is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) seconds = 30;

    auto fail = [&res](int status, const std::string& msg) {
      res.status = status;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(msg + "\n", "text/plain; charset=utf-8");
    };
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vozava-pprof-XXXXXX";
    // mkstemp replaces the six X characters inside path itself, so from here on path holds the
    // real file name.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      fail(500, fmt::format("Could not enable CPU profiling: {}", std::strerror(errno)));
      return;
    }
    // The profiler is shared by the whole process, so a second request during a running profile
    // gets 0 here and is answered with an error. It opens the file by name, while fd stays open on
    // the same file for reading back.
    if (ProfilerStart(path.c_str()) == 0) {
      ::unlink(path.c_str());
      ::close(fd);
      fail(500, "Could not enable CPU profiling: cpu profiling already in use");
      return;
    }
    {
      std::unique_lock lock(mu_);
      // The mutex is released during the wait, so Close can set closing_. The predicate ignores
      // spurious wake-ups, and a profile cut short is still sent with the samples taken so far.
      wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return closing_; });
    }
    // Stopping writes out the remaining samples, so it has to come before the file is read.
    ProfilerStop();
    ::unlink(path.c_str());
    std::string profile;
    char buf[65536];
    for (off_t off = 0;;) {
      // Reading goes through fd, which still reaches the data after the name is unlinked. The
      // explicit offset starts at 0 and grows by n, an interrupted read is repeated, and 0 marks
      // the end.
      const ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      profile.append(buf, static_cast<size_t>(n));
      off += n;
    }
    ::close(fd);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(profile, "application/octet-stream");
  }

  log::Logger& logger_;
  const std::string address_;
  httplib::Server http_;
  std::thread serving_;
  // Atomic because the serving task writes it while Start() polls it without holding mu_.
  std::atomic<bool> done_ = false;
  std::mutex mu_;  // guards closing_
  std::condition_variable wake_;
  bool closing_ = false;
};

PProf::PProf(const Registry& config, log::Logger& logger, PProfKeys keys)
    : config_(config), logger_(logger), keys_(std::move(keys)) {}

PProf::~PProf() {
  if (server_) stopPProf();
}

// The address is read from the configuration at each start, so a changed value takes effect the
// next time the server is turned on.
void PProf::startPProf() {
  const std::string address = config_.GetString(keys_.address);
  // Assigning destroys a server that is still held, which closes its listener before Start()
  // binds. That order matters when both use the same address.
  server_ = std::make_unique<Server>(logger_, address);
  // Logged as a warning because the default log level is warning, which would hide an info entry.
  logger_.WithField("address", address).Warn("starting pprof server");
  if (auto started = server_->Start(); !started) {
    logger_.WithError(started.error()).Error("unable to start pprof server");
  }
}

// Does nothing when no server is held. Close returns only after the serving task has ended, so the
// log entry follows the actual shutdown.
void PProf::stopPProf() {
  if (server_) {
    server_->Close();
    logger_.NewEntry().Warn("stopped pprof server");
  }
  server_.reset();
}

// Whether server_ is set is the only on/off state, so repeated calls alternate between stopping
// and starting.
void PProf::togglePProf() {
  if (server_) {
    stopPProf();
  } else {
    startPProf();
  }
}

void PProf::autostartPProf() {
  // The option defaults to false, so the server stays off until something starts or toggles it.
  if (config_.GetBool(keys_.autostart)) startPProf();
}

}  // namespace vozava::cli
