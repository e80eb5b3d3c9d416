// The process logger: levels, field values, writers, the writer hook, the thread-safe write
// path and entries. The three line formats live in log_format.cc.
#include "cli/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/gotext.h"

namespace vozava::log {
namespace {

// An Entry collects fields and passes them with a message to Logger::Write, which drops disabled
// levels, takes a snapshot of the settings, fires the hooks and then formats and writes the line.
// Settings are guarded by one mutex and the emission of entries by another, while the level is
// read without either. Trouble within the logger goes to standard error and is not returned to the
// code that logs. The texts below are indexed by the numeric value of Level, so the two orders
// must agree.
constexpr std::string_view kLevelTexts[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};
constexpr int kLevelCount = 7;

// Writes all bytes, retrying short writes and interrupted calls.
Result<void> WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + name));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// How a fatal entry ends the process, from whatever thread logged it: the log writers write
// straight to their files, stdio buffers are flushed, and the process ends without running
// static destructors or exit handlers while other threads (gRPC's among them) still work.
[[noreturn]] void ExitNow(int code) {
  // _Exit does not flush stdio, so buffered output would be lost without this call.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Last-resort report of the logger's own trouble, straight to standard error.
void ReportToStderr(std::string_view text) {
  (void)WriteAll(2, text, "/dev/stderr");
}

// Borrows its descriptor and never closes it, which suits the standard streams.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<void> Write(std::string_view bytes) override { return WriteAll(fd_, bytes, name_); }

 private:
  int fd_;
  std::string name_;
};

// Owns its descriptor; opened with O_APPEND, so each entry's single write lands whole at the
// end of the file even when other processes append too.
class AppendFileWriter final : public Writer {
 public:
  AppendFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~AppendFileWriter() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  AppendFileWriter(const AppendFileWriter&) = delete;
  AppendFileWriter& operator=(const AppendFileWriter&) = delete;

  Result<void> Write(std::string_view bytes) override { return WriteAll(fd_, bytes, path_); }

 private:
  int fd_;
  std::string path_;
};

// Packs levels into one bit each, so Write can test a hook with a single AND: orders 2 and 5 give
// 4 + 32 = 36. Values outside the table are ignored, which also keeps the shift in range.
unsigned LevelMask(const std::vector<Level>& levels) {
  unsigned mask = 0;
  for (Level l : levels) {
    const int order = static_cast<int>(l);
    if (order >= 0 && order < kLevelCount) mask |= 1u << order;
  }
  return mask;
}

}  // namespace

// Levels ------------------------------------------------------------------------------------

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table holds only "warning", so the short form needs its own case. Case is ignored: "WARN"
  // is accepted too.
  if (lower == "warn") return Level::Warning;
  for (int i = 0; i < kLevelCount; ++i) {
    if (lower == kLevelTexts[i]) return static_cast<Level>(i);
  }
  // The message quotes the text as given, not the lowered copy.
  return Fail(Error("not a valid log level: " + gotext::Quote(text)));
}

std::string_view LevelText(Level level) {
  const int order = static_cast<int>(level);
  // A value cast from an arbitrary integer would index outside the table without this check.
  if (order < 0 || order >= kLevelCount) return "unknown";
  return kLevelTexts[order];
}

// The names run from the most severe to the most verbose; the accepted short form "warn" is not
// among them.
std::vector<std::string> LogLevels() {
  return std::vector<std::string>(std::begin(kLevelTexts), std::end(kLevelTexts));
}

// Values ------------------------------------------------------------------------------------

namespace {

// Field values are bounded, so that text a peer sends (an ID of megabytes) cannot make a
// line of that size. Values rendered on demand are whole messages of trace lines.
constexpr size_t kMaxValueText = 4096;
// 1 MiB, against 4 KiB for ordinary values.
constexpr size_t kMaxLazyText = 1 << 20;

// The limit applies to the text kept, and the note comes on top of it. 5000 ASCII bytes with a
// limit of 4096 give the first 4096 and "... (904 more bytes)".
std::string Bounded(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Never cut a UTF-8 sequence in two.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Counted from the cut actually made, so bytes given up to keep a UTF-8 sequence whole are
  // included.
  const size_t more = text.size() - cut;
  text.resize(cut);
  return fmt::format("{}... ({} more bytes)", text, more);
}

// Runs the callback when the value is rendered. Nothing is cached, so each Text or JsonText call
// runs it again. An exception becomes the value's text, so that it does not escape into the
// logging code.
std::string LazyText(const Value::Lazy& fn) {
  if (!fn) return "<nil>";
  try {
    return Bounded(fn(), kMaxLazyText);
  } catch (const std::exception& e) {
    return fmt::format("%!v(PANIC={})", e.what());
  } catch (...) {
    return "%!v(PANIC=unknown exception)";
  }
}

}  // namespace

// The plain-text form. Strings and error texts are cut at kMaxValueText and lazy values at
// kMaxLazyText.
std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return Bounded(s, kMaxValueText); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return gotext::FloatText(d); }
    std::string operator()(const vozava::Error& e) const {
      return Bounded(e.text(), kMaxValueText);
    }
    std::string operator()(const std::vector<std::string>& l) const { return gotext::ListText(l); }
    std::string operator()(const Lazy& fn) const { return LazyText(fn); }
  };
  return std::visit(Visitor{}, v_);
}

// The result is a complete JSON value, quotes included, and can go into a line as it is. Bounding
// comes before quoting, so the cut cannot split an escape sequence.
std::string Value::JsonText() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& s) const {
      return gotext::JSONString(Bounded(s, kMaxValueText), false);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const {
      // JSON has no number for NaN or the infinities, so they are written as strings.
      if (!std::isfinite(d)) return gotext::JSONString(gotext::FloatText(d), false);
      return gotext::FloatJSON(d);
    }
    std::string operator()(const vozava::Error& e) const {
      return gotext::JSONString(Bounded(e.text(), kMaxValueText), false);
    }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ',';
        gotext::AppendJSONString(out, l[i], false);
      }
      out += ']';
      return out;
    }
    std::string operator()(const Lazy& fn) const { return gotext::JSONString(LazyText(fn), false); }
  };
  return std::visit(Visitor{}, v_);
}

// Writers -----------------------------------------------------------------------------------

std::shared_ptr<Writer> NewFdWriter(int fd) {
  // The name serves only the messages of failed writes.
  std::string name = fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : fmt::format("fd {}", fd);
  return std::make_shared<FdWriter>(fd, std::move(name));
}

Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path, unsigned mode) {
  // mode matters only when the file is created, and the process's umask is taken off it. O_CLOEXEC
  // keeps the descriptor from programs the process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return std::shared_ptr<Writer>(std::make_shared<AppendFileWriter>(fd, path));
}

// WriterHook --------------------------------------------------------------------------------

std::vector<Level> WriterHook::Levels() const {
  std::vector<Level> levels;
  // Collects from the most severe level up to and including LogLevelMin: with order 4, info, that
  // is panic to info. The second bound stops a larger value at the end of the table.
  for (int i = 0; i <= static_cast<int>(LogLevelMin) && i < kLevelCount; ++i) {
    levels.push_back(static_cast<Level>(i));
  }
  return levels;
}

// The hook formats the entry itself, so its output may have another format than the logger's own.
Result<void> WriterHook::Fire(const EntryData& entry) {
  if (!Formatter || !Writer) return Fail(Error("writer hook without formatter or writer"));
  const std::string bytes = VZ_TRY(Formatter->Format(entry));
  return Writer->Write(bytes);
}

// Logger ------------------------------------------------------------------------------------

Logger::Logger()
    : level_(static_cast<int>(Level::Warning)),
      formatter_(NewInitialFormatter(::isatty(2) == 1)),
      out_(NewFdWriter(2)),
      clock_([] { return std::chrono::system_clock::now(); }),
      exit_func_(ExitNow) {}

void Logger::SetLevel(Level level) {
  // Stored without the mutex, so a level change takes effect for the next check even while an
  // entry is being written.
  level_.store(static_cast<int>(level));
}

Level Logger::GetLevel() const {
  return static_cast<Level>(level_.load());
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  // The levels are asked for once, here. A hook whose Levels change later has to be added again.
  const unsigned levels = LevelMask(hook->Levels());
  std::lock_guard lock(mu_);
  hooks_.push_back({std::move(hook), levels});
}

void Logger::ClearHooks() {
  // An entry already being written keeps its own copy of the list and still fires the old hooks.
  std::lock_guard lock(mu_);
  hooks_.clear();
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::SetExitFunc(std::function<void(int)> exit_func) {
  std::lock_guard lock(mu_);
  exit_func_ = std::move(exit_func);
}

// The logger's With methods begin from an empty entry and leave the logger unchanged.
Entry Logger::WithField(std::string key, Value value) {
  return NewEntry().WithField(std::move(key), std::move(value));
}

Entry Logger::WithFields(const Fields& fields) {
  return NewEntry().WithFields(fields);
}

Entry Logger::WithError(const Error& err) {
  return NewEntry().WithError(err);
}

Entry Logger::NewEntry() {
  return Entry(*this);
}

void Logger::Write(Level level, std::string msg, const Fields& fields,
                   const std::source_location& loc) {
  if (!IsLevelEnabled(level)) return;

  // Held to the end of the call, so concurrent entries are emitted one after another and their
  // hooks and lines do not interleave.
  std::lock_guard write_lock(write_mu_);
  std::shared_ptr<Formatter> formatter;
  std::shared_ptr<Writer> out;
  std::vector<HookSlot> hooks;
  EntryData entry;
  {
    // Held only while the settings are copied. The shared pointers keep formatter, writer and
    // hooks alive if another thread replaces them during the slow part below.
    std::lock_guard lock(mu_);
    formatter = formatter_;
    out = out_;
    hooks = hooks_;
    // The time is taken under both locks, so a thread that waited gets the time of its turn, not
    // of its call. An empty clock falls back to the system clock.
    entry.time = clock_ ? clock_() : std::chrono::system_clock::now();
    if (report_caller_) {
      entry.caller = Caller{loc.function_name(), loc.file_name(), loc.line()};
    }
  }
  entry.level = level;
  entry.msg = std::move(msg);
  entry.fields = fields;

  const unsigned bit = 1u << static_cast<int>(level);
  for (const HookSlot& slot : hooks) {
    if ((slot.levels & bit) == 0) continue;
    // A failing hook is reported and passed over; the remaining hooks and the main output still
    // get the entry.
    if (auto fired = slot.hook->Fire(entry); !fired) {
      ReportToStderr(fmt::format("Failed to fire hook: {}\n", fired.error().text()));
    }
  }

  // Hooks have already fired here, so a logger without an output still feeds them.
  if (!out || !formatter) return;
  auto bytes = formatter->Format(entry);
  if (!bytes) {
    ReportToStderr(fmt::format("Failed to format log entry: {}\n", bytes.error().text()));
    return;
  }
  if (auto written = out->Write(*bytes); !written) {
    ReportToStderr(fmt::format("Failed to write to log: {}\n", written.error().text()));
  }
}

void Logger::Exit(int code) {
  std::function<void(int)> exit_func;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs without the lock and may itself use the logger.
    exit_func = exit_func_;
  }
  if (exit_func) exit_func(code);
  // Reached when the exit function is empty or returns, so replacing it with one that returns does
  // not keep the process alive.
  ExitNow(code);
}

// The first call creates the logger, and C++ makes that initialisation safe against threads
// arriving together.
Logger& StandardLogger() {
  // Never destroyed: threads may still log while the process runs its exit handlers.
  static Logger* const logger = new Logger();
  return *logger;
}

// Entry -------------------------------------------------------------------------------------

Entry Entry::WithField(std::string key, Value value) const {
  // Works on a copy, so one entry can serve as the base for several others. A repeated key is
  // replaced: id=1 and then id=2 logs only id=2.
  Entry e = *this;
  e.fields_.insert_or_assign(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  // On a shared key the value passed in wins over the one the entry holds.
  for (const auto& [k, v] : fields) e.fields_.insert_or_assign(k, v);
  return e;
}

Entry Entry::WithError(const vozava::Error& err) const {
  // The error takes the fixed key "error", replacing a field already stored under it.
  return WithField("error", Value(err));
}

// An enabled Panic entry aborts after it is written. A Fatal level passed here is only logged;
// ending the process is left to Fatal.
void Entry::Log(Level level, std::string msg, std::source_location loc) const {
  if (!logger_->IsLevelEnabled(level)) return;
  logger_->Write(level, std::move(msg), fields_, loc);
  if (level == Level::Panic) std::abort();
}

void Entry::Panic(std::string msg, std::source_location loc) const {
  Log(Level::Panic, std::move(msg), loc);
  // Reached when the panic level is disabled and Log returned early, so the call never returns.
  std::abort();
}

void Entry::Fatal(std::string msg, std::source_location loc) const {
  Log(Level::Fatal, std::move(msg), loc);
  // Runs even if the entry was filtered out by level, so the process ends with status 1 unless the
  // exit function decides otherwise.
  logger_->Exit(1);
}

}  // namespace vozava::log
