// The command tree of both programs: commands with texts, annotations, argument validators,
// pre-/post-run actions and typed option sets. CLI11 does the token parsing underneath
// (ParseCommandLine); help, usage and the run order are ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vozava::cli {

class Command;
using Args = std::vector<std::string>;
// Run, pre-run and post-run actions: the executed command and its positional arguments.
using Action = std::function<Result<void>(Command& cmd, const Args& args)>;
// Checks the positional arguments before any pre-run action runs.
using ArgValidator = std::function<Result<void>(const Command& cmd, const Args& args)>;

// A duration setting from any source: Go notation ("30s", "1m30s"), or a bare number, which
// counts seconds (as the options' help texts say). Anything else is an error naming the text.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDurationSetting(std::string_view text);

enum class OptionType { String, Bool, Int, Duration, StringSlice };

// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and their false counterparts.
std::optional<bool> ParseBoolText(std::string_view s);
// Go's strconv.ParseInt(s, 0, 64): a 0x, 0o, 0b or 0 prefix selects the base.
std::optional<int64_t> ParseIntText(std::string_view s);

// One command-line option with its current value. The value is the default until the
// command line sets it; changed() tells whether it did.
class Option {
 public:
  using Value =
      std::variant<std::string, bool, int64_t, std::chrono::nanoseconds, std::vector<std::string>>;

  Option(std::string name, std::string shorthand, OptionType type, Value def, std::string help);

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  OptionType type() const { return type_; }
  const std::string& help() const { return help_; }
  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  // True once the command line has set the value.
  bool changed() const { return changed_; }

  // The value in its text form: "30s", "true", "42", "[a,b]".
  std::string ValueText() const;
  std::string DefaultText() const;
  // "string", "bool", "int", "duration", "strings".
  std::string_view TypeName() const;
  // "-s, --socket" or "--socket": the option as help and errors name it.
  std::string Spec() const;

  const Value& value() const { return value_; }
  const Value& default_value() const { return default_; }
  std::string GetString() const;
  bool GetBool() const;
  int64_t GetInt() const;
  std::chrono::nanoseconds GetDuration() const;
  std::vector<std::string> GetStringSlice() const;

  // Sets the value from command-line text, checked against the type. A list option's first
  // Set replaces the default, later ones append (items separated by commas).
  [[nodiscard]] Result<void> Set(std::string_view text);
  // Back to the default, unchanged.
  void Reset();

 private:
  std::string name_;
  std::string shorthand_;
  OptionType type_;
  Value default_;
  Value value_;
  std::string help_;
  bool hidden_ = false;
  bool changed_ = false;
};

// An ordered set of options. Adding a name twice is a programming error and stops the
// program.
class FlagSet {
 public:
  Option& String(std::string name, std::string shorthand, std::string def, std::string help);
  Option& Bool(std::string name, std::string shorthand, bool def, std::string help);
  Option& Int(std::string name, std::string shorthand, int64_t def, std::string help);
  Option& Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                   std::string help);
  Option& StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                      std::string help);

  std::shared_ptr<Option> Lookup(std::string_view name) const;
  // In order of registration.
  const std::vector<std::shared_ptr<Option>>& options() const { return options_; }
  // Sorted by name when sorting is on (the default), else in order of registration.
  std::vector<std::shared_ptr<Option>> Listed() const;
  void SetSortFlags(bool on) { sort_ = on; }
  bool empty() const { return options_.empty(); }

 private:
  Option& Add(std::shared_ptr<Option> opt);

  std::vector<std::shared_ptr<Option>> options_;
  bool sort_ = true;
};

// Argument validators.
ArgValidator NoArgs();
ArgValidator ArbitraryArgs();
// "accepts %d arg(s), received %d" on any other count.
ArgValidator ExactArgs(int n);

class Command {
 public:
  explicit Command(std::string use) : use_(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts.
  const std::string& use() const { return use_; }
  void SetUse(std::string use) { use_ = std::move(use); }
  // The first word of the usage line.
  std::string Name() const;
  const std::string& short_help() const { return short_; }
  void SetShort(std::string s) { short_ = std::move(s); }
  const std::string& long_help() const { return long_; }
  void SetLong(std::string s) { long_ = std::move(s); }
  const std::string& example() const { return example_; }
  void SetExample(std::string s) { example_ = std::move(s); }
  const std::vector<std::string>& aliases() const { return aliases_; }
  void AddAlias(std::string alias) { aliases_.push_back(std::move(alias)); }
  bool hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // Accepted arguments offered by shell completion.
  const std::vector<std::string>& valid_args() const { return valid_args_; }
  void SetValidArgs(std::vector<std::string> args) { valid_args_ = std::move(args); }
  // Generated documentation of this command carries no generation note.
  bool disable_auto_gen_tag() const { return disable_auto_gen_tag_; }
  void SetDisableAutoGenTag(bool on) { disable_auto_gen_tag_ = on; }
  // No usage text is printed on this command's errors.
  bool silence_usage() const { return silence_usage_; }
  void SetSilenceUsage(bool on) { silence_usage_ = on; }

  std::map<std::string, std::string>& annotations() { return annotations_; }
  const std::map<std::string, std::string>& annotations() const { return annotations_; }

  // Actions. A command without run action prints its help when executed.
  void SetRunE(Action a) { run_ = std::move(a); }
  void SetPreRunE(Action a) { pre_run_ = std::move(a); }
  void SetPostRunE(Action a) { post_run_ = std::move(a); }
  void SetPersistentPreRunE(Action a) { persistent_pre_run_ = std::move(a); }
  void SetPersistentPostRunE(Action a) { persistent_post_run_ = std::move(a); }
  void SetArgs(ArgValidator v) { args_validator_ = std::move(v); }
  const Action& run() const { return run_; }
  const Action& pre_run() const { return pre_run_; }
  const Action& post_run() const { return post_run_; }
  const Action& persistent_pre_run() const { return persistent_pre_run_; }
  const Action& persistent_post_run() const { return persistent_post_run_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  // The command's validator, or the default: any arguments for a subcommand, none for a
  // root command with subcommands.
  [[nodiscard]] Result<void> ValidateArgs(const Args& args) const;

  // Tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Creates a child with the given usage line and returns it.
  Command& AddCommand(std::string use);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // Children sorted by name.
  std::vector<Command*> SortedCommands() const;
  Command* parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // Names from the root down, joined by blanks ("vozava config show").
  std::string CommandPath() const;
  // The child named name or carrying it as alias.
  Command* FindChild(std::string_view name) const;
  bool HasAvailableSubCommands() const;
  // Not hidden, and runnable or with available subcommands.
  bool IsAvailableCommand() const;

  // Options: local ones apply to this command only, persistent ones also to every command
  // below it.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Every option this command accepts: local, own persistent, then inherited persistent ones
  // (nearest ancestor first; a name already present shadows farther ones).
  std::vector<std::shared_ptr<Option>> AllOptions() const;
  // Persistent options of the ancestors, shadowed names left out.
  std::vector<std::shared_ptr<Option>> InheritedOptions() const;
  // The option of that name as this command sees it, or nullptr.
  std::shared_ptr<Option> Flag(std::string_view name) const;

  // The positional arguments of the last execution.
  const Args& args() const { return args_; }
  void set_args(Args args) { args_ = std::move(args); }

  // Help texts, laid out like the usual Go command-line tools.
  std::string UseLine() const;
  std::string UsageString() const;
  std::string HelpString() const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  std::vector<std::string> valid_args_;
  bool hidden_ = false;
  bool disable_auto_gen_tag_ = false;
  bool silence_usage_ = false;
  std::map<std::string, std::string> annotations_;
  Action run_, pre_run_, post_run_, persistent_pre_run_, persistent_post_run_;
  ArgValidator args_validator_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Args args_;
};

// The outcome of parsing one command line against a tree.
struct ParsedLine {
  // The executed command (on failure: the deepest command reached).
  Command* cmd = nullptr;
  Args args;
  // --help or -h was given.
  bool help = false;
  std::optional<Error> error;
};

// Parses tokens (without the program name) against the tree below root: selects the command,
// sets the options it was given and collects its positional arguments. Option values of the
// whole tree are reset first. Persistent options may stand before or after the names of the
// subcommands below them; everything after "--" is positional.
ParsedLine ParseCommandLine(Command& root, const std::vector<std::string>& tokens);

}  // namespace vozava::cli
