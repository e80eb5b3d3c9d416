// The root command's part of the frame: its own options, the configuration loading step and
// the root pre-run step that every executed command passes.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/gotext.h"
#include "cli/cli.h"

namespace vozava::cli {

void Frame::initRoot() {
  root_->Flags().Bool("version", "", false, "Print version information");
  root_->PersistentFlags().String(
      "config", "c", "",
      fmt::format("Load configuration from this file. The path may be absolute or relative. "
                  "Supported extensions: {}",
                  fmt::join(SupportedExts(), ", ")));
  root_->PersistentFlags().SetSortFlags(true);
  root_->SetPersistentPreRunE([this](Command& cmd, const Args&) { return rootPreRun(cmd); });
  // An empty variable (LOG_LEVEL=) counts as unset: the default or a lower source applies.
  config_.AutomaticEnv();

  auto help = std::make_unique<Command>("help [command]");
  help->SetShort("Help about any command");
  help->SetArgs(ArbitraryArgs());
  // Answered by the frame before any configuration or pre-run step.
  help->SetRunE([](Command&, const Args&) -> Result<void> { return {}; });
  help_ = &root_->AddCommand(std::move(help));
}

Result<std::string> Frame::searchConfig() const {
  const std::string& common = root_->annotations().at("commonname");
  const std::string home =
      options_.home_dir ? *options_.home_dir : options_.getenv("HOME").value_or("");
  const std::vector<std::string> dirs = {home + "/.local/" + common,
                                         options_.etc_dir + "/" + common};
  for (const std::string& dir : dirs) {
    for (const std::string& ext : SupportedExts()) {
      const std::string path = fmt::format("{}/{}.{}", dir, root_->Name(), ext);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  return Fail(Error(fmt::format("Config File {} Not Found in {}", gotext::Quote(root_->Name()),
                                gotext::Quote(gotext::ListText(dirs)))));
}

// Configuration loading step: an explicit file (option config, else CONFIG) must be read;
// otherwise "$HOME/.local/<commonname>" and "/etc/<commonname>" are searched for
// <name>.<ext>, and a failed search only leaves a debug line.
Result<void> Frame::loadConfig() {
  auto& ann = root_->annotations();
  if (ann["commonname"].empty()) ann["commonname"] = root_->Name();

  std::string path = root_->PersistentFlags().Lookup("config")->GetString();
  if (path.empty()) path = options_.getenv("CONFIG").value_or("");

  if (!path.empty()) {
    if (auto read = config_.ReadConfigFile(path); !read) {
      return Fail(Error::Typed(fmt::format("unable to read config: {}", read.error().text()),
                               FatalEntry{"unable to read config"}, read.error()));
    }
  } else {
    auto found = searchConfig();
    Result<void> read = found ? config_.ReadConfigFile(*found) : Fail(found.error());
    if (!read) logger_->WithError(read.error()).Debug("no config file loaded");
  }
  config_.Set("config", path);
  return {};
}

void Frame::markIsNonoperational(Command& cmd) {
  if (&cmd == config_cmd_ || &cmd == completion_ || &cmd == generate_ || &cmd == version_) {
    root_->annotations()["nonoperational"] = "true";
  }
}

Result<void> Frame::rootPreRun(Command& cmd) {
  cmd.SetSilenceUsage(true);
  VZ_CHECK(setLoggingBasic());
  for (Command* c = &cmd; c != nullptr; c = c->parent()) markIsNonoperational(*c);
  if (IsOperational(cmd)) {
    VZ_CHECK(setLoggingHook());
    if (options_.handle_signals) handleSignals(cmd);
  }
  if (logger_->IsLevelEnabled(log::Level::Trace)) {
    logger_->NewEntry().Trace("settings: " + SettingsText(config_.AllSettings()));
    logger_->NewEntry().Trace("annotations: " + gotext::MapText(root_->annotations()));
  }
  return {};
}

}  // namespace vozava::cli
