// Shell completion scripts for a command tree: subcommands (aliases accepted when typed),
// options and accepted arguments of every command, for bash, zsh and PowerShell.
#pragma once

#include <string>

#include "cli/command.h"

namespace vozava::cli {

// Each script completes the program named by root's name over the whole tree below root.
// Only available commands (not hidden, runnable or with available subcommands) are offered;
// hidden ones are still followed when typed.
std::string GenBashCompletion(const Command& root);
// With the short help of each command and option as description.
std::string GenZshCompletion(const Command& root);
// Without descriptions.
std::string GenPowerShellCompletion(const Command& root);

}  // namespace vozava::cli
