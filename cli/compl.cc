// The `completion` command tree: one subcommand per shell, each writing the script for the
// whole program.
#include "cli/cli.h"

namespace vozava::cli {

void Frame::initCmpl() {
  Command& compl_cmd = root_->AddCommand("completion");
  compl_cmd.AddAlias("compl");
  compl_cmd.SetShort("Generate a completion script");
  compl_cmd.SetArgs(NoArgs());
  compl_cmd.SetSilenceUsage(true);
  compl_cmd.SetRunE([](Command&, const Args&) -> Result<void> { return {}; });
  completion_ = &compl_cmd;

  auto not_yet = [](Command&, const Args&) -> Result<void> {
    return Fail(Error("not implemented yet"));
  };
  Command& bash = compl_cmd.AddCommand("bash");
  bash.SetShort("Generates bash completion script");
  bash.SetLong(
      "To load completion run\n\n. <(... generate completion bash)\n\nTo configure your bash "
      "shell to load completions for each session add to your bashrc\n\n# ~/.bashrc or "
      "~/.profile\n. <(... generate completion bash)\n");
  bash.SetArgs(ArbitraryArgs());
  bash.SetRunE(not_yet);

  Command& zsh = compl_cmd.AddCommand("zsh");
  zsh.SetShort("Generates zsh completion script");
  zsh.SetArgs(ArbitraryArgs());
  zsh.SetRunE(not_yet);

  Command& pwsh = compl_cmd.AddCommand("powershell");
  pwsh.SetShort("Generates powershell completion script");
  pwsh.SetArgs(ArbitraryArgs());
  pwsh.SetRunE(not_yet);
}

}  // namespace vozava::cli
