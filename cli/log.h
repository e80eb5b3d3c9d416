// The process-wide structured logger: levels, entries with fields, hooks, formatters.
// One Logger exists per process (StandardLogger()); it is safe for concurrent use and
// serialises formatting and writing of one entry, so lines never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vozava::log {

// Most to least severe; a logger at level L writes entries of order 0..L.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Parses a level name without regard to case; "warn" is accepted as "warning".
Result<Level> ParseLevel(std::string_view text);
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);
// logLevels: the seven level texts in order of severity.
std::vector<std::string> LogLevels();

// A field value. Keeps its kind so that the JSON form writes numbers and booleans as such;
// Text() is the value's default text form (Go's %v).
class Value {
 public:
  // A value rendered on demand (protobuf messages in trace lines): only formatted when an
  // entry is actually written.
  using Lazy = std::function<std::string()>;

  Value() = default;  // nil, printed as <nil>
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(Error v) : v_(std::move(v)) {}
  Value(std::optional<Error> v) {
    if (v) v_ = std::move(*v);
  }
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  Value(Lazy v) : v_(std::move(v)) {}
  // Any callable returning text is a lazy value (a capture-less lambda would otherwise be
  // ambiguous between Lazy and bool).
  template <class F>
  requires(std::is_invocable_r_v<std::string, F&> && !std::is_convertible_v<F, std::string> &&
           !std::is_same_v<std::decay_t<F>, Lazy>) Value(F f)
      : v_(Lazy(std::move(f))) {}
  Value(std::nullptr_t) {}  // nil

  // Go's default text form: strings unchanged, numbers in decimal, floats as %v prints them
  // ("1.5", "1e+06"), true/false, an error's text, a list as "[a b]", nil as "<nil>", a lazy
  // value's result (a lazy value that throws gives "%!v(PANIC=<what>)").
  std::string Text() const;
  // The compact JSON text of the value as the log's JSON form writes it: numbers and booleans
  // bare, a list as an array of strings, nil as null, errors and lazy values as strings; a float
  // that is not finite as the string of its Text ("NaN", "+Inf"). <, > and & are not escaped.
  std::string JsonText() const;

  bool is_nil() const { return std::holds_alternative<std::monostate>(v_); }
  const Error* error() const { return std::get_if<Error>(&v_); }

  using Variant = std::variant<std::monostate, std::string, bool, int64_t, uint64_t, double, Error,
                               std::vector<std::string>, Lazy>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Fields sorted by key in ascending byte order.
using Fields = std::map<std::string, Value>;

struct Caller {
  std::string function;
  std::string file;
  unsigned line = 0;
};

// One log entry as formatters and hooks see it.
struct EntryData {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string msg;
  Fields fields;
  std::optional<Caller> caller;  // set while caller reporting is on
};

// Turns an entry into one line of bytes (line break included).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(const EntryData& entry) const = 0;
};

// "pretty": coloured form, "01-02|15:04:05.000" timestamps, level padded to 7 characters;
// the same layout without escape sequences when `colour` is false.
std::shared_ptr<Formatter> NewPrettyFormatter(bool colour = true);
// "keyvalue"/"text": key=value form with ISO 8601 timestamps with milliseconds.
std::shared_ptr<Formatter> NewKeyValueFormatter();
// "json": one compact JSON object per line, keys ascending.
std::shared_ptr<Formatter> NewJsonFormatter();
// The formatter before logging is configured: key=value form, or the coloured form with
// 4-character level texts and ISO 8601 timestamps when `terminal` is true.
std::shared_ptr<Formatter> NewInitialFormatter(bool terminal);

// A byte destination. Write is called with one whole formatted entry.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view bytes) = 0;
};
// Writes to a file descriptor it does not own (stderr, stdout).
std::shared_ptr<Writer> NewFdWriter(int fd);
// Opens a file for appending, creating it with `mode` (e.g. 0660); the file stays open.
Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path, unsigned mode);

// A hook is offered every entry of the levels it names, after the entry is complete.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Result<void> Fire(const EntryData& entry) = 0;
};

// Writes entries up to LogLevelMin through Formatter to Writer, one write per entry.
class WriterHook : public Hook {
 public:
  WriterHook(std::shared_ptr<log::Writer> writer, std::shared_ptr<log::Formatter> formatter,
             Level log_level_min)
      : Writer(std::move(writer)), Formatter(std::move(formatter)), LogLevelMin(log_level_min) {}

  std::vector<Level> Levels() const override;
  Result<void> Fire(const EntryData& entry) override;

  std::shared_ptr<log::Writer> Writer;
  std::shared_ptr<log::Formatter> Formatter;
  Level LogLevelMin;
};

class Entry;

class Logger {
 public:
  Logger();

  void SetLevel(Level level);
  Level GetLevel() const;
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(); }
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  // nullptr discards the logger's own output (hooks still fire).
  void SetOutput(std::shared_ptr<Writer> out);
  void SetReportCaller(bool on);
  void AddHook(std::shared_ptr<Hook> hook);
  void ClearHooks();
  // Tests inject the clock and the process exit used by fatal entries.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);
  void SetExitFunc(std::function<void(int)> exit_func);

  // An entry without fields bound to this logger.
  Entry WithField(std::string key, Value value);
  Entry WithFields(const Fields& fields);
  Entry WithError(const Error& err);
  Entry NewEntry();

  // Writes one entry: fires the hooks of its level, then the logger's own output.
  // A failing hook prints "Failed to fire hook: %v\n" on standard error and logging goes on.
  void Write(Level level, std::string msg, const Fields& fields, const std::source_location& loc);
  // Fatal entries end the process with status 1 after being written: calls the exit function
  // (std::exit by default). An injected exit function must not return (tests throw); if it
  // does, std::exit follows.
  [[noreturn]] void Exit(int code);

 private:
  struct HookSlot {
    std::shared_ptr<Hook> hook;
    unsigned levels;  // bit (1 << order) for each level the hook takes
  };

  // Serialises formatting and writing of whole entries (hooks and own output), so lines never
  // interleave. Recursive so that a lazy value or hook that logs cannot deadlock its thread.
  std::recursive_mutex write_mu_;
  mutable std::mutex mu_;  // guards the settings below except level_
  std::atomic<int> level_;
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  bool report_caller_ = true;
  std::vector<HookSlot> hooks_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::function<void(int)> exit_func_;
};

// The process logger (level warning, initial formatter on standard error until configured).
Logger& StandardLogger();

// An entry under construction: a logger plus fields. Copies are cheap and independent;
// With* return a new entry and never change this one.
class Entry {
 public:
  explicit Entry(Logger& logger) : logger_(&logger) {}

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  // Adds the field "error".
  Entry WithError(const vozava::Error& err) const;

  const Fields& fields() const { return fields_; }
  Logger& logger() const { return *logger_; }
  bool IsEnabled(Level level) const { return logger_->IsLevelEnabled(level); }

  // Writes the entry when its level is enabled. Level panic aborts the process after writing;
  // level fatal is only written (Fatal() also ends the process).
  void Log(Level level, std::string msg,
           std::source_location loc = std::source_location::current()) const;
  // Writes the entry, then aborts the process.
  [[noreturn]] void Panic(std::string msg,
                          std::source_location loc = std::source_location::current()) const;
  // Writes the entry, then ends the process with status 1 (Logger::Exit).
  [[noreturn]] void Fatal(std::string msg,
                          std::source_location loc = std::source_location::current()) const;
  void Error(std::string msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Error, std::move(msg), loc);
  }
  void Warn(std::string msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Warning, std::move(msg), loc);
  }
  void Info(std::string msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Info, std::move(msg), loc);
  }
  void Debug(std::string msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Debug, std::move(msg), loc);
  }
  void Trace(std::string msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Trace, std::move(msg), loc);
  }

 private:
  Logger* logger_;
  Fields fields_;
};

}  // namespace vozava::log
