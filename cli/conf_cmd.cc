// The `config` command tree: `config show <extension>` displays the loaded configuration.
#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "cli/cli.h"

namespace vozava::cli {

void Frame::initConf() {
  Command& conf = root_->AddCommand("config");
  conf.AddAlias("conf");
  conf.SetShort("Manage configuration options");
  conf.SetArgs(NoArgs());
  config_cmd_ = &conf;

  Command& show = conf.AddCommand("show <extension>");
  show.SetShort("Display the currently loaded configuration in specified format");
  show.SetArgs(ExactArgs(1));
  show.SetValidArgs(SupportedExts());
  show.SetRunE([](Command&, const Args& args) -> Result<void> {
    const auto& exts = SupportedExts();
    if (std::find(exts.begin(), exts.end(), args[0]) == exts.end()) {
      return Fail(Error(fmt::format("Unsupported Config Type {}", gotext::Quote(args[0]))));
    }
    return Fail(Error("not implemented yet"));
  });
}

}  // namespace vozava::cli
