// Block-style YAML text of an output tree.
#include "base/yaml_text.h"

#include <regex>

#include <fmt/format.h>

#include "base/escape.h"

namespace vozava {
namespace {

constexpr int kIndent = 4;

// A block nested under a mapping key aligns to the next multiple of the indentation.
int Nested(int indent) {
  // Always deeper than `indent`: 0 gives 4, 4 gives 8, and 6, a map inside a list item at 4, gives
  // 8.
  return kIndent * ((indent + kIndent) / kIndent);
}

// Empty lists and maps do not count: they are written as [] or {} on the line of their key or
// dash, like scalars.
bool IsContainer(const OutNode& n) {
  return (n.kind == OutNode::Kind::List && !n.items.empty()) ||
         (n.kind == OutNode::Kind::Map && !n.fields.empty());
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ScalarOf(const OutNode& n) {
  switch (n.kind) {
    case OutNode::Kind::Null:
      return "null";
    case OutNode::Kind::Bool:
      return n.boolean ? "true" : "false";
    case OutNode::Kind::Number:
    case OutNode::Kind::Time:
      return n.text;  // a number or a timestamp, written plain
    case OutNode::Kind::Text:
      return YAMLScalar(n.text);
    case OutNode::Kind::List:
      return "[]";
    case OutNode::Kind::Map:
      return "{}";
  }
  return "null";
}

// Writes a tree as block YAML; `path_` holds the mapping keys down to the entry written.
class Emitter {
 public:
  Emitter(YAMLKeys keys, const YAMLCommented& commented) : keys_(keys), commented_(commented) {}

  std::string Document(const OutNode& node) {
    std::string out;
    if (!IsContainer(node)) {
      out = ScalarOf(node);
      out += '\n';
    } else if (node.kind == OutNode::Kind::Map) {
      Map(out, node, 0, false);
    } else {
      List(out, node, 0, false);
    }
    return out;
  }

 private:
  // A value after "key:".
  void Value(std::string& out, const OutNode& v, int map_indent) {
    if (!IsContainer(v)) {
      out += ' ';
      out += ScalarOf(v);
      out += '\n';
      return;
    }
    out += '\n';
    if (v.kind == OutNode::Kind::Map) {
      Map(out, v, Nested(map_indent), false);
    } else {
      List(out, v, Nested(map_indent), false);
    }
  }

  // Each entry is built in its own string, nested block included, so that CommentOut can prefix
  // all its lines at once. With `inline_first` the caller has already written "- ", and the first
  // key continues that line without indentation.
  void Map(std::string& out, const OutNode& map, int indent, bool inline_first) {
    for (size_t i = 0; i < map.fields.size(); ++i) {
      const std::string& key = map.fields[i].first;
      path_.push_back(key);
      // The predicate sees the keys as stored, before any lowercasing, and is not asked inside an
      // entry already being commented out, which would otherwise get a second "# ".
      const bool comment = commented_ && !in_comment_ && commented_(path_);
      std::string entry;
      if (i > 0 || !inline_first) entry.append(static_cast<size_t>(indent), ' ');
      entry += YAMLScalar(keys_ == YAMLKeys::LowerCase ? Lower(key) : key);
      entry += ':';
      // Set before the value is written so that nested maps see it; only the entry that set it
      // clears it again.
      in_comment_ = in_comment_ || comment;
      Value(entry, map.fields[i].second, indent);
      if (comment) {
        in_comment_ = false;
        CommentOut(entry);
      }
      out += entry;
      path_.pop_back();
    }
  }

  // The content of a sequence item skips the "- " indicator: it sits two columns further in.
  void List(std::string& out, const OutNode& list, int indent, bool inline_first) {
    // Item positions are not added to `path_`, so the same key in different items of a list has
    // the same path.
    for (size_t i = 0; i < list.items.size(); ++i) {
      if (i > 0 || !inline_first) out.append(static_cast<size_t>(indent), ' ');
      out += "- ";
      const OutNode& item = list.items[i];
      if (!IsContainer(item)) {
        out += ScalarOf(item);
        out += '\n';
      } else if (item.kind == OutNode::Kind::Map) {
        Map(out, item, indent + 2, true);
      } else {
        // A list directly inside a list starts on the same line, as in "- - a"; its later items
        // are indented by two more columns.
        List(out, item, indent + 2, true);
      }
    }
  }

  // "# " before the first non-blank of every line.
  static void CommentOut(std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string_view line = std::string_view(text).substr(start, end - start);
      // The line still includes its '\n', so a non-blank is found even when the rest is spaces;
      // with npos the second substr would throw.
      const size_t first = line.find_first_not_of(' ');
      out.append(line.substr(0, first));
      out += "# ";
      out.append(line.substr(first));
      start = end;
    }
    text = std::move(out);
  }

  YAMLKeys keys_;
  YAMLCommented commented_;
  std::vector<std::string> path_;
  bool in_comment_ = false;
};

// Texts a YAML reader would take as null, a boolean, a number or a timestamp.
bool ResolvesToOtherType(std::string_view s) {
  // The leading empty alternative matches the empty string, which is therefore quoted. The whole
  // text has to match: "no" and "12:30" do, "nobody" and "1.2.3" do not. Static, so the pattern is
  // compiled once.
  static const std::regex kOther(
      "|~|null|Null|NULL"
      "|true|True|TRUE|false|False|FALSE"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF"
      "|[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)"
      "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  return std::regex_match(s.begin(), s.end(), kOther);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Characters that only a double-quoted scalar can carry.
bool NeedsEscapes(std::string_view s) {
  // Unsigned, since bytes of multi-byte characters could be negative as plain char and would pass
  // for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Whether a plain scalar in block context reads back as this text.
bool PlainAllowed(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character.
  if (s.empty() || IsBlank(s.front()) || IsBlank(s.back())) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The end of the text counts as a blank, since a colon there would read as a key: "a:" and "a:
    // b" need quotes, "a:b" does not.
    const bool followed_by_blank = i + 1 == s.size() || IsBlank(s[i + 1]);
    const bool preceded_by_blank = i > 0 && IsBlank(s[i - 1]);
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          return false;
        // These three are indicators only before a blank: "-x" stays plain, "- x" does not.
        case '?':
        case ':':
        case '-':
          if (followed_by_blank) return false;
          break;
        default:
          break;
      }
    } else if ((c == ':' && followed_by_blank) || (c == '#' && preceded_by_blank)) {
      return false;
    }
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (AppendShortEscape(out, static_cast<char>(c), "\"\\\n\t\r")) continue;
    // Control characters without a short form become two hex digits, for example \x1B.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Single quotes know no escape but the doubled quote, so 'a becomes '''a'. Text with control
// characters must not come here; YAMLScalar sends it to DoubleQuoted first.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

}  // namespace

std::string YAMLScalar(std::string_view s) {
  // The type test has to come before PlainAllowed, which accepts "true" or "12". So "true" gets
  // double quotes, "- x" single quotes, and "a b" is left plain.
  if (NeedsEscapes(s) || ResolvesToOtherType(s)) return DoubleQuoted(s);
  if (!PlainAllowed(s)) return SingleQuoted(s);
  return std::string(s);
}

std::string YAMLText(const OutNode& node, YAMLKeys keys) {
  // With a null predicate the test in Map stops at `commented_`, and no entry is commented out.
  return Emitter(keys, nullptr).Document(node);
}

std::string YAMLText(const OutNode& node, YAMLKeys keys, const YAMLCommented& commented) {
  return Emitter(keys, commented).Document(node);
}

}  // namespace vozava
