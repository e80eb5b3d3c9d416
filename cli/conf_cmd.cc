// The `config` command tree: `config show <extension>` writes the settings in effect to
// <name>-config.<extension> in the temporary directory and prints that file. Also the check of
// the loaded settings that every command passes before it reads any.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/read_file.h"
#include "base/unique_fd.h"
#include "cli/cli.h"
#include "cli/conf_writers.h"

namespace vozava::cli {
namespace {

// Creates or truncates path with mode 0644 (less the file-creation mask), writes text and
// reads the file back. The file is never opened through a symbolic link, and only a regular
// file is written: the temporary directory is shared with every user of the host.
Result<std::string> WriteAndReadBack(const std::string& path, std::string_view text) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return Fail(Error::WithErrno(
          err, fmt::format("open {}: is a symbolic link, refusing to write through it", path)));
    }
    return Fail(Error::FromErrno(err, "open " + path));
  }
  UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("open {}: not a regular file, refusing to write it", path)));
  }

  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  // Read back from the same descriptor, so that what is printed is what the file holds.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(Error::FromErrno(errno, "read " + path));
  return ReadToEnd(fd, path);
}

// config show <extension>: the registry's settings in the format of the extension, written to
// $TMPDIR/<name>-config.<extension> (TMPDIR unset or empty: /tmp), then printed from the file.
Result<std::string> confShowCmdRun(const Command& root, const Registry& config,
                                   const EnvLookup& getenv, const std::string& ext) {
  const auto& exts = SupportedExts();
  if (std::find(exts.begin(), exts.end(), ext) == exts.end()) {
    return Fail(Error(fmt::format("Unsupported Config Type {}", gotext::Quote(ext))));
  }
  WriterOptions wo;
  wo.key_delimiter = config.key_delimiter();
  wo.env_replacer = config.options().env_replacer;
  // Defaults are written commented out: the text read back as a configuration file leaves
  // them unset, so choices the program makes for unset keys stay its own.
  wo.defaulted = config.DefaultedKeys();
  const std::string text = VZ_TRY(FormatConfigText(ext, config.AllSettings(), wo));

  std::string dir = getenv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  const std::string path =
      (std::filesystem::path(dir) / fmt::format("{}-config.{}", root.Name(), ext)).string();
  return WriteAndReadBack(path, text);
}

}  // namespace

void Frame::initConf() {
  // The frame's log settings are checked from every source, for every command, also those
  // that do not set up logging; level and format with their own parsers, which accept more
  // than the options' choices list (other cases, "warn", "text"). log-formatter is the older
  // name of log-format.
  config_.SetValueCheck(key({"log", "level"}), [](std::string_view v) -> Result<void> {
    if (auto level = log::ParseLevel(v); !level) return Fail(level.error());
    return {};
  });
  config_.SetValueCheck(key({"log", "format"}), [](std::string_view v) -> Result<void> {
    if (auto formatter = getFormatter(v); !formatter) return Fail(formatter.error());
    return {};
  });
  config_.SetValueCheck(key({"log", "target"}));
  config_.DeclareKey(key({"log", "formatter"}));

  // Before any command reads a setting, a value of the environment or the configuration file
  // that its option cannot take ends the command: a boolean that does not parse must not read
  // as false. The command line's values of the log settings are checked after the root
  // pre-run step, so that the logging set-up reports them in its own words where it reads
  // them; the check finds them where it does not. Once logging is set up, every key of the
  // file that nothing reads is named.
  root_->SetPersistentPreRunE(
      [this, pre = root_->persistent_pre_run()](Command& cmd, const Args& args) -> Result<void> {
        VZ_CHECK(config_.CheckValues({Origin::Kind::Env, Origin::Kind::File}));
        if (pre) VZ_CHECK(pre(cmd, args));
        VZ_CHECK(config_.CheckValues({Origin::Kind::Flag}));
        for (const std::string& k : config_.UnknownFileKeys()) {
          logger_->WithField("key", k)
              .WithField("path", config_.ConfigFileUsed())
              .Warn("unknown key in config file, ignored");
        }
        return {};
      });

  Command& conf = root_->AddCommand("config");
  conf.AddAlias("conf");
  conf.SetShort("Manage configuration options");
  conf.SetArgs(NoArgs());
  config_cmd_ = &conf;

  Command& show = conf.AddCommand("show <extension>");
  show.SetShort("Display the currently loaded configuration in specified format");
  show.SetArgs(ExactArgs(1));
  show.SetValidArgs(SupportedExts());
  show.SetRunE([this](Command&, const Args& args) -> Result<void> {
    const std::string shown = VZ_TRY(confShowCmdRun(*root_, config_, options_.getenv, args[0]));
    return WriteOut(shown);
  });
}

}  // namespace vozava::cli
