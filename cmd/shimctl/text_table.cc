// The bordered text table of the inspection client.
#include "cmd/shimctl/text_table.h"

#include <algorithm>
#include <regex>
#include <utility>

#include "base/utf8.h"

namespace vozava::shimctl {
namespace {

// Builds the table in two passes: the first splits cells into lines and widens each column to its
// longest header or line, the second pads everything to those widths. Widths are terminal columns,
// not bytes. The split lines are views into the caller's rows, which must stay unchanged until the
// text is done. An empty cell still yields one empty line.
std::vector<std::string_view> Lines(std::string_view cell) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = cell.find('\n');
    lines.push_back(cell.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    cell.remove_prefix(nl + 1);
  }
}

// Changes ASCII letters and underscores only, so UTF-8 bytes pass through: "pod_id" becomes "POD
// ID".
std::string HeaderText(std::string_view h) {
  std::string out(h);
  for (char& c : out) {
    if (c == '_') c = ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The 2 covers the blank on each side of a cell: width 3 gives "+-----+".
std::string Border(const std::vector<size_t>& widths) {
  std::string out = "+";
  for (size_t w : widths) {
    out.append(w + 2, '-');
    out += '+';
  }
  out += '\n';
  return out;
}

}  // namespace

// rune.width counts bytes and utf8::Width columns: a three-byte wide character moves i by 3 but
// adds 2.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune rune = utf8::DecodeRune(s.substr(i));
    width += static_cast<size_t>(utf8::Width(rune.r));
    i += rune.width;
  }
  return width;
}

// "-1,234.5" matches; "1,23" and "1." do not.
bool IsPlainNumber(std::string_view s) {
  static const std::regex kNumber("-?([0-9]{1,3}(,[0-9]{3})*|[0-9]+)(\\.[0-9]+)?");
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
  return std::regex_match(s.begin(), s.end(), kNumber);
}

std::string TableText(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> heads;
  std::vector<size_t> widths;
  for (const auto& h : header) {
    heads.push_back(HeaderText(h));
    widths.push_back(DisplayWidth(heads.back()));
  }
  std::vector<std::vector<std::vector<std::string_view>>> cells;
  for (const auto& row : rows) {
    auto& split = cells.emplace_back();
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      split.push_back(Lines(row[c]));
      for (auto line : split.back()) widths[c] = std::max(widths[c], DisplayWidth(line));
    }
  }

  const std::string border = Border(widths);
  std::string out = border;
  out += '|';
  for (size_t c = 0; c < heads.size(); ++c) {
    // An odd pad puts the extra blank on the right: pad 3 gives 2 before and 3 after.
    const size_t pad = widths[c] - DisplayWidth(heads[c]);
    out.append(pad / 2 + 1, ' ');
    out += heads[c];
    out.append(pad - pad / 2 + 1, ' ');
    out += '|';
  }
  out += '\n';
  out += border;

  for (const auto& row : cells) {
    size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += '|';
      for (size_t c = 0; c < widths.size(); ++c) {
        std::string_view line;
        if (c < row.size() && l < row[c].size()) line = row[c][l];
        // Cannot wrap below zero, as the first pass measured this line too.
        const size_t pad = widths[c] - DisplayWidth(line);
        out += ' ';
        if (IsPlainNumber(line)) {
          out.append(pad, ' ');
          out += line;
        } else {
          out += line;
          out.append(pad, ' ');
        }
        out += " |";
      }
      out += '\n';
    }
  }
  out += border;
  return out;
}

}  // namespace vozava::shimctl
