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

namespace vozava::cli {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::string_view kRFC2822Layout = "Mon, 02 Jan 2006 15:04:05 -0700";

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

std::string TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// "2-Jan-2006", the date of a generation note.
std::string NoteDate(const DocDate& d) {
  return fmt::format("{}-{}-{}", d.day, kMonths[d.month - 1], d.year);
}

// Options set on the command itself (local and own persistent ones) plus the help option,
// sorted by name: the "Options" of a page.
std::vector<std::shared_ptr<Option>> LocalOptions(const Command& cmd) {
  std::vector<std::shared_ptr<Option>> out = cmd.Flags().options();
  for (const auto& o : cmd.PersistentFlags().options()) {
    if (!cmd.Flags().Lookup(o->name())) out.push_back(o);
  }
  if (std::none_of(out.begin(), out.end(), [](const auto& o) { return o->name() == "help"; })) {
    const auto all = cmd.AllOptions();
    const bool h_taken =
        std::any_of(all.begin(), all.end(), [](const auto& o) { return o->shorthand() == "h"; });
    out.push_back(std::make_shared<Option>("help", h_taken ? "" : "h", OptionType::Bool, false,
                                           "help for " + cmd.Name()));
  }
  return out;
}

std::vector<std::shared_ptr<Option>> Visible(std::vector<std::shared_ptr<Option>> opts) {
  std::erase_if(opts, [](const auto& o) { return o->hidden(); });
  std::stable_sort(opts.begin(), opts.end(),
                   [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return opts;
}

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
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& o : opts) {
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
    out.append(width - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

// Subcommands that get a page of their own, sorted by name.
std::vector<const Command*> DocumentedChildren(const Command& cmd, const DocOptions& opts) {
  std::vector<const Command*> out;
  for (const Command* c : cmd.SortedCommands()) {
    if (DocumentedCommand(*c, opts)) out.push_back(c);
  }
  return out;
}

// Text for roff: backslashes become \e, a line that would read as a request (leading "." or
// "'") is guarded with \&.
std::string Roff(std::string_view text) {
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
      line += "=" + Roff(gotext::Quote(o->DefaultText()));
    } else {
      line += "=" + Roff(o->DefaultText());
    }
    out += fmt::format(".PP\n{}\n.RS 4\n{}\n.RE\n", line, Roff(TrimRight(o->help())));
  }
  return out;
}

std::string DashPath(const Command& cmd) {
  return Replace(cmd.CommandPath(), ' ', "-");
}

std::string UnderscorePath(const Command& cmd) {
  return Replace(cmd.CommandPath(), ' ', "_");
}

// Creates or truncates path (mode 0666 less the file-creation mask) and writes content.
Result<void> WriteDocFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "write " + path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

// Reads exactly n digits.
bool Digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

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

}  // namespace

Result<DocDate> ParseRFC2822Z(std::string_view text) {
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
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  if (!Digits(s, 2, zh) || !Digits(s, 2, zm) || !s.empty()) return bad();
  d.month = static_cast<unsigned>(month + 1);
  const std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || d.hour > 23 || d.minute > 59 || d.second > 59 || zm > 59) return bad();
  d.day = static_cast<unsigned>(day);
  d.offset_minutes = sign * (zh * 60 + zm);
  return d;
}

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

std::string MonthYear(const DocDate& d) {
  return fmt::format("{} {}", kMonths[d.month - 1], d.year);
}

std::string YearText(int year, int current_year) {
  if (year == current_year) return fmt::format("{}", year);
  return fmt::format("{}-{}", year, current_year);
}

bool DocumentedCommand(const Command& cmd, const DocOptions& opts) {
  if (std::find(opts.skip.begin(), opts.skip.end(), &cmd) != opts.skip.end()) return false;
  return cmd.IsAvailableCommand();
}

std::string ManPage(const Command& cmd, const ManHeader& header, const DocOptions& opts) {
  std::string out = ".nh\n";
  out += fmt::format(".TH {} {} {} {} {}\n", RoffQuoted(header.title), RoffQuoted(header.section),
                     RoffQuoted(MonthYear(header.date)), RoffQuoted(header.source),
                     RoffQuoted(header.manual));
  out += ".ad l\n";

  out += ".SH NAME\n";
  out += fmt::format("{} \\- {}\n", Replace(DashPath(cmd), '-', "\\-"), Roff(cmd.short_help()));

  out += ".SH SYNOPSIS\n";
  out += fmt::format("\\fB{}\\fP\n", Roff(cmd.UseLine()));

  out += ".SH DESCRIPTION\n";
  out += RoffParagraphs(cmd.long_help().empty() ? cmd.short_help() : cmd.long_help());

  const auto local = Visible(LocalOptions(cmd));
  if (!local.empty()) out += ".SH OPTIONS\n" + ManOptions(local);
  const auto inherited = Visible(cmd.InheritedOptions());
  if (!inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + ManOptions(inherited);
  }

  if (!cmd.example().empty()) {
    out += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + Roff(TrimRight(cmd.example())) + "\n.fi\n.RE\n";
  }

  std::vector<std::string> see_also;
  if (cmd.parent() != nullptr) {
    see_also.push_back(fmt::format("\\fB{}({})\\fP", DashPath(*cmd.parent()), header.section));
  }
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    see_also.push_back(fmt::format("\\fB{}({})\\fP", DashPath(*c), header.section));
  }
  if (!see_also.empty()) out += fmt::format(".SH SEE ALSO\n.PP\n{}\n", fmt::join(see_also, ", "));

  if (!cmd.disable_auto_gen_tag()) {
    out += fmt::format(".SH HISTORY\n.PP\n{} Auto generated by {}\n", NoteDate(header.date),
                       Roff(cmd.Root().Name()));
  }
  return out;
}

Result<void> GenManTree(const Command& cmd, const ManHeader& header, const std::string& dir,
                        const DocOptions& opts) {
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    VZ_CHECK(GenManTree(*c, header, dir, opts));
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
  if (!local.empty()) out += fmt::format("### Options\n\n```\n{}```\n\n", FlagUsages(local));
  const auto inherited = Visible(cmd.InheritedOptions());
  if (!inherited.empty()) {
    out += fmt::format("### Options inherited from parent commands\n\n```\n{}```\n\n",
                       FlagUsages(inherited));
  }

  std::vector<const Command*> see_also;
  if (cmd.parent() != nullptr) see_also.push_back(cmd.parent());
  for (const Command* c : DocumentedChildren(cmd, opts)) see_also.push_back(c);
  if (!see_also.empty()) {
    out += "### SEE ALSO\n\n";
    for (const Command* c : see_also) {
      out += fmt::format("* [{}]({}.md)\t - {}\n", c->CommandPath(), UnderscorePath(*c),
                         c->short_help());
    }
    out += "\n";
  }
  if (!cmd.disable_auto_gen_tag()) {
    out +=
        fmt::format("###### Auto generated by {} on {}\n", cmd.Root().Name(), NoteDate(opts.now));
  }
  return out;
}

Result<void> GenMarkdownTree(const Command& cmd, const std::string& dir, const DocOptions& opts) {
  for (const Command* c : DocumentedChildren(cmd, opts)) {
    VZ_CHECK(GenMarkdownTree(*c, dir, opts));
  }
  return WriteDocFile(fmt::format("{}/{}.md", dir, UnderscorePath(cmd)), MarkdownPage(cmd, opts));
}

}  // namespace vozava::cli
