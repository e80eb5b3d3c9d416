// The `version` command: the version line, the verbose build texts or the build record.
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/version.h"

namespace vozava::cli {

// Adds the version command to the root command and prints one of three texts built from Build()
// and BuildRecord(). The command runs through the root pre-run step like others, but needs no
// configuration value of its own.
void Frame::initVersion() {
  Command& version = root_->AddCommand("version");
  version.SetShort("Print version information");
  version.SetArgs(ArbitraryArgs());
  version.PersistentFlags().Bool("verbose", "v", false, "Print verbose version info");
  version.PersistentFlags().Bool("buildinfo", "b", false,
                                 "Print the build information record of the toolchain");
  // markIsNonoperational compares commands with this address, so it must be set for the pre-run
  // step to mark version as nonoperational before it asks IsOperational.
  version_ = &version;

  version.SetRunE([this](Command& cmd, const Args&) -> Result<void> {
    const BuildInfo& b = Build();
    // Tested first, so verbose wins when both options are given.
    if (cmd.Flag("verbose")->GetBool()) {
      return WriteOut(fmt::format("{} version {}\nbuilder: {} ({})\nbuild date: {}\ncompiler: {}\n",
                                  root_->use(), b.version, b.builder, b.builder_extra, b.build_date,
                                  b.compiler));
    }
    if (cmd.Flag("buildinfo")->GetBool()) {
      std::string record;
      for (const auto& [k, v] : BuildRecord()) record += fmt::format("{}\t{}\n", k, v);
      return WriteOut(record);
    }
    return WriteOut(fmt::format("{} version {}\n", root_->Name(), b.version));
  });
}

}  // namespace vozava::cli
