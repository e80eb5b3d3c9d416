// Manual pages and markdown references generated from the command tree, written one file per
// available command.
#include "cli/doc_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/go_time.h"
#include "base/gotext.h"
#include "cli/conf.h"

namespace vozava::cli {
namespace {

// The position counts from 0 while DocDate::month counts from 1: ParseRFC2822Z adds 1 to the index
// found here, NoteDate and MonthYear subtract it again.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// ParseRFC2822Z needs one of these names at the start of a date but drops the index, so their
// order has no effect on the result.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
// Quoted in the error text of ParseRFC2822Z and not read by the parser, whose steps are written
// out by hand; a change of the accepted form has to be made in both places.
constexpr std::string_view kRFC2822Layout = "Mon, 02 Jan 2006 15:04:05 -0700";

// Inserted text is not scanned again, so a replacement may contain the character it replaces, as
// in '-' to "\-".
std::string Replace(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// Callers add their own line end after the result, so a text ending in line breaks leaves no blank
// line before a closing .RE, .fi or code fence.
std::string TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// "2-Jan-2006", the date of a generation note.
std::string NoteDate(const DocDate& d) {
  // The month must be 1 to 12, as ParseRFC2822Z and DocNow deliver it; 0 would index outside the
  // table.
  return fmt::format("{}-{}-{}", d.day, kMonths[d.month - 1], d.year);
}

// Options set on the command itself (local and own persistent ones) plus the help option,
// sorted by name: the "Options" of a page.
std::vector<std::shared_ptr<Option>> LocalOptions(const Command& cmd) {
  // The list is a copy, so the additions below do not change the command's own option set; the
  // Option objects themselves are shared.
  std::vector<std::shared_ptr<Option>> out = cmd.Flags().options();
  for (const auto& o : cmd.PersistentFlags().options()) {
    // An option present in both sets is listed once, from Flags().
    if (!cmd.Flags().Lookup(o->name())) out.push_back(o);
  }
  // A command that defines its own "help" option keeps it. Otherwise an entry is made for the page
  // alone, and it takes the short form "h" unless some option in AllOptions() already has it.
  if (std::none_of(out.begin(), out.end(), [](const auto& o) { return o->name() == "help"; })) {
    const auto all = cmd.AllOptions();
    const bool h_taken =
        std::any_of(all.begin(), all.end(), [](const auto& o) { return o->shorthand() == "h"; });
    out.push_back(std::make_shared<Option>("help", h_taken ? "" : "h", OptionType::Bool, false,
                                           "help for " + cmd.Name()));
  }
  return out;
}

// Takes the list by value, so filtering and sorting leave the caller's list alone. LocalOptions
// appends its entries unsorted and relies on this step for the page order.
std::vector<std::shared_ptr<Option>> Visible(std::vector<std::shared_ptr<Option>> opts) {
  std::erase_if(opts, [](const auto& o) { return o->hidden(); });
  std::stable_sort(opts.begin(), opts.end(),
                   [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return opts;
}

// Tells whether the default is the zero value of its type: empty text, false, 0, a zero duration
// or an empty list. FlagUsages then leaves out the "(default ...)" note. The last line assumes a
// list, so a type added to Option::Value needs its own test before it, or std::get throws.
bool IsZeroDefault(const Option& o) {
  const Option::Value& v = o.default_value();
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* b = std::get_if<bool>(&v)) return !*b;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) return d->count() == 0;
  return std::get<std::vector<std::string>>(v).empty();
}

// Option lines as the help output lays them out: "  -c, --config string   help (default ...)".
std::string FlagUsages(const std::vector<std::shared_ptr<Option>>& opts) {
  // Both columns are collected first, because the width of the left one is known only after the
  // last option.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& o : opts) {
    // Without a short form, six blanks fill the place of "  -c, ", so the long names start in the
    // same column.
    std::string left = o->shorthand().empty()
                           ? fmt::format("      --{}", o->name())
                           : fmt::format("  -{}, --{}", o->shorthand(), o->name());
    if (o->type() != OptionType::Bool) left += fmt::format(" {}", o->TypeName());
    width = std::max(width, left.size());
    std::string right = o->help();
    if (!IsZeroDefault(*o)) {
      right += o->type() == OptionType::String
                   ? fmt::format(" (default {})", gotext::Quote(o->DefaultText()))
                   : fmt::format(" (default {})", o->DefaultText());
    }
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // Pads to the widest left column plus three blanks: with a width of 24, a left part of 10
    // bytes gets 17 blanks. width is the maximum of these sizes, so the subtraction cannot wrap.
    out.append(width - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

// Subcommands that get a page of their own, sorted by name.
std::vector<const Command*> DocumentedChildren(const Command& cmd, const DocOptions& opts) {
  std::vector<const Command*> out;
  // Both the recursion of the tree writers and the SEE ALSO lists use this selection, so a page
  // refers to just those children that get a page.
  for (const Command* c : cmd.SortedCommands()) {
    if (DocumentedCommand(*c, opts)) out.push_back(c);
  }
  return out;
}

// Text for roff: backslashes become \e, a line that would read as a request (leading "." or
// "'") is guarded with \&.
std::string Roff(std::string_view text) {
  // Apply this once to raw text: a second pass would turn the "\e" of an escaped backslash into
  // "\ee". Hyphens pass unchanged; callers that want "\-" use Replace. The text is treated as
  // starting a line even when the caller puts it mid-line, where the zero-width \& does not show.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Paragraphs (separated by blank lines) as .PP blocks.
std::string RoffParagraphs(std::string_view text) {
  std::string out;
  const std::string trimmed = TrimRight(text);
  size_t pos = 0;
  // Each round takes the text up to the next blank line. For "a\n\n\nb" the first round yields "a"
  // and moves pos to 3; the second finds "\nb", whose leading line break is stripped below. After
  // the last paragraph pos is past the end, which stops the loop. An empty text gives no output.
  while (pos <= trimmed.size()) {
    size_t end = trimmed.find("\n\n", pos);
    if (end == std::string::npos) end = trimmed.size();
    std::string_view para = std::string_view(trimmed).substr(pos, end - pos);
    while (!para.empty() && para.front() == '\n') para.remove_prefix(1);
    if (!para.empty()) out += ".PP\n" + Roff(para) + "\n";
    pos = end + 2;
  }
  return out;
}

// One quoted macro argument, so a title with blanks stays a single field of .TH. Inside such an
// argument roff reads a doubled quote as one quote character.
std::string RoffQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Roff(text)) {
    if (c == '"') {
      out += "\"\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One block per option: the names in bold, the default, then the help indented by 4. A string
// option "log-level" with short form "l" and default info gives \fB\-l\fP,
// \fB\-\-log\-level\fP="info". The "\-" prints a real minus sign, so the option can be copied from
// the page.
std::string ManOptions(const std::vector<std::shared_ptr<Option>>& opts) {
  std::string out;
  for (const auto& o : opts) {
    const std::string name = Replace(o->name(), '-', "\\-");
    std::string line = o->shorthand().empty()
                           ? fmt::format("\\fB\\-\\-{}\\fP", name)
                           : fmt::format("\\fB\\-{}\\fP, \\fB\\-\\-{}\\fP", o->shorthand(), name);
    if (o->type() == OptionType::Bool) {
      line += fmt::format("[={}]", o->DefaultText());
    } else if (o->type() == OptionType::String) {
      // Quoting comes before Roff, so that backslashes added by the quoting are escaped for roff
      // as well.
      line += "=" + Roff(gotext::Quote(o->DefaultText()));
    } else {
      line += "=" + Roff(o->DefaultText());
    }
    out += fmt::format(".PP\n{}\n.RS 4\n{}\n.RE\n", line, Roff(TrimRight(o->help())));
  }
  return out;
}

// "app config show" becomes "app-config-show". GenManTree names the files this way and ManPage its
// NAME and SEE ALSO entries, so a reference matches the page it points to.
std::string DashPath(const Command& cmd) {
  return Replace(cmd.CommandPath(), ' ', "-");
}

// The markdown counterpart: "app config" becomes "app_config", used for the file name and for the
// links between pages.
std::string UnderscorePath(const Command& cmd) {
  return Replace(cmd.CommandPath(), ' ', "_");
}

// Creates or truncates path (mode 0666 less the file-creation mask) and writes content.
Result<void> WriteDocFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  while (!content.empty()) {
    // write may take fewer bytes than asked; the part written is cut off the front below and the
    // loop goes on with the rest.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "write " + path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // A failed close is reported too, since some file systems deliver a delayed write error only
  // here.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

// Reads exactly n digits.
bool Digits(std::string_view& s, size_t n, int& out) {
  // s moves forward only on success, while out may hold a partial number after a failure, so
  // callers must not use it then. The largest n used here is 4, which keeps out far from overflow.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Consumes lit from the front of s, or leaves s as it is and returns false.
bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Consumes the first table entry that s starts with and returns its index from 0, or -1 with s
// unchanged. The entries in both tables are distinct and three letters long, so none can hide
// another.
template <size_t N>
int Name(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (s.starts_with(names[i])) {
      s.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// "\-\-name": an option's long form in roff.
std::string RoffLongOption(std::string_view name) {
  return "\\-\\-" + Replace(name, '-', "\\-");
}

// The directories searched for the configuration file, in search order, as the frame searches
// them ($HOME/.local/<common name> first, then /etc/<common name>).
std::vector<std::string> ConfigDirs(const Command& root) {
  // The directory name comes from the root's "commonname" annotation; when that is missing or
  // empty, the root command's own name is used.
  const auto& ann = root.annotations();
  const auto common = ann.find("commonname");
  const std::string name =
      common != ann.end() && !common->second.empty() ? common->second : root.Name();
  // "$HOME" stays as text for the reader of the page and is not expanded. Callers rely on the
  // positions: index 0 is the user's directory, index 1 the system's.
  return {"$HOME/.local/" + name, "/etc/" + name};
}

std::string ExtensionOrder() {
  return fmt::format("{}", fmt::join(SupportedExts(), ", "));
}

// The variable of a key under the registry's default replacer ("-" to "_"), which both programs
// keep.
std::string EnvVariable(const Option& o) {
  // ManEnvironment and ConfigManPage both get their names here, so the two pages show the same
  // variable for a key.
  return EnvNameFor(o.name(), RegistryOptions{}.env_replacer);
}

// The search described in prose, shared by the FILES section and the configuration file's page.
std::string ConfigSearchText(const Command& root) {
  const auto dirs = ConfigDirs(root);
  // The result is already roff text, with the option name escaped by RoffLongOption, so it must
  // not go through Roff again. It has no line end; callers may add a sentence to it.
  return fmt::format(
      "Unless {} or the variable CONFIG names a file, the first of {}/{}.<ext> and {}/{}.<ext> "
      "that exists is read, <ext> being tried in the order {}. The extension selects the format.",
      RoffLongOption("config"), dirs[0], root.Name(), dirs[1], root.Name(), ExtensionOrder());
}

bool IsService(const Command& root) {
  const auto type = root.annotations().find("type");
  return type != root.annotations().end() && type->second == "service";
}

std::string ManFiles(const Command& root) {
  // The reference to the section 5 page depends on the same test by which GenManTree writes that
  // page, so it does not point to a page that was not generated.
  const bool keys = !ConfigKeys(root).empty();
  std::string out = ".SH FILES\n";
  const auto dirs = ConfigDirs(root);
  out += fmt::format(".TP\n.I {}/{}.<ext>\nThe user's configuration file.\n", dirs[0], root.Name());
  out +=
      fmt::format(".TP\n.I {}/{}.<ext>\nThe system's configuration file.\n", dirs[1], root.Name());
  out += ".PP\n" + ConfigSearchText(root);
  if (keys) out += fmt::format(" Its keys are described in \\fB{}.yaml\\fP(5).", root.Name());
  return out + "\n";
}

std::string ManEnvironment(const Command& root) {
  std::string out = ".SH ENVIRONMENT\n";
  const auto keys = ConfigKeys(root);
  if (!keys.empty()) {
    out +=
        ".PP\nEach configuration key is also read from the environment variable named by the "
        "key in upper case, with \"\\-\" replaced by \"_\". A variable that is set and not empty "
        "overrides the configuration file; the option given on the command line overrides the "
        "variable.\n";
    for (const auto& o : keys) {
      out +=
          fmt::format(".TP\n.B {}\nSets \\fB{}\\fP.\n", EnvVariable(*o), RoffLongOption(o->name()));
    }
  }
  // CONFIG has an entry of its own because ConfigKeys leaves out the "config" option, so the loop
  // above does not list it.
  out += fmt::format(".TP\n.B CONFIG\nThe configuration file to read when {} is not given.\n",
                     RoffLongOption("config"));
  out += fmt::format(".TP\n.B HOME\nThe user's configuration file is searched in {}.\n",
                     ConfigDirs(root)[0]);
  out += fmt::format(
      ".TP\n.B TMPDIR\nDirectory of temporary files (\\fB{} config show\\fP writes there); /tmp "
      "when unset or empty.\n",
      root.Name());
  if (IsService(root)) {
    out +=
        ".TP\n.B NOTIFY_SOCKET\nSet by systemd for a unit of Type=notify: the service reports "
        "there when it is ready and when it stops.\n"
        ".TP\n.B WATCHDOG_USEC, WATCHDOG_PID\nSet by systemd for a unit with WatchdogSec=: the "
        "interval in which the service sends its keep-alive.\n"
        ".TP\n.B LISTEN_FDS, LISTEN_PID\nSet by systemd when a socket unit hands its listening "
        "socket over to the service.\n";
  }
  return out;
}

}  // namespace

// Reads the text from left to right, each helper consuming its part of s, then checks the ranges.
// "Mon, 02 Jan 2006 15:04:05 -0700" gives day 2, month 1, year 2006 and an offset of -420 minutes.
// Field widths are fixed: a day written "2" is refused.
Result<DocDate> ParseRFC2822Z(std::string_view text) {
  // Captures text, not s, so the message quotes the whole input however much has been consumed.
  const auto bad = [text]() {
    return Fail(Error(fmt::format("parsing time {} as {}: not a date in RFC 2822 form",
                                  gotext::Quote(text), gotext::Quote(kRFC2822Layout))));
  };
  std::string_view s = text;
  DocDate d;
  int month = 0;
  int day = 0;
  int zh = 0;
  int zm = 0;
  if (Name(s, kWeekdays) < 0 || !Literal(s, ", ") || !Digits(s, 2, day) || !Literal(s, " ")) {
    return bad();
  }
  month = Name(s, kMonths);
  if (month < 0 || !Literal(s, " ") || !Digits(s, 4, d.year) || !Literal(s, " ")) {
    return bad();
  }
  if (!Digits(s, 2, d.hour) || !Literal(s, ":") || !Digits(s, 2, d.minute) || !Literal(s, ":") ||
      !Digits(s, 2, d.second) || !Literal(s, " ")) {
    return bad();
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return bad();
  // The sign is kept apart from the hours because "-0030" has hour 0, which cannot carry it; the
  // offset becomes -(0 * 60 + 30) = -30.
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  // Text left after the zone, even a blank, makes the date invalid.
  if (!Digits(s, 2, zh) || !Digits(s, 2, zm) || !s.empty()) return bad();
  d.month = static_cast<unsigned>(month + 1);
  const std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 31 Apr, or 29 Feb outside a leap year. A
  // leap second written as 60 is refused too.
  if (!ymd.ok() || d.hour > 23 || d.minute > 59 || d.second > 59 || zm > 59) return bad();
  d.day = static_cast<unsigned>(day);
  d.offset_minutes = sign * (zh * 60 + zm);
  return d;
}

// The current time in the local zone, in the conventions of ParseRFC2822Z: tm_year counts from
// 1900 and tm_mon from 0, hence the corrections. tm_gmtoff is in seconds east of UTC, so 3600
// becomes 60, the same as "+0100".
DocDate DocNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  DocDate d;
  d.year = local.tm_year + 1900;
  d.month = static_cast<unsigned>(local.tm_mon + 1);
  d.day = static_cast<unsigned>(local.tm_mday);
  d.hour = local.tm_hour;
  d.minute = local.tm_min;
  d.second = local.tm_sec;
  d.offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  return d;
}

// "Jan 2006", the date field of .TH; the month must be 1 to 12.
std::string MonthYear(const DocDate& d) {
  return fmt::format("{} {}", kMonths[d.month - 1], d.year);
}

// A single year when both are equal, else a range: 2020 and 2024 give "2020-2024".
std::string YearText(int year, int current_year) {
  if (year == current_year) return fmt::format("{}", year);
  return fmt::format("{}-{}", year, current_year);
}

// Skipped commands are matched by address, not by name. Since the tree writers descend through
// DocumentedChildren, skipping a command also drops everything below it.
bool DocumentedCommand(const Command& cmd, const DocOptions& opts) {
  if (std::find(opts.skip.begin(), opts.skip.end(), &cmd) != opts.skip.end()) return false;
  return cmd.IsAvailableCommand();
}

std::string ManPage(const Command& cmd, const ManHeader& header, const DocOptions& opts) {
  // .TH resets hyphenation: .nh after it keeps option names and paths whole.
  std::string out = fmt::format(".TH {} {} {} {} {}\n", RoffQuoted(header.title),
                                RoffQuoted(header.section), RoffQuoted(MonthYear(header.date)),
                                RoffQuoted(header.source), RoffQuoted(header.manual));
  // Left-aligned text goes with .nh: words that are not hyphenated would otherwise be spread by
  // wide gaps to fill the line.
  out += ".nh\n.ad l\n";

  out += ".SH NAME\n";
  // Tools that index manual pages expect the form "name \- summary" on this line.
  out += fmt::format("{} \\- {}\n", Replace(DashPath(cmd), '-', "\\-"), Roff(cmd.short_help()));

  out += ".SH SYNOPSIS\n";
  out += fmt::format("\\fB{}\\fP\n", Roff(cmd.UseLine()));

  out += ".SH DESCRIPTION\n";
  out += RoffParagraphs(cmd.long_help().empty() ? cmd.short_help() : cmd.long_help());

  // Visible has to run last, as LocalOptions adds the help option at the end, and a command whose
  // options are all hidden then gets no section.
  const auto local = Visible(LocalOptions(cmd));
  if (!local.empty()) out += ".SH OPTIONS\n" + ManOptions(local);
  const auto inherited = Visible(cmd.InheritedOptions());
  if (!inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + ManOptions(inherited);
  }

  const bool root = cmd.parent() == nullptr;
  if (root) out += ManEnvironment(cmd) + ManFiles(cmd);

  if (!cmd.example().empty()) {
    // .nf keeps the line breaks of the example and .fi turns filling on again. Roff is still
    // needed, since lines starting with a dot are requests in this mode too.
    out += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + Roff(TrimRight(cmd.example())) + "\n.fi\n.RE\n";
  }

  std::vector<std::string> see_also;
  if (!root) {
    // Parent and children are cited in header.section, because GenManTree passes one header down
    // the whole tree.
    see_also.push_back(fmt::format("\\fB{}({})\\fP", DashPath(*cmd.parent()), header.section));
  }
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    see_also.push_back(fmt::format("\\fB{}({})\\fP", DashPath(*c), header.section));
  }
  if (root && !ConfigKeys(cmd).empty()) {
    see_also.push_back(fmt::format("\\fB{}.yaml(5)\\fP", cmd.Name()));
  }
  if (!see_also.empty()) out += fmt::format(".SH SEE ALSO\n.PP\n{}\n", fmt::join(see_also, ", "));

  if (!cmd.disable_auto_gen_tag()) {
    out += fmt::format(".SH HISTORY\n.PP\n{} Auto generated by {}\n", NoteDate(header.date),
                       Roff(cmd.Root().Name()));
  }
  return out;
}

// The visible persistent options of the root, sorted by name. "config" is left out because it
// names the file itself and so cannot be a key in it. An empty result also suppresses the section
// 5 page and the references to it.
std::vector<std::shared_ptr<Option>> ConfigKeys(const Command& root) {
  auto keys = Visible(root.PersistentFlags().options());
  std::erase_if(keys, [](const auto& o) { return o->name() == "config"; });
  return keys;
}

std::string ConfigManPage(const Command& root, const ManHeader& header) {
  const std::string name = root.Name();
  const auto dirs = ConfigDirs(root);
  const auto keys = ConfigKeys(root);
  // The section is fixed at 5, whatever header.section says, and matches the ".yaml.5" file name
  // in GenManTree.
  std::string out = fmt::format(".TH {} \"5\" {} {} \"File Formats Manual\"\n",
                                RoffQuoted(header.title + ".YAML"),
                                RoffQuoted(MonthYear(header.date)), RoffQuoted(header.source));
  out += ".nh\n.ad l\n";
  out += fmt::format(".SH NAME\n{}.yaml \\- configuration file of {}\n", name, name);
  out += fmt::format(".SH SYNOPSIS\n.I {}/{}.yaml\n.br\n.I {}/{}.yaml\n", dirs[0], name, dirs[1],
                     name);

  out += ".SH DESCRIPTION\n";
  out += fmt::format(".PP\n\\fB{}\\fP reads its settings from one configuration file. {}\n", name,
                     ConfigSearchText(root));
  out += fmt::format(
      ".PP\nEach key sets the option of \\fB{}\\fP(1) of the same name. The option given on the "
      "command line overrides the key's environment variable, the variable overrides the file, "
      "and the file overrides the option's default. Keys are case-insensitive; a key may also be "
      "written nested at its dashes (\\fBlog\\-level\\fP as \\fBlog\\fP with \\fBlevel\\fP below "
      "it).\n",
      name);
  // The notes on durations and lists are added only when some key has that type. They continue one
  // sentence, which the full stop further down closes.
  const auto has = [&keys](OptionType t) {
    return std::any_of(keys.begin(), keys.end(), [t](const auto& o) { return o->type() == t; });
  };
  out += ".PP\nValues of type bool are true or false";
  if (has(OptionType::Duration)) {
    out += "; a duration is written as 300ms, 30s, 1m30s or 2h (a bare number counts seconds)";
  }
  if (has(OptionType::StringSlice)) {
    out += "; a list of strings is a sequence, or one text whose items are separated by blanks";
  }
  out += ".\n";
  out += fmt::format(
      ".PP\n\\fB{0} generate config yaml\\fP writes a file with every key, its help and the "
      "value in effect; \\fB{0} config show yaml\\fP shows the settings in effect.\n",
      name);

  out += ".SH KEYS\n";
  for (const auto& o : keys) {
    // Text defaults are quoted so that an empty one remains visible; Roff follows at the output,
    // after the quoting.
    std::string def =
        o->type() == OptionType::String ? gotext::Quote(o->DefaultText()) : o->DefaultText();
    out += fmt::format(".TP\n\\fB{}\\fP ({}, default {}; variable {})\n{}\n",
                       Replace(o->name(), '-', "\\-"), o->TypeName(), Roff(def), EnvVariable(*o),
                       Roff(TrimRight(o->help())));
  }
  out += fmt::format(".SH SEE ALSO\n.PP\n\\fB{}(1)\\fP\n", name);
  return out;
}

Result<void> GenManTree(const Command& cmd, const ManHeader& header, const std::string& dir,
                        const DocOptions& opts) {
  // Children are written before their parent. dir must already exist, since WriteDocFile creates
  // files but no directories.
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    VZ_CHECK(GenManTree(*c, header, dir, opts));
  }
  // Recursive calls have a parent, so the page of the configuration file is written at most once
  // per tree.
  if (cmd.parent() == nullptr && !ConfigKeys(cmd).empty()) {
    VZ_CHECK(
        WriteDocFile(fmt::format("{}/{}.yaml.5", dir, cmd.Name()), ConfigManPage(cmd, header)));
  }
  return WriteDocFile(fmt::format("{}/{}.{}", dir, DashPath(cmd), header.section),
                      ManPage(cmd, header, opts));
}

std::string MarkdownPage(const Command& cmd, const DocOptions& opts) {
  std::string out = fmt::format("## {}\n\n{}\n\n", cmd.CommandPath(), cmd.short_help());
  if (!cmd.long_help().empty()) out += fmt::format("### Synopsis\n\n{}\n\n", cmd.long_help());
  if (cmd.Runnable()) out += fmt::format("```\n{}\n```\n\n", cmd.UseLine());
  if (!cmd.example().empty()) {
    out += fmt::format("### Examples\n\n```\n{}\n```\n\n", TrimRight(cmd.example()));
  }
  const auto local = Visible(LocalOptions(cmd));
  // The closing fence follows the placeholder directly because FlagUsages ends each line with a
  // line break. The example above is trimmed instead and gets its line break from the format.
  if (!local.empty()) out += fmt::format("### Options\n\n```\n{}```\n\n", FlagUsages(local));
  const auto inherited = Visible(cmd.InheritedOptions());
  if (!inherited.empty()) {
    out += fmt::format("### Options inherited from parent commands\n\n```\n{}```\n\n",
                       FlagUsages(inherited));
  }

  std::vector<const Command*> see_also;
  // The parent comes first, then the children in name order.
  if (cmd.parent() != nullptr) see_also.push_back(cmd.parent());
  for (const Command* c : DocumentedChildren(cmd, opts)) see_also.push_back(c);
  if (!see_also.empty()) {
    out += "### SEE ALSO\n\n";
    for (const Command* c : see_also) {
      // The link target is built as GenMarkdownTree builds its file names, and has no directory
      // because the pages lie side by side in one.
      out += fmt::format("* [{}]({}.md)\t - {}\n", c->CommandPath(), UnderscorePath(*c),
                         c->short_help());
    }
    out += "\n";
  }
  if (!cmd.disable_auto_gen_tag()) {
    // The date comes from opts.now here, while ManPage takes it from its header; a caller wanting
    // equal dates in both must set both.
    out +=
        fmt::format("###### Auto generated by {} on {}\n", cmd.Root().Name(), NoteDate(opts.now));
  }
  return out;
}

// The markdown counterpart of GenManTree, with the same order and selection but no page for the
// configuration file.
Result<void> GenMarkdownTree(const Command& cmd, const std::string& dir, const DocOptions& opts) {
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    VZ_CHECK(GenMarkdownTree(*c, dir, opts));
  }
  return WriteDocFile(fmt::format("{}/{}.md", dir, UnderscorePath(cmd)), MarkdownPage(cmd, opts));
}

}  // namespace vozava::cli
