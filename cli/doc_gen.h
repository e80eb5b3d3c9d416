// Command reference generators: one manual page (roff, man(7)) or one markdown file per
// available command of a tree, and the RFC 2822 date the manual page header is built from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace vozava::cli {

// A point in time as written in its own zone: the calendar fields shown in documents.
struct DocDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC
};

// Parses "Mon, 02 Jan 2006 15:04:05 -0700" (RFC 2822 with a numeric zone); every field is
// checked, so "Tue, 31 Feb 2026 ..." fails.
[[nodiscard]] Result<DocDate> ParseRFC2822Z(std::string_view text);
// The current local time as a DocDate.
DocDate DocNow();
// "Jan 2026".
std::string MonthYear(const DocDate& d);
// The copyright years: "2026" when year is the current one, else "2021-2026".
std::string YearText(int year, int current_year);

// Fields of the manual page header; every page of a run carries the same header.
struct ManHeader {
  std::string title;    // the root command's name in upper case
  std::string section;  // "1"
  DocDate date;         // shown as "Jan 2026"
  std::string source;   // carries the year text
  std::string manual;   // "System Manager's Manual"
};

struct DocOptions {
  // Commands left out with their subtrees besides the unavailable ones (the parser's `help`).
  std::vector<const Command*> skip;
  // The date in the generation note of pages that carry one.
  DocDate now = DocNow();
};

// True when the generators write a page for cmd: available (not hidden, runnable or with
// available subcommands; a help topic without action is not) and not in skip.
bool DocumentedCommand(const Command& cmd, const DocOptions& opts);

// The manual page of one command, and the whole tree from cmd: subcommands (sorted by name)
// first, then cmd itself, each to <dir>/<command path joined by "-">.1, mode 0666 less the
// file-creation mask. dir must exist; the first failure ends the walk.
// The root command's page also has FILES (the configuration file search) and ENVIRONMENT (one
// variable per configuration key, and those the frame reads). When the walk starts at a root
// with configuration keys, it also writes the configuration file's page, <name>.yaml.5.
std::string ManPage(const Command& cmd, const ManHeader& header, const DocOptions& opts);
[[nodiscard]] Result<void> GenManTree(const Command& cmd, const ManHeader& header,
                                      const std::string& dir, const DocOptions& opts);

// The configuration keys of a root command: its visible persistent options but `config`,
// sorted by name. Each is read from the file, and from its environment variable.
std::vector<std::shared_ptr<Option>> ConfigKeys(const Command& root);
// The page of the root's configuration file (section 5, "File Formats Manual"): where it is
// found, precedence and value forms, then every key with its type, default, environment
// variable and help. header is the run's header; its section and manual are replaced.
std::string ConfigManPage(const Command& root, const ManHeader& header);

// The markdown reference of one command, and the tree from cmd into
// <dir>/<command path joined by "_">.md.
std::string MarkdownPage(const Command& cmd, const DocOptions& opts);
[[nodiscard]] Result<void> GenMarkdownTree(const Command& cmd, const std::string& dir,
                                           const DocOptions& opts);

}  // namespace vozava::cli
