// Writers of the configuration file formats. JSON, YAML, properties, dotenv, INI and HCL are
// written here; TOML goes through toml++, whose exceptions are caught at the call.
#include "cli/conf_writers.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/escape.h"
#include "base/gotext.h"
#include "base/json_text.h"
#include "base/out_node.h"
#include "base/utf8.h"
#include "base/yaml_text.h"
#include "cli/conf_readers.h"

namespace vozava::cli {
namespace {

// Turns a settings tree into the text of one configuration format, picked by extension in
// FormatConfigText. JSON and YAML go through an OutNode tree, TOML through a toml::table,
// properties and dotenv through a sorted flat list; INI and HCL walk the tree recursively. What
// they share is the flat key, the map keys on the way to a value joined with
// options.key_delimiter: looked up in options.defaulted, it decides whether an entry is commented
// out or, in JSON, written as null. No state is kept between calls.
std::string Spaces(size_t n) {
  return std::string(n, ' ');
}

// Empty maps and lists count as scalars because they print as {} or [] on one line; AppendHCLValue
// relies on this to choose between a one-line and a spread-out list.
bool IsScalar(const Json& v) {
  return !(v.is_object() && !v.empty()) && !(v.is_array() && !v.empty());
}

// The flat keys of a settings tree (nested maps joined with the delimiter).
void Flatten(const Json& node, const std::string& prefix, std::string_view delim,
             std::vector<std::pair<std::string, Json>>& out) {
  for (const auto& [k, v] : node.items()) {
    std::string full = prefix.empty() ? k : prefix + std::string(delim) + k;
    if (v.is_object()) {
      Flatten(v, full, delim, out);  // an empty map has no key to write
    } else {
      // A list is kept whole as one value, even when it holds maps; FlatValueText later turns it
      // into a single text.
      out.emplace_back(std::move(full), v);
    }
  }
}

std::vector<std::pair<std::string, Json>> FlatSettings(const Json& settings,
                                                       std::string_view delim) {
  std::vector<std::pair<std::string, Json>> out;
  if (settings.is_object()) Flatten(settings, "", delim, out);
  // Walking the tree does not give flat keys in order: with "-" as delimiter,
  // {"a":{"z":1},"a-b":2} yields a-z before a-b. Sorting by the full key makes the output order
  // independent of the nesting.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The lookup is by exact flat key, such as log-level for level inside log with "-" as delimiter. A
// caller must therefore build the key with the same delimiter that the defaulted names use.
bool Defaulted(const WriterOptions& options, const std::string& flat_key) {
  return options.defaulted.contains(flat_key);
}

std::string JoinPath(const std::vector<std::string>& path, std::string_view delim) {
  std::string out;
  for (const std::string& part : path) {
    if (!out.empty()) out += delim;
    out += part;
  }
  return out;
}

// The settings with every defaulted entry replaced by null.
Json NullDefaulted(const Json& node, const std::string& prefix, const WriterOptions& options) {
  if (!node.is_object()) return node;
  Json out = Json::object();
  for (const auto& [k, v] : node.items()) {
    const std::string full = prefix.empty() ? k : prefix + options.key_delimiter + k;
    // Maps are always descended into and never nulled as a whole, so a section keeps its shape and
    // only the values inside it change.
    if (v.is_object()) {
      out[k] = NullDefaulted(v, full, options);
    } else {
      out[k] = Defaulted(options, full) ? Json(nullptr) : v;
    }
  }
  return out;
}

// Decodes UTF-8 into runes; an invalid byte is one rune of its own value.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune rune = utf8::DecodeRune(s.substr(i));
    // The width tells a broken byte from a real U+FFFD in the text: the real one is encoded in
    // three bytes and keeps its own value.
    const bool invalid = rune.r == utf8::kRuneError && rune.width == 1;
    out.push_back(invalid ? static_cast<unsigned char>(s[i]) : rune.r);
    i += rune.width;
  }
  return out;
}

// Bytes that Runes could not decode are 0x80 or above, so they count as letters here too.
bool IsLetterRune(char32_t r) {
  // Letters beyond ASCII are counted as letters: keys are written in ASCII in practice.
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80;
}

bool IsDigitRune(char32_t r) {
  return r >= '0' && r <= '9';
}

// JSON and YAML -------------------------------------------------------------------------------

enum class NumberForm { JSON, YAML };

// The settings tree as an output tree: map keys in byte order for JSON and in YAMLKeyLess order
// for YAML, numbers in the text form of the format.
OutNode ToOutNode(const Json& v, NumberForm form) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, child] : v.items()) keys.push_back(k);
    if (form == NumberForm::YAML) {
      // The sort has to happen before the fields are built, as OutNode::Map receives them as an
      // ordered list.
      std::sort(keys.begin(), keys.end(),
                [](const std::string& a, const std::string& b) { return YAMLKeyLess(a, b); });
    }
    std::vector<std::pair<std::string, OutNode>> fields;
    for (const std::string& k : keys) fields.emplace_back(k, ToOutNode(v.at(k), form));
    return OutNode::Map(std::move(fields));
  }
  if (v.is_array()) {
    std::vector<OutNode> items;
    for (const Json& item : v) items.push_back(ToOutNode(item, form));
    return OutNode::List(std::move(items));
  }
  if (v.is_string()) return OutNode::Text(v.get<std::string>());
  if (v.is_boolean()) return OutNode::Bool(v.get<bool>());
  if (v.is_number_integer()) return OutNode::Number(std::to_string(v.get<int64_t>()));
  if (v.is_number_unsigned()) return OutNode::Number(std::to_string(v.get<uint64_t>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // JSON has no notation for NaN or infinity, so those become an empty OutNode, the same node a
    // null gives. YAML has .nan, .inf and -.inf and keeps them.
    if (form == NumberForm::JSON)
      return std::isfinite(d) ? OutNode::Number(gotext::FloatJSON(d)) : OutNode();
    if (std::isnan(d)) return OutNode::Number(".nan");
    if (std::isinf(d)) return OutNode::Number(d > 0 ? ".inf" : "-.inf");
    return OutNode::Number(gotext::FloatText(d));
  }
  return OutNode();
}

// TOML ---------------------------------------------------------------------------------------

void InsertToml(toml::table& table, const std::string& key, const Json& v);

// Works together with InsertToml: each calls the other, so maps inside lists and lists inside maps
// convert to any depth.
std::optional<toml::array> TomlArray(const Json& arr) {
  toml::array out;
  for (const Json& item : arr) {
    // TOML has no null, so a null item is dropped and later items move up: [1, null, 2] becomes
    // [1, 2].
    if (item.is_null()) continue;
    if (item.is_object()) {
      toml::table t;
      for (const auto& [k, child] : item.items()) InsertToml(t, k, child);
      out.push_back(std::move(t));
    } else if (item.is_array()) {
      if (auto inner = TomlArray(item)) out.push_back(std::move(*inner));
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (item.is_boolean()) {
      out.push_back(item.get<bool>());
    } else if (item.is_number_integer()) {
      out.push_back(item.get<int64_t>());
    } else if (item.is_number_unsigned()) {
      out.push_back(static_cast<int64_t>(item.get<uint64_t>()));
    } else if (item.is_number_float()) {
      out.push_back(item.get<double>());
    }
  }
  return out;
}

void InsertToml(toml::table& table, const std::string& key, const Json& v) {
  if (v.is_object()) {
    toml::table t;
    for (const auto& [k, child] : v.items()) InsertToml(t, k, child);
    table.insert_or_assign(key, std::move(t));
  } else if (v.is_array()) {
    if (auto arr = TomlArray(v)) table.insert_or_assign(key, std::move(*arr));
  } else if (v.is_string()) {
    table.insert_or_assign(key, v.get<std::string>());
  } else if (v.is_boolean()) {
    table.insert_or_assign(key, v.get<bool>());
  } else if (v.is_number_integer()) {
    table.insert_or_assign(key, v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    table.insert_or_assign(key, static_cast<int64_t>(v.get<uint64_t>()));
  } else if (v.is_number_float()) {
    table.insert_or_assign(key, v.get<double>());
  }
  // TOML has no null: such keys are left out.
}

// The brackets and braces a TOML line opens (negative: closes), strings left out.
int TomlBracketBalance(std::string_view line) {
  int balance = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '#') break;
    if (c == '"' || c == '\'') {
      // Skips to the matching quote so that brackets inside a string are not counted. A backslash
      // protects the next character only in a double-quoted string; in a single-quoted one it is
      // an ordinary character.
      for (++i; i < line.size() && line[i] != c; ++i) {
        if (c == '"' && line[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') ++balance;
    if (c == ']' || c == '}') --balance;
  }
  return balance;
}

bool IsBareTomlKey(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Comments out the defaulted entries of the text toml++ wrote: below the header [a.b], the
// line "key = value" holds the flat key of the parts a, b and key. A value that goes on over
// further lines is commented out to its end. Keys that need quotes are never defaulted ones
// (those are the options' names) and are left as they are.
std::string CommentTomlDefaults(std::string_view text, const WriterOptions& options) {
  std::string out;
  std::vector<std::string> table;
  int open = 0;  // brackets of a commented-out value not closed yet
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    // This must come before the header test: a further line of a nested list may start with "["
    // and would otherwise be taken for a table header.
    if (open > 0) {
      out += CommentedOut(line);
      open += TomlBracketBalance(line);
      continue;
    }
    std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (rest.starts_with('[')) {
      const size_t close = rest.find(']');
      // For "[a.b]" this leaves "[a.b", and the loop below strips the opening brackets; the header
      // of an array of tables, "[[a.b]]", ends up as "a.b" in the same way.
      std::string_view name = rest.substr(0, close);
      while (!name.empty() && name.front() == '[') name.remove_prefix(1);
      // A TOML header gives the full path from the root, so the parts of the previous header are
      // dropped rather than extended.
      table.clear();
      for (size_t from = 0;;) {
        const size_t dot = name.find('.', from);
        const std::string_view part = name.substr(from, dot - from);
        // A quoted part names no defaulted key.
        table.emplace_back(IsBareTomlKey(part) ? std::string(part) : std::string("\x01"));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
      }
      out += line;
      continue;
    }
    const size_t eq = rest.find('=');
    // Cuts the key at the last non-blank before the equals sign: in "level = 1" the sign is at 6
    // and the last non-blank at 4, which gives "level". With eq at 0 there is no key, and the eq >
    // 0 test below rejects the line.
    const std::string_view key = eq == std::string_view::npos
                                     ? std::string_view()
                                     : rest.substr(0, rest.find_last_not_of(" \t", eq - 1) + 1);
    if (eq != std::string_view::npos && eq > 0 && IsBareTomlKey(key)) {
      std::vector<std::string> path = table;
      path.emplace_back(key);
      if (Defaulted(options, JoinPath(path, options.key_delimiter))) {
        out += CommentedOut(line);
        // Only the part after the equals sign is counted. A value that is complete on its line
        // gives 0, so the next line is parsed as usual; "[" alone gives 1 and keeps the commenting
        // going.
        open = std::max(0, TomlBracketBalance(rest.substr(eq + 1)));
        continue;
      }
    }
    out += line;
  }
  return out;
}

// Properties ---------------------------------------------------------------------------------

std::string EscapeProperties(std::string_view s, bool key) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (AppendShortEscape(out, c, "\\\n\r\t\f")) continue;
    if (c == ' ') {
      out += (key || i == 0) ? "\\ " : " ";
      continue;
    }
    if (key && std::string_view("=:#!").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// TOML values --------------------------------------------------------------------------------

std::string TomlString(const std::string& s) {
  // Basic strings ("...") always: a literal string ('...') cannot hold every text.
  constexpr auto kFlags =
      toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings;
  std::ostringstream out;
  out << toml::toml_formatter(toml::value<std::string>(s), kFlags);
  return out.str();
}

// Dotenv -------------------------------------------------------------------------------------

std::string DotenvValue(const std::string& s) {
  const bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' &&
                     s.find_first_of(" \t\n\r\"'\\$`#") == std::string::npos;
  if (s.empty() || plain) return s;
  std::string out = "\"";
  for (char c : s) {
    if (AppendShortEscape(out, c, "\n\r\t\"\\")) continue;
    // The dollar sign is escaped because dotenv readers commonly expand variables inside double
    // quotes: "$x" has to be written as "\$x" to stay literal.
    if (c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// INI ----------------------------------------------------------------------------------------

std::string INIValue(const std::string& s) {
  const bool quote =
      !s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '"' || s.front() == '\'' ||
                     s.find_first_of(";#") != std::string::npos);
  return quote ? "\"" + s + "\"" : s;
}

void AppendINISections(std::string& out, const Json& node, const std::string& prefix,
                       const WriterOptions& options) {
  // The map's own values are collected and written before any nested map, because a key below a
  // [section] header belongs to that section. A top-level key written after one would change its
  // place.
  std::string entries;
  for (const auto& [k, v] : node.items()) {
    if (!v.is_object()) {
      const std::string full = prefix.empty() ? k : prefix + options.key_delimiter + k;
      entries += fmt::format("{}{} = {}\n", Defaulted(options, full) ? "# " : "", k,
                             INIValue(FlatValueText(v)));
    }
  }
  // A map that holds only maps gets no header of its own: {"log":{"file":{"path":"x"}}} with "-"
  // as delimiter writes just [log-file] with path below it.
  if (!entries.empty()) {
    if (!prefix.empty()) {
      if (!out.empty()) out += '\n';
      out += fmt::format("[{}]\n", prefix);
    }
    out += entries;
  }
  for (const auto& [k, v] : node.items()) {
    if (v.is_object() && !v.empty()) {
      AppendINISections(out, v, prefix.empty() ? k : prefix + options.key_delimiter + k, options);
    }
  }
}

// HCL ----------------------------------------------------------------------------------------

std::string HCLString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (AppendShortEscape(out, c, "\"\\\n\r\t")) continue;
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Identifiers stay bare, and a dash is allowed after the first character: log-level is written as
// it is, while 8080 or "a b" is quoted.
std::string HCLKey(const std::string& k) {
  const bool ident = !k.empty() &&
                     (std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_') &&
                     std::all_of(k.begin(), k.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                     });
  return ident ? k : HCLString(k);
}

// Declared ahead because AppendHCLValue and AppendHCLBody call each other to follow nested maps.
void AppendHCLBody(std::string& out, const Json& obj, size_t indent, const std::string& prefix,
                   const WriterOptions& options);

// The caller has already written the indentation of the first line, so indent is used only for the
// inner lines and the closing bracket. No line break is added at the end; the caller adds a comma
// or newline.
void AppendHCLValue(std::string& out, const Json& v, size_t indent, const std::string& prefix,
                    const WriterOptions& options) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    AppendHCLBody(out, v, indent + 2, prefix, options);
    out += Spaces(indent) + "}";
  } else if (v.is_array()) {
    // A list of scalars goes on one line. As soon as one item is a non-empty map or list, each
    // item gets its own line with a trailing comma.
    const bool flat = std::all_of(v.begin(), v.end(), [](const Json& i) { return IsScalar(i); });
    if (flat) {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        AppendHCLValue(out, v[i], indent, prefix, options);
      }
      out += ']';
      return;
    }
    out += "[\n";
    for (const Json& item : v) {
      out += Spaces(indent + 2);
      AppendHCLValue(out, item, indent + 2, prefix, options);
      out += ",\n";
    }
    out += Spaces(indent) + "]";
  } else if (v.is_string()) {
    out += HCLString(v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // A JSON-style number cannot express NaN or infinity, so such a value is written as a quoted
    // text.
    out += std::isfinite(d) ? gotext::FloatJSON(d) : HCLString(gotext::FloatText(d));
  } else {
    out += "null";
  }
}

// `prefix` is the flat key of the map obj is (empty at the top), joined with the delimiter.
void AppendHCLBody(std::string& out, const Json& obj, size_t indent, const std::string& prefix,
                   const WriterOptions& options) {
  for (const auto& [k, v] : obj.items()) {
    const std::string full = prefix.empty() ? k : prefix + options.key_delimiter + k;
    // The entry is built in its own buffer because a list may span several lines, and CommentedOut
    // has to mark every one of them.
    std::string entry = Spaces(indent) + HCLKey(k) + " = ";
    AppendHCLValue(entry, v, indent, full, options);
    entry += '\n';
    // A map is never commented out as a whole; its entries were already checked one by one when
    // AppendHCLValue descended into it.
    out += !v.is_object() && Defaulted(options, full) ? CommentedOut(entry) : entry;
  }
}

}  // namespace

// Used by the formats without types or lists. Nested lists are flattened by the recursion, so [1,
// [2, 3]] gives "1 2 3", and null gives an empty text.
std::string FlatValueText(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_array()) {
    std::string out;
    for (const Json& item : value) {
      if (!out.empty()) out += ' ';
      out += FlatValueText(item);
    }
    return out;
  }
  return SettingsText(value);
}

// Orders keys so that numbers inside them compare by value: a9 comes before a10. Only the first
// differing position decides, and there a letter goes before any other character, so "ab" precedes
// "a1".
bool YAMLKeyLess(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = Runes(a_text);
  const std::vector<char32_t> b = Runes(b_text);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool al = IsLetterRune(a[i]);
    const bool bl = IsLetterRune(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return al;
    // Two other characters: compare the runs of digits starting here by value. Zeros
    // continuing a run that already has a non-zero digit count as significant.
    int64_t an = 0;
    int64_t bn = 0;
    // The shared digits before the difference matter once a zero is involved. For a100 and a12 the
    // first difference is 0 against 2; starting both at 1 gives 100 against 12, so a12 comes
    // first. Without it, 0 against 2 would reverse them.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && IsDigitRune(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i;
    size_t bi = i;
    for (; ai < a.size() && IsDigitRune(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && IsDigitRune(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    // Equal values with different lengths differ in leading zeros, and the shorter run goes first:
    // a1 before a01. When neither side has a digit here, both runs are empty and the code points
    // decide.
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

// The mark goes after the indentation, so "  a = 1" becomes "  # a = 1" and stays aligned with its
// neighbours. Each line keeps its own line break, and a last line without one gets none.
std::string CommentedOut(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, end);
    const size_t first = std::min(line.find_first_not_of(" \t"), line.size());
    out.append(line.substr(0, first));
    out += "# ";
    out.append(line.substr(first));
    text.remove_prefix(end);
  }
  return out;
}

std::string FormatJSONConfig(const Json& settings, const WriterOptions& options) {
  // JSON has no comments, so a defaulted entry is shown as a key with null instead. The change is
  // made on a copy, and the caller's settings stay untouched.
  const Json shown = options.defaulted.empty() ? settings : NullDefaulted(settings, "", options);
  return JSONText(ToOutNode(shown, NumberForm::JSON)) + "\n";
}

std::string FormatYAMLConfig(const Json& settings, const WriterOptions& options) {
  if (options.defaulted.empty()) return YAMLText(ToOutNode(settings, NumberForm::YAML));
  return YAMLText(ToOutNode(settings, NumberForm::YAML), YAMLKeys::AsGiven,
                  [&options](const std::vector<std::string>& path) {
                    // The path holds the map keys down to the entry; joined, {"log", "level"} with
                    // "-" as delimiter asks for log-level, the same key the other writers look up.
                    return Defaulted(options, JoinPath(path, options.key_delimiter));
                  });
}

Result<std::string> FormatTOMLConfig(const Json& settings, const WriterOptions& options) {
  try {
    toml::table table;
    if (settings.is_object()) {
      for (const auto& [k, v] : settings.items()) InsertToml(table, k, v);
    }
    std::ostringstream out;
    // Indentation is switched off, so nested tables are told apart by their headers alone.
    out << toml::toml_formatter(
        table, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
    std::string text = out.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    // toml++ writes the table in one go, so the commenting out is done afterwards on the finished
    // text.
    if (!options.defaulted.empty()) text = CommentTomlDefaults(text, options);
    return text;
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("toml: {}", e.what())));
  }
}

std::string FormatPropertiesConfig(const Json& settings, const WriterOptions& options) {
  std::string out;
  for (const auto& [key, value] : FlatSettings(settings, options.key_delimiter)) {
    // Line breaks inside keys and values are escaped, so an entry always takes one line and a
    // single "# " in front is enough.
    out += fmt::format("{}{} = {}\n", Defaulted(options, key) ? "# " : "",
                       EscapeProperties(key, true), EscapeProperties(FlatValueText(value), false));
  }
  return out;
}

std::string FormatDotenvConfig(const Json& settings, const WriterOptions& options) {
  std::string out;
  for (const auto& [key, value] : FlatSettings(settings, options.key_delimiter)) {
    // The defaulted check uses the flat key, not the environment name that is printed. DotenvValue
    // escapes line breaks, which keeps the entry on one line.
    out += fmt::format("{}{}={}\n", Defaulted(options, key) ? "# " : "",
                       EnvNameFor(key, options.env_replacer), DotenvValue(FlatValueText(value)));
  }
  return out;
}

std::string FormatINIConfig(const Json& settings, const WriterOptions& options) {
  std::string out;
  if (settings.is_object()) AppendINISections(out, settings, "", options);
  return out;
}

std::string FormatHCLConfig(const Json& settings, const WriterOptions& options) {
  std::string out;
  if (settings.is_object()) AppendHCLBody(out, settings, 0, "", options);
  return out;
}

// The extension must match exactly, in lower case and without a dot: "JSON" or ".json" is refused
// with the error at the end. Of the writers, only the TOML one can return a failure of its own.
Result<std::string> FormatConfigText(std::string_view ext, const Json& settings,
                                     const WriterOptions& options) {
  if (ext == "json") return FormatJSONConfig(settings, options);
  if (ext == "toml") return FormatTOMLConfig(settings, options);
  if (ext == "yaml" || ext == "yml") return FormatYAMLConfig(settings, options);
  if (ext == "properties" || ext == "props" || ext == "prop") {
    return FormatPropertiesConfig(settings, options);
  }
  if (ext == "hcl" || ext == "tfvars") return FormatHCLConfig(settings, options);
  if (ext == "dotenv" || ext == "env") return FormatDotenvConfig(settings, options);
  if (ext == "ini") return FormatINIConfig(settings, options);
  return Fail(Error(fmt::format("Unsupported Config Type {}", gotext::Quote(ext))));
}

}  // namespace vozava::cli
