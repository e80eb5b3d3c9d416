// The application frame both programs are built on: New creates the root command and the
// configuration registry, Run executes the command line with configuration loading, logging
// set-up, signal handling and, for services, start/stop logging.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/conf.h"
#include "cli/log.h"

namespace vozava::cli {

// The frame's fixed errors, wrapped by the code that raises them; test with Error::Is.
const Error& ErrUnsupportedFormat();    // "unsupported format"
const Error& ErrUnknownLogTarget();     // "unknown log target defined"
const Error& ErrLogFilePathRequired();  // "log file path required"
const Error& ErrUnknownLogFormat();     // "unknown log format"

// Payload of an error that the frame reports as a fatal log line with this message and the
// error's cause attached as field "error" ("unable to read config").
struct FatalEntry {
  std::string msg;
};

struct FrameOptions {
  std::string type;  // "service" (a daemon) or "tool"
  bool primary = false;
  log::Logger* logger = nullptr;            // nullptr: the process logger
  std::string key_delimiter;                // empty keeps "-"
  std::vector<std::string> replacer_pairs;  // old, new, old, new...; empty keeps ("-", "_")
  std::string common_name;

  // Seams to the process; tests replace them.
  EnvLookup getenv;                     // default: the process environment
  std::optional<std::string> home_dir;  // default: $HOME
  std::string etc_dir = "/etc";
  int out_fd = 1;  // the commands' standard output
  int err_fd = 2;  // standard error: initial log output, usage on errors
  bool handle_signals = true;
  std::function<void(int)> exit;  // ends the process after SIGINT/SIGTERM
};

// getFormatter: "pretty", "keyvalue"/"text", "json"; anything else fails with
// ErrUnknownLogFormat wrapped as "unknown log format: <name>". `terminal`: whether the lines
// go to a terminal; "pretty" is coloured only there.
[[nodiscard]] Result<std::shared_ptr<log::Formatter>> getFormatter(std::string_view name,
                                                                   bool terminal = true);

// One program's frame: its root command, registry and logger. The process has one (New);
// tests build their own.
class Frame {
 public:
  explicit Frame(FrameOptions options);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Registry& config() { return config_; }
  Command& root() { return *root_; }
  log::Logger& logger() { return *logger_; }
  const FrameOptions& options() const { return options_; }

  // Binds the root's persistent options to the registry and executes the command line
  // (tokens without the program name). An error is what Run reports at fatal level.
  [[nodiscard]] Result<void> Execute(const std::vector<std::string>& args);
  // Reports an error of Execute as Run does: a fatal log line, which ends the process.
  [[noreturn]] void Fatal(const Error& err);

  // The frame's top-level commands.
  Command& completion_cmd() { return *completion_; }
  Command& config_cmd() { return *config_cmd_; }
  Command& generate_cmd() { return *generate_; }
  Command& version_cmd() { return *version_; }
  // The parser's own `help` command (generators leave it out).
  Command& help_cmd() { return *help_; }

  // Writes to the commands' standard output.
  [[nodiscard]] Result<void> WriteOut(std::string_view text) const;

 private:
  // Set-up (New).
  void initRoot();
  void initCmpl();
  void initConf();
  void initGen();
  void initLog();
  void initVersion();

  // Execution.
  [[nodiscard]] Result<void> loadConfig();
  [[nodiscard]] Result<std::string> searchConfig() const;
  [[nodiscard]] Result<void> rootPreRun(Command& cmd);
  void markIsNonoperational(Command& cmd);
  [[nodiscard]] Result<void> setLoggingBasic();
  [[nodiscard]] Result<void> setLoggingHook();
  [[nodiscard]] Result<void> daemonPreRunE(Command& cmd);
  [[nodiscard]] Result<void> daemonPostRunE(Command& cmd);
  void handleSignals(Command& cmd);
  [[nodiscard]] Result<void> helpCommand(const Args& args);
  void printUsageOnError(const Command& cmd) const;
  std::string key(std::initializer_list<std::string_view> parts) const;

  FrameOptions options_;
  log::Logger* logger_;
  Registry config_;
  std::unique_ptr<Command> root_;
  Command* completion_ = nullptr;
  Command* config_cmd_ = nullptr;
  Command* generate_ = nullptr;
  Command* version_ = nullptr;
  Command* help_ = nullptr;
};

// New creates the process's frame; called once during the program's initialisation, before
// Run. A logger of nullptr means the process logger; an empty key delimiter keeps "-"; an empty
// list of replacer pairs keeps ("-", "_"), otherwise it must have an even length.
std::tuple<Registry&, Command&> New(std::string_view type, bool primary, log::Logger* logger,
                                    std::string_view key_delimiter,
                                    std::vector<std::string> replacer_pairs,
                                    std::string_view common_name);
// Run executes the process's command line. It returns only when the command succeeded; an
// error is logged at fatal level, which ends the process with status 1.
void Run(int argc, char** argv);
// True when the "type" annotation of the command's root equals type.
bool Is(const Command& cmd, std::string_view type);
// True when the command's root carries no "nonoperational" annotation.
bool IsOperational(const Command& cmd);
// Runs the post-run actions of cmd as after a normal run: its own, then the first persistent
// one found from cmd up to the root.
[[nodiscard]] Result<void> GracefulShutdown(Command& cmd);

}  // namespace vozava::cli
