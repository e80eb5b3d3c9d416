// Logging set-up of the frame: the logging options and the initial logger (initLog), level
// and caller switch for every command (setLoggingBasic), and the writer hook with format and
// destination for operational commands (setLoggingHook).
#include <unistd.h>

#include <fmt/format.h>

#include "cli/cli.h"

namespace vozava::cli {

Result<std::shared_ptr<log::Formatter>> getFormatter(std::string_view name, bool terminal) {
  if (name == "pretty") return log::NewPrettyFormatter(terminal);
  if (name == "keyvalue" || name == "text") return log::NewKeyValueFormatter();
  if (name == "json") return log::NewJsonFormatter();
  return Fail(Error::WrapText(fmt::format("{}: {}", ErrUnknownLogFormat().text(), name),
                              ErrUnknownLogFormat()));
}

void Frame::initLog() {
  FlagSet& flags = root_->PersistentFlags();
  flags
      .String(
          key({"log", "level"}), "", "warning",
          fmt::format("Define minimum log level, one of: {}.", fmt::join(log::LogLevels(), ", ")))
      .set_choices(log::LogLevels());
  flags
      .String(key({"log", "target"}), "", "stderr",
              "Define log output target, one of: stdout, stderr, file.")
      .set_choices({"stdout", "stderr", "file"});
  flags
      .String(key({"log", "format"}), "", "pretty",
              "Define log format, one of: json, keyvalue, pretty.")
      .set_choices({"json", "keyvalue", "pretty"});
  flags.String(key({"log", "file", "path"}), "", "",
               fmt::format("Path to log file. Only required if --log{}target is set to file.",
                           config_.key_delimiter()));

  logger_->SetLevel(log::Level::Warning);
  logger_->SetFormatter(log::NewInitialFormatter(::isatty(options_.err_fd) == 1));
  logger_->SetOutput(log::NewFdWriter(options_.err_fd));
  logger_->SetReportCaller(true);
}

Result<void> Frame::setLoggingBasic() {
  const log::Level level = VZ_TRY(log::ParseLevel(config_.GetString(key({"log", "level"}))));
  logger_->SetLevel(level);
  logger_->SetReportCaller(false);
  // log-formatter is the older name of log-format and wins over it, even over the option.
  if (std::string formatter = config_.GetString(key({"log", "formatter"})); !formatter.empty()) {
    config_.Set(key({"log", "format"}), std::move(formatter));
  }
  return {};
}

Result<void> Frame::setLoggingHook() {
  const std::string format = config_.GetString(key({"log", "format"}));
  VZ_CHECK(getFormatter(format));  // an unknown format fails before the file is opened
  std::shared_ptr<log::Writer> writer;
  bool terminal = false;  // a log file never gets colour codes
  const std::string target = config_.GetString(key({"log", "target"}));
  if (target == "file") {
    const std::string path = config_.GetString(key({"log", "file", "path"}));
    if (path.empty()) {
      return Fail(
          Error::WrapText(fmt::format("{}, but was: {}", ErrLogFilePathRequired().text(), path),
                          ErrLogFilePathRequired()));
    }
    writer = VZ_TRY(log::OpenAppendWriter(path, 0660));
  } else if (target == "stderr") {
    writer = log::NewFdWriter(options_.err_fd);
    terminal = ::isatty(options_.err_fd) == 1;
  } else if (target == "stdout") {
    writer = log::NewFdWriter(options_.out_fd);
    terminal = ::isatty(options_.out_fd) == 1;
  } else {
    return Fail(ErrUnknownLogTarget());
  }
  // A service's standard error is the journal: colour codes only where a person reads them.
  auto formatter = VZ_TRY(getFormatter(format, terminal));
  logger_->AddHook(std::make_shared<log::WriterHook>(std::move(writer), std::move(formatter),
                                                     logger_->GetLevel()));
  logger_->SetOutput(nullptr);
  return {};
}

}  // namespace vozava::cli
