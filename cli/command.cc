// The command tree: options and their text forms, argument validators, tree navigation, the
// help layout and the bridge that lets CLI11 split a command line into our commands/options.
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/gotext.h"

namespace vozava::cli {

// Turns tokens into a selected command, filled options and positional words, and renders the help
// for the same tree. A parent owns its children and each child points back to it; command paths,
// inherited options and the root are found along those links. ParseCommandLine resets the options,
// mirrors the tree as CLI11 apps and lets CLI11 split the tokens, then passes the raw texts to
// Option::Set, where they are converted and checked. Options are shared objects, so a value set
// while parsing is seen by every holder of that option.
std::optional<bool> ParseBoolText(std::string_view s) {
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(s)) return true;
  if (kFalse.contains(s)) return false;
  return std::nullopt;
}

// Underscores are allowed between digits when a base prefix is given.
std::optional<int64_t> ParseIntText(std::string_view s) {
  bool neg = false;
  // The sign comes off before the base prefix is looked at, so "-0x10" is read as -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" and "0x1f" are the same; digits already
    // have that bit.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15, and "08" fails because 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    // An underscore that does not qualify stays in digits and makes the conversion fail: "0x1_f"
    // gives 31, "0x1__f" is refused, and so is "1_000" in base 10.
    if (s[i] == '_' && base != 10 && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits.push_back(s[i]);
  }
  if (digits.empty()) return std::nullopt;
  // The magnitude is read unsigned so that 9223372036854775808, the size of the smallest int64,
  // still fits.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // ec catches values beyond 64 bits, and the pointer check refuses trailing characters such as
  // those of "12ab". A second minus sign fails too, as an unsigned conversion accepts none.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!neg && mag > kMax) return std::nullopt;
  // The negative side reaches one further than the positive one.
  if (neg && mag > kMax + 1) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps, which avoids the signed overflow that negating the
  // smallest value would cause.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

namespace {

// Empty text gives no items, but empty parts are kept: "a,,b" gives three items and "a," gives
// two, the last one empty.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Does not return, so callers may go on as if the checked condition held.
[[noreturn]] void ProgrammingError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace

// Option ------------------------------------------------------------------------------------

Option::Option(std::string name, std::string shorthand, OptionType type, Value def,
               std::string help)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      type_(type),
      default_(def),
      value_(std::move(def)),
      help_(std::move(help)) {}

namespace {

// The visitor needs an overload for each alternative of Value, or the code does not compile. Lists
// come out as "[a,b]", and an empty one as "[]".
std::string ValueToText(const Option::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(std::chrono::nanoseconds d) const { return gotext::FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& l) const {
      return fmt::format("[{}]", fmt::join(l, ","));
    }
  };
  return std::visit(Visitor{}, v);
}

// Tells FlagUsages which defaults are not worth printing: empty text, false, 0, a zero duration
// and an empty list.
bool IsZero(const Option::Value& v) {
  struct Visitor {
    bool operator()(const std::string& s) const { return s.empty(); }
    bool operator()(bool b) const { return !b; }
    bool operator()(int64_t i) const { return i == 0; }
    bool operator()(std::chrono::nanoseconds d) const { return d.count() == 0; }
    bool operator()(const std::vector<std::string>& l) const { return l.empty(); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string Option::ValueText() const {
  return ValueToText(value_);
}

std::string Option::DefaultText() const {
  return ValueToText(default_);
}

std::string_view Option::TypeName() const {
  switch (type_) {
    case OptionType::String:
      return "string";
    case OptionType::Bool:
      return "bool";
    case OptionType::Int:
      return "int";
    case OptionType::Duration:
      return "duration";
    case OptionType::StringSlice:
      return "strings";
  }
  return "string";
}

// The form used in messages about a bad value, for example "-c, --config".
std::string Option::Spec() const {
  if (shorthand_.empty()) return "--" + name_;
  return fmt::format("-{}, --{}", shorthand_, name_);
}

// Unlike the other getters, this one answers for an option of any type by giving the text form of
// its value.
std::string Option::GetString() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return ValueText();
}

// A wrong type is no error: this gives false, and GetInt, GetDuration and GetStringSlice give zero
// or an empty list in the same way.
bool Option::GetBool() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  return false;
}

int64_t Option::GetInt() const {
  if (const auto* i = std::get_if<int64_t>(&value_)) return *i;
  return 0;
}

// A plain number counts as seconds, so "1.5" becomes 1500000000 ns. "90s" leaves a rest after the
// number and goes to the Go parser.
Result<std::chrono::nanoseconds> ParseDurationSetting(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  if (!text.empty() && ec == std::errc() && ptr == end) {
    // from_chars also accepts "inf" and "nan", hence the finite check. An int64 of nanoseconds
    // ends near 9.22e9 seconds, so the limit keeps the conversion below from overflowing.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9) {
      return Fail(Errorf("invalid duration {}: out of range", gotext::Quote(std::string(text))));
    }
    // Rounds to the nearest nanosecond, as truncation could lose one when the binary fraction lies
    // just below the decimal value.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
  }
  // Anything else is Go notation; its parse error ("time: invalid duration ...") is kept.
  return gotext::ParseDuration(text);
}

std::chrono::nanoseconds Option::GetDuration() const {
  if (const auto* d = std::get_if<std::chrono::nanoseconds>(&value_)) return *d;
  return std::chrono::nanoseconds(0);
}

std::vector<std::string> Option::GetStringSlice() const {
  if (const auto* l = std::get_if<std::vector<std::string>>(&value_)) return *l;
  return {};
}

// Converts the text by the option's type. On a conversion error it returns early, leaving both the
// value and changed_ as they were.
Result<void> Option::Set(std::string_view text) {
  switch (type_) {
    case OptionType::String:
      value_ = std::string(text);
      break;
    case OptionType::Bool: {
      auto b = ParseBoolText(text);
      if (!b)
        return Fail(Error(
            fmt::format("strconv.ParseBool: parsing {}: invalid syntax", gotext::Quote(text))));
      value_ = *b;
      break;
    }
    case OptionType::Int: {
      auto i = ParseIntText(text);
      if (!i)
        return Fail(Error(
            fmt::format("strconv.ParseInt: parsing {}: invalid syntax", gotext::Quote(text))));
      value_ = *i;
      break;
    }
    case OptionType::Duration:
      value_ = VZ_TRY(ParseDurationSetting(text));
      break;
    case OptionType::StringSlice: {
      auto items = SplitComma(text);
      // The first text replaces the default and later ones append: with default [x], setting "a,b"
      // and then "c" gives [a,b,c].
      if (changed_) {
        auto& list = std::get<std::vector<std::string>>(value_);
        list.insert(list.end(), items.begin(), items.end());
      } else {
        value_ = std::move(items);
      }
      break;
    }
  }
  changed_ = true;
  return {};
}

// Clearing changed_ matters as much as the value: otherwise the next Set of a list would append to
// the default.
void Option::Reset() {
  value_ = default_;
  changed_ = false;
}

// FlagSet -----------------------------------------------------------------------------------

Option& FlagSet::Add(std::shared_ptr<Option> opt) {
  // Only this set is searched. The same name in a command's other set or in an ancestor is allowed
  // and is settled by the order in AllOptions.
  if (Lookup(opt->name())) ProgrammingError("option defined twice: " + opt->name());
  options_.push_back(std::move(opt));
  // The reference stays good when more options are added, because the vector holds pointers and
  // the option itself does not move.
  return *options_.back();
}

// This and the other typed adders pair an OptionType with the matching kind of default; the
// getters and Set depend on that match.
Option& FlagSet::String(std::string name, std::string shorthand, std::string def,
                        std::string help) {
  return Add(std::make_shared<Option>(std::move(name), std::move(shorthand), OptionType::String,
                                      std::move(def), std::move(help)));
}

Option& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string help) {
  return Add(std::make_shared<Option>(std::move(name), std::move(shorthand), OptionType::Bool, def,
                                      std::move(help)));
}

Option& FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string help) {
  return Add(std::make_shared<Option>(std::move(name), std::move(shorthand), OptionType::Int, def,
                                      std::move(help)));
}

Option& FlagSet::Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                          std::string help) {
  return Add(std::make_shared<Option>(std::move(name), std::move(shorthand), OptionType::Duration,
                                      def, std::move(help)));
}

Option& FlagSet::StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                             std::string help) {
  return Add(std::make_shared<Option>(std::move(name), std::move(shorthand),
                                      OptionType::StringSlice, std::move(def), std::move(help)));
}

// Compares exact long names; a missing one gives null, which callers have to check.
std::shared_ptr<Option> FlagSet::Lookup(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name() == name) return o;
  }
  return nullptr;
}

// Sorts a copy, so options_ itself keeps the order of registration.
std::vector<std::shared_ptr<Option>> FlagSet::Listed() const {
  auto out = options_;
  if (sort_) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a->name() < b->name(); });
  }
  return out;
}

// Validators --------------------------------------------------------------------------------

ArgValidator NoArgs() {
  // Only the first surplus word is named in the error.
  return [](const Command& cmd, const Args& args) -> Result<void> {
    if (!args.empty()) {
      return Fail(Error(fmt::format("unknown command {} for {}", gotext::Quote(args[0]),
                                    gotext::Quote(cmd.CommandPath()))));
    }
    return {};
  };
}

// Setting this on a root that has subcommands also switches off the default refusal in
// ValidateArgs.
ArgValidator ArbitraryArgs() {
  return [](const Command&, const Args&) -> Result<void> { return {}; };
}

// The size is cast so that the comparison with n is a signed one.
ArgValidator ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Result<void> {
    if (static_cast<int>(args.size()) != n) {
      return Fail(Error(fmt::format("accepts {} arg(s), received {}", n, args.size())));
    }
    return {};
  };
}

// Command -----------------------------------------------------------------------------------

std::string Command::Name() const {
  // The first word of the usage text: "help [command]" gives "help". Without a blank, find returns
  // npos and substr takes the whole text.
  const size_t sp = use_.find(' ');
  return use_.substr(0, sp);
}

// A validator set on the command decides alone.
Result<void> Command::ValidateArgs(const Args& args) const {
  if (args_validator_) return args_validator_(*this, args);
  // Without a validator, a root with subcommands takes no words, so a mistyped subcommand is
  // reported; other commands accept any words.
  if (parent_ == nullptr && !children_.empty()) return NoArgs()(*this, args);
  return {};
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  if (child.get() == this) ProgrammingError("command can't be a child of itself");
  // The parent is kept as a raw pointer, so a command must not change its address once it has
  // children.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use) {
  return AddCommand(std::make_unique<Command>(std::move(use)));
}

// Returns the children by name without touching children_, whose order Build and FindChild follow.
std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Joins the names from the root down, as in "prog config show".
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Names are tried over all children before any alias, so an alias cannot take the place of a
// sibling's real name. Returns null when nothing matches.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->aliases_) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

// A group without an action counts as available when some command below it is. A hidden command is
// left out together with its subtree.
bool Command::IsAvailableCommand() const {
  if (hidden_) return false;
  return Runnable() || HasAvailableSubCommands();
}

// Names of the command's own options are put into seen first, so an ancestor's option of the same
// name is left out.
std::vector<std::shared_ptr<Option>> Command::InheritedOptions() const {
  std::set<std::string> seen;
  for (const auto& o : flags_.options()) seen.insert(o->name());
  for (const auto& o : persistent_flags_.options()) seen.insert(o->name());
  std::vector<std::shared_ptr<Option>> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& o : p->persistent_flags_.options()) {
      // Ancestors are visited from the nearest up, so the closest definition of a name is the one
      // kept.
      if (seen.insert(o->name()).second) out.push_back(o);
    }
  }
  return out;
}

// Own options come first, then persistent ones, then inherited ones, and the earlier one wins on
// equal names. Build registers options by the same precedence.
std::vector<std::shared_ptr<Option>> Command::AllOptions() const {
  std::vector<std::shared_ptr<Option>> out = flags_.options();
  for (const auto& o : persistent_flags_.options()) {
    if (!flags_.Lookup(o->name())) out.push_back(o);
  }
  auto inherited = InheritedOptions();
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

// Follows the precedence of AllOptions; null when the command knows no such option.
std::shared_ptr<Option> Command::Flag(std::string_view name) const {
  for (const auto& o : AllOptions()) {
    if (o->name() == name) return o;
  }
  return nullptr;
}

// Help layout -------------------------------------------------------------------------------

namespace {

constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// One line per option: "  -c, --config string   help (default ...)", help texts aligned.
std::string FlagUsages(const std::vector<std::shared_ptr<Option>>& opts) {
  // Lines are collected first because the help column depends on the longest left part, known only
  // at the end.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const auto& o : opts) {
    if (o->hidden()) continue;
    // The six blanks take the place of "  -c, ", so long names line up with or without a letter.
    std::string left = o->shorthand().empty()
                           ? fmt::format("      --{}", o->name())
                           : fmt::format("  -{}, --{}", o->shorthand(), o->name());
    // A bool option needs no value, so no type word is shown.
    if (o->type() != OptionType::Bool) left += fmt::format(" {}", o->TypeName());
    maxlen = std::max(maxlen, left.size());
    std::string right = o->help();
    if (!IsZero(o->default_value())) {
      // Quotes mark a string default and make blanks in it visible.
      if (o->type() == OptionType::String) {
        right += fmt::format(" (default {})", gotext::Quote(o->DefaultText()));
      } else {
        right += fmt::format(" (default {})", o->DefaultText());
      }
    }
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // maxlen is the largest left size, so the subtraction cannot go below zero: with maxlen 20, a
    // left part of 15 gets 8 blanks.
    out.append(maxlen - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

std::vector<std::shared_ptr<Option>> SortedByName(std::vector<std::shared_ptr<Option>> opts) {
  std::stable_sort(opts.begin(), opts.end(),
                   [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return opts;
}

}  // namespace

std::string Command::UseLine() const {
  // Ancestors add only their names, while the command's own argument words stay: "prog config" and
  // "show [name]" give "prog config show [name] [flags]".
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases_.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases_) out += ", " + a;
  }
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;
  if (HasAvailableSubCommands()) {
    size_t pad = kMinNamePadding;
    // Hidden children are measured too, so a long hidden name can widen the column.
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : SortedCommands()) {
      // The help command is listed even when it does not count as available.
      if (!c->IsAvailableCommand() && c->Name() != "help") continue;
      out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_help());
    }
  }
  // Local options: this command's own and its persistent ones, plus -h/--help.
  std::vector<std::shared_ptr<Option>> local = flags_.options();
  for (const auto& o : persistent_flags_.options()) {
    if (!flags_.Lookup(o->name())) local.push_back(o);
  }
  // Shows the help option that Build registers in the same case, with the same rule: "-h" is
  // dropped if another option of the command, inherited ones included, uses that letter.
  if (std::none_of(local.begin(), local.end(), [](const auto& o) { return o->name() == "help"; })) {
    const auto all = AllOptions();
    const bool h_taken =
        std::any_of(all.begin(), all.end(), [](const auto& o) { return o->shorthand() == "h"; });
    local.push_back(std::make_shared<Option>("help", h_taken ? "" : "h", OptionType::Bool, false,
                                             "help for " + Name()));
  }
  const std::string local_usages = FlagUsages(SortedByName(local));
  // The final newline is trimmed because the next section brings its own line breaks.
  if (!local_usages.empty()) out += "\n\nFlags:\n" + TrimRight(local_usages);
  const std::string inherited_usages = FlagUsages(SortedByName(InheritedOptions()));
  if (!inherited_usages.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(inherited_usages);
  if (HasAvailableSubCommands()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  out += "\n";
  return out;
}

std::string Command::HelpString() const {
  std::string out;
  const std::string& text = long_.empty() ? short_ : long_;
  const std::string trimmed = TrimRight(text);
  if (!trimmed.empty()) out += trimmed + "\n\n";
  // A leaf without an action prints its description only.
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

// Parsing -----------------------------------------------------------------------------------

namespace {

// Stands for an empty value given as "--name=" or "-n=", which CLI11 would refuse.
constexpr std::string_view kEmptyValue = "\x1f<empty>\x1f";

// Ties a CLI11 option to the option it fills. The CLI11 side belongs to the app, so the pointer is
// good only while ParseCommandLine runs.
struct BoundOption {
  CLI::Option* cli;
  std::shared_ptr<Option> opt;
  // A local option of this command: not accepted when a subcommand is executed.
  bool local;
};

// CLI11 writes into positional through a stored reference, so a node must stay where it was
// created.
struct Node {
  Command* cmd = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> positional;
  std::vector<BoundOption> options;
  CLI::Option* help = nullptr;
};

void AddOption(Node& n, const std::shared_ptr<Option>& opt, bool local) {
  std::string spec = "--" + opt->name();
  if (!opt->shorthand().empty()) spec = "-" + opt->shorthand() + "," + spec;
  CLI::Option* o = nullptr;
  if (opt->type() == OptionType::Bool) {
    o = n.app->add_flag(spec);
  } else {
    // Each occurrence is kept as its own result, so a repeated option reaches Option::Set once per
    // use: lists grow, and for other types the last value wins.
    o = n.app->add_option(spec)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  n.options.push_back({o, opt, local});
}

// Mirrors the command tree as CLI11 apps; throws CLI::Error on clashing names.
void Build(Command& cmd, CLI::App* app, std::deque<Node>& nodes) {
  // A deque leaves n valid while the recursion below appends more nodes; a vector could move them.
  Node& n = nodes.emplace_back();
  n.cmd = &cmd;
  n.app = app;
  // Removes CLI11's own help flag, which would throw instead of returning; help is registered
  // further down as a plain flag.
  app->set_help_flag();
  // Unknown tokens are collected instead of raising an error, so that ParseCommandLine can word
  // the message itself.
  app->allow_extras();
  // At most one subcommand per level, which lets the selected commands be read as a single chain.
  app->require_subcommand(0, 1);
  app->add_option("positional_args", n.positional);

  std::set<std::string> names;
  std::set<std::string> shorts;
  auto add = [&](const std::shared_ptr<Option>& o, bool local) {
    // The first definition of a name is kept, so the order of the three loops below is the order
    // of precedence.
    if (!names.insert(o->name()).second) return;
    if (!o->shorthand().empty()) shorts.insert(o->shorthand());
    AddOption(n, o, local);
  };
  for (const auto& o : cmd.Flags().options()) add(o, true);
  for (const auto& o : cmd.PersistentFlags().options()) add(o, false);
  // Inherited options are registered again at this level, bound to the same Option object, so they
  // are accepted before or after the subcommand's name.
  for (const auto& o : cmd.InheritedOptions()) add(o, false);
  // A command that defines its own "help" option keeps it, and n.help stays null.
  if (!names.contains("help")) {
    n.help = app->add_flag(shorts.contains("h") ? "--help" : "-h,--help");
  }

  for (const auto& child : cmd.commands()) {
    CLI::App* sub = app->add_subcommand(child->Name(), child->short_help());
    for (const auto& a : child->aliases()) sub->alias(a);
    Build(*child, sub, nodes);
  }
}

void ResetTree(Command& cmd) {
  for (const auto& o : cmd.Flags().options()) o->Reset();
  for (const auto& o : cmd.PersistentFlags().options()) o->Reset();
  for (const auto& c : cmd.commands()) ResetTree(*c);
}

std::string UnknownFlagText(const std::string& token) {
  if (token.starts_with("--")) {
    // Cuts the value off: "--foo=1" is reported as "--foo".
    return "unknown flag: " + token.substr(0, token.find('='));
  }
  // For "-xyz" the letter reported is x, next to the whole token.
  const std::string name = token.size() > 1 ? token.substr(1, 1) : token;
  return fmt::format("unknown shorthand flag: '{}' in {}", name, token);
}

// Shorthand letter -> the long names it stands for anywhere in the tree.
void CollectShorthands(const Command& cmd, std::map<std::string, std::set<std::string>>& out) {
  // One letter may stand for different options in different commands, so all names are gathered;
  // Normalise expands a letter only when there is just one.
  for (const FlagSet* set : {&cmd.Flags(), &cmd.PersistentFlags()}) {
    for (const auto& o : set->options()) {
      if (!o->shorthand().empty()) out[o->shorthand()].insert(o->name());
    }
  }
  for (const auto& c : cmd.commands()) CollectShorthands(*c, out);
}

// "--name=" and "-n=value" in forms CLI11 reads as intended: an empty value is marked, and
// "-n=value" becomes "--name=value" when the letter stands for one option only.
std::string Normalise(const std::string& token,
                      const std::map<std::string, std::set<std::string>>& shorthands) {
  // The first "=" must also be the last character: "--name=" matches, "--name=a=" does not.
  if (token.starts_with("--") && token.size() > 2 && token.find('=') == token.size() - 1) {
    return token + std::string(kEmptyValue);
  }
  // With n standing for name, "-n=5" becomes "--name=5", and "-n=" gets the marker as its value.
  if (token.size() >= 3 && token[0] == '-' && token[1] != '-' && token[2] == '=') {
    auto it = shorthands.find(token.substr(1, 1));
    // A letter that is unknown or ambiguous leaves the token unchanged.
    if (it != shorthands.end() && it->second.size() == 1) {
      const std::string value = token.substr(3);
      return "--" + *it->second.begin() + "=" + (value.empty() ? std::string(kEmptyValue) : value);
    }
  }
  return token;
}

}  // namespace

// CLI11's errors are turned into out.error. The command is filled in on failure too, so the caller
// can print the usage text that fits.
ParsedLine ParseCommandLine(Command& root, const std::vector<std::string>& tokens) {
  ParsedLine out;
  out.cmd = &root;
  // Without this, values of an earlier line would remain and list options would keep growing.
  ResetTree(root);

  std::map<std::string, std::set<std::string>> shorthands;
  CollectShorthands(root, shorthands);
  std::vector<std::string> head;
  std::vector<std::string> tail;
  bool dashdash = false;
  for (const auto& t : tokens) {
    // Words after the first "--" never reach CLI11, so "-- --x -- y" yields the plain arguments
    // "--x", "--" and "y".
    if (dashdash) {
      tail.push_back(t);
    } else if (t == "--") {
      dashdash = true;
    } else {
      head.push_back(Normalise(t, shorthands));
    }
  }

  CLI::App app(root.short_help(), root.Name());
  std::deque<Node> nodes;
  try {
    Build(root, &app, nodes);
  } catch (const CLI::Error& e) {
    // Clashing names are a fault of the command definitions, reported before any token is looked
    // at.
    out.error = Error(fmt::format("invalid command tree: {}", e.what()));
    return out;
  }
  auto node_of = [&](const CLI::App* a) -> Node* {
    for (auto& n : nodes) {
      if (n.app == a) return &n;
    }
    return nullptr;
  };
  // The chain of selected commands, root first.
  auto chain = [&] {
    std::vector<Node*> c{&nodes.front()};
    for (;;) {
      // Without an argument this returns the subcommands met on the line, not all that are
      // defined.
      auto subs = c.back()->app->get_subcommands();
      if (subs.empty()) break;
      Node* n = node_of(subs.front());
      if (n == nullptr) break;
      c.push_back(n);
    }
    return c;
  };

  // CLI11 takes tokens from the back of the vector, so it expects them reversed.
  std::reverse(head.begin(), head.end());
  try {
    app.parse(head);
  } catch (const CLI::ArgumentMismatch& e) {
    // ArgumentMismatch derives from ParseError, so this handler has to stand first. The chain then
    // ends at the deepest command reached before the failure.
    out.cmd = chain().back()->cmd;
    const std::string what = e.what();
    out.error = Error("flag needs an argument: " + what.substr(0, what.find(':')));
    return out;
  } catch (const CLI::ParseError& e) {
    out.cmd = chain().back()->cmd;
    out.error = Error(e.what());
    return out;
  }

  const std::vector<Node*> selected = chain();
  Node& leaf = *selected.back();
  out.cmd = leaf.cmd;
  // All levels are checked before any value is stored, so an unknown flag or command leaves the
  // options at their defaults.
  for (Node* n : selected) {
    for (const auto& extra : n->app->remaining()) {
      out.error = Error(UnknownFlagText(extra));
      return out;
    }
    // A word left at an upper level stood before the subcommand: in "prog foo config" it is "foo"
    // that is unknown to "prog".
    if (n != &leaf && !n->positional.empty()) {
      out.error = Error(fmt::format("unknown command {} for {}", gotext::Quote(n->positional[0]),
                                    gotext::Quote(n->cmd->CommandPath())));
      return out;
    }
  }
  for (Node* n : selected) {
    // Help asked for at any level applies to the command finally selected.
    if (n->help != nullptr && n->help->count() > 0) out.help = true;
    for (const BoundOption& b : n->options) {
      // Unused options are passed over, so they keep their default and stay unchanged.
      if (b.cli->count() == 0) continue;
      // Ancestors accept their local options only when they are themselves the command to run: the
      // root's own "--version" before a subcommand is refused.
      if (b.local && n != &leaf) {
        out.error = Error("unknown flag: --" + b.opt->name());
        return out;
      }
      // Levels run from the root down, so a list given before and after the subcommand keeps that
      // order. Values set before a bad one stay until the next reset.
      for (const std::string& raw : b.cli->results()) {
        // Turns the marker added by Normalise back into the empty value the user gave.
        const std::string value = raw == kEmptyValue ? std::string() : raw;
        if (auto set = b.opt->Set(value); !set) {
          out.error = Error(fmt::format("invalid argument {} for {} flag: {}", gotext::Quote(value),
                                        gotext::Quote(b.opt->Spec()), set.error().text()));
          return out;
        }
      }
    }
  }
  // Words after "--" follow the ordinary ones, in the order they were typed.
  out.args = leaf.positional;
  out.args.insert(out.args.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace vozava::cli
