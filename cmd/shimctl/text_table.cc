// The bordered text table of the inspection client.
#include "cmd/shimctl/text_table.h"

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <utility>

namespace vozava::shimctl {
namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte yields U+FFFD and length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = 0;      // length of the sequence
  char32_t r = 0;    // bits of the lead byte
  char32_t min = 0;  // smallest rune of that length (longer forms are invalid)
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n;
  return r;
}

bool InRanges(char32_t r, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [r](const auto& range) { return r >= range.first && r <= range.second; });
}

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (InRanges(r, {{0x0300, 0x036F},
                   {0x0483, 0x0489},
                   {0x0591, 0x05BD},
                   {0x0610, 0x061A},
                   {0x064B, 0x065F},
                   {0x1AB0, 0x1AFF},
                   {0x1DC0, 0x1DFF},
                   {0x200B, 0x200F},
                   {0x2028, 0x202E},
                   {0x2060, 0x2064},
                   {0x20D0, 0x20FF},
                   {0xFE00, 0xFE0F},
                   {0xFE20, 0xFE2F},
                   {0xFEFF, 0xFEFF}})) {
    return 0;
  }
  if (InRanges(r, {{0x1100, 0x115F},
                   {0x2E80, 0x303E},
                   {0x3041, 0x33FF},
                   {0x3400, 0x4DBF},
                   {0x4E00, 0x9FFF},
                   {0xA000, 0xA4CF},
                   {0xAC00, 0xD7A3},
                   {0xF900, 0xFAFF},
                   {0xFE30, 0xFE4F},
                   {0xFF00, 0xFF60},
                   {0xFFE0, 0xFFE6},
                   {0x1F300, 0x1F64F},
                   {0x1F900, 0x1F9FF},
                   {0x20000, 0x3FFFD}})) {
    return 2;
  }
  return 1;
}

std::vector<std::string_view> Lines(std::string_view cell) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = cell.find('\n');
    lines.push_back(cell.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    cell.remove_prefix(nl + 1);
  }
}

std::string HeaderText(std::string_view h) {
  std::string out(h);
  for (char& c : out) {
    if (c == '_') c = ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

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

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    width += static_cast<size_t>(RuneWidth(DecodeRune(s, i, len)));
  }
  return width;
}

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
