// Readers of the twelve configuration file extensions. Library exceptions are caught here and
// become errors that say where the text is malformed.
#include "cli/conf_readers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/escape.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/conf_text.h"
#include "cli/hcl_reader.h"

namespace vozava::cli {
namespace {

// JSON --------------------------------------------------------------------------------------

// A first pass over a JSON text that builds nothing: it stops at a syntax error or at the
// first map or list past kMaxConfigDepth, so that the tree is only built from a text within
// bounds.
struct JsonDepthCheck {
  int depth = 0;
  bool too_deep = false;
  std::string syntax_error;

  bool Open() {
    too_deep = ++depth > kMaxConfigDepth;
    return !too_deep;
  }
  bool Close() {
    --depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(size_t) { return Open(); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    syntax_error = e.what();
    return false;
  }
};

Result<Json> RequireObject(Json v) {
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Fail(Error("top-level value is not a map of keys"));
  return v;
}

// YAML --------------------------------------------------------------------------------------

}  // namespace

Json ResolveYAMLPlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char c = s[0];
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
    if (auto i = ParseIntText(s)) return *i;
    if (LooksLikeFloat(s)) return std::strtod(s.c_str(), nullptr);
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
      return std::numeric_limits<double>::infinity();
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
      return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  }
  return s;
}

namespace {

// The tree of a YAML document with its aliases expanded. An alias stands for a copy of its
// anchor's value: a few lines of aliases to aliases stand for billions of values, and an alias
// inside its own anchor for an endless tree. The walk counts what it builds and stops at the
// bounds.
class YamlTree {
 public:
  Result<Json> Convert(const YAML::Node& n, int depth) {
    if (++values_ > kMaxConfigValues) {
      return Fail(Errorf("line {}: more than {} values (aliases expanded)", n.Mark().line + 1,
                         kMaxConfigValues));
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(n.Scalar());
        return ResolveYAMLPlain(n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        if (depth >= kMaxConfigDepth) return TooDeep(n);
        Json out = Json::array();
        for (const auto& item : n) out.push_back(VZ_TRY(Convert(item, depth + 1)));
        return out;
      }
      case YAML::NodeType::Map: {
        if (depth >= kMaxConfigDepth) return TooDeep(n);
        Json out = Json::object();
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) {
            return Fail(Error(
                fmt::format("line {}: mapping key is not a scalar", kv.first.Mark().line + 1)));
          }
          out[kv.first.Scalar()] = VZ_TRY(Convert(kv.second, depth + 1));
        }
        return out;
      }
    }
    return Json(nullptr);
  }

 private:
  static std::unexpected<Error> TooDeep(const YAML::Node& n) {
    return Fail(Errorf("line {}: {}", n.Mark().line + 1, TooDeepText()));
  }

  size_t values_ = 0;
};

// TOML --------------------------------------------------------------------------------------

// An upper bound of the nesting a TOML text makes, found without parsing it: toml++ parses
// (and frees) dotted keys and table names recursively, one level per part, so a long key
// would exhaust the stack before any tree could be checked. Outside strings and comments, a
// value nests at most as deep as the parts of its table's name, plus the dots of its key,
// plus the brackets and braces open around it. A dot of a number or a date counts too, which
// only makes the bound larger. Returns the line where the bound first passes `limit`.
std::optional<size_t> TomlTooDeepLine(std::string_view s, int limit) {
  int open = 0;   // brackets and braces open around the current position
  int table = 1;  // levels of the current table: the document's, then one per part of its name
  int dots = 0;   // dots since the start of the current key or value
  bool header = false;
  bool array_header = false;
  bool line_start = true;
  size_t line = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      if (open == 0) dots = 0;
      continue;
    }
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string: basic ("), literal ('), or their multi-line forms (""" and ''').
      const bool multi = s.substr(i, 3) == std::string(3, c);
      const std::string_view close = s.substr(i, multi ? 3 : 1);
      size_t j = i + close.size();
      while (j < s.size() && s.compare(j, close.size(), close) != 0) {
        if (c == '"' && s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == '\n') {
          if (!multi) break;
          ++line;
        }
        ++j;
      }
      // Not closed: toml++ tells where.
      if (j >= s.size()) return std::nullopt;
      i = s[j] == '\n' ? j - 1 : j + close.size() - 1;
      line_start = false;
      continue;
    }
    if (IsBlank(c)) continue;
    const bool starts_line = line_start;
    line_start = false;
    switch (c) {
      case '[':
        if (starts_line && open == 0) {
          header = true;
          table = 1;
          dots = 0;
          array_header = i + 1 < s.size() && s[i + 1] == '[';
          if (array_header) ++i;
        }
        ++open;
        break;
      case '{':
        ++open;
        dots = 0;
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        if (header && open == 0) {
          // [a.b] holds its values two levels below the document; [[a.b]] one more, in a list.
          table = dots + 2 + (array_header ? 1 : 0);
          header = false;
          dots = 0;
          if (array_header && i + 1 < s.size() && s[i + 1] == ']') ++i;
        }
        break;
      case '.':
        ++dots;
        break;
      case '=':
      case ',':
        dots = 0;
        break;
      default:
        break;
    }
    if (table + dots + open > limit) return line;
  }
  return std::nullopt;
}

Result<Json> TomlToJson(const toml::node& n, int depth) {
  if (const auto* t = n.as_table()) {
    if (depth >= kMaxConfigDepth) return Fail(Error(TooDeepText()));
    Json out = Json::object();
    for (auto&& [k, v] : *t) out[std::string(k.str())] = VZ_TRY(TomlToJson(v, depth + 1));
    return out;
  }
  if (const auto* a = n.as_array()) {
    if (depth >= kMaxConfigDepth) return Fail(Error(TooDeepText()));
    Json out = Json::array();
    for (const auto& v : *a) out.push_back(VZ_TRY(TomlToJson(v, depth + 1)));
    return out;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;  // dates and times in their TOML form
  if (const auto* d = n.as_date()) text << *d;
  if (const auto* t = n.as_time()) text << *t;
  if (const auto* dt = n.as_date_time()) text << *dt;
  return text.str();
}

// Properties ----------------------------------------------------------------------------------

// Unescapes a properties key or value: \t \n \r \f \uXXXX; a backslash before any other
// character stands for that character.
Result<std::string> UnescapeProperties(std::string_view s, size_t line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (auto plain = ShortUnescape(c, "tnrf")) {
      out += *plain;
    } else if (c == 'u') {
      auto r = ParseHex(s.substr(i + 1, 4));
      if (i + 4 >= s.size() || !r) {
        return Fail(Error(fmt::format("line {}: malformed \\uxxxx encoding", line)));
      }
      utf8::Append(out, *r);
      i += 4;
    } else {
      out += c;
    }
  }
  return out;
}

bool EndsWithOddBackslashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

Result<Json> ParseJSONConfig(std::string_view text) {
  try {
    JsonDepthCheck check;
    if (!Json::sax_parse(text, &check)) {
      if (check.too_deep) return Fail(Error(TooDeepText()));
      return Fail(Error(check.syntax_error));
    }
    return RequireObject(Json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Json> ParseYAMLConfig(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return RequireObject(VZ_TRY(YamlTree().Convert(root, 0)));
  } catch (const YAML::DeepRecursion& e) {  // yaml-cpp's own bound, far beyond ours
    return Fail(Errorf("line {}: {}", e.mark.line + 1, TooDeepText()));
  } catch (const std::exception& e) {  // YAML::Exception and allocation failures
    return Fail(Error(e.what()));
  }
}

Result<Json> ParseTOMLConfig(std::string_view text) {
  if (auto line = TomlTooDeepLine(text, kMaxConfigDepth)) {
    return Fail(Errorf("line {}: {}", *line, TooDeepText()));
  }
  try {
    const toml::table table = toml::parse(text);
    return TomlToJson(table, 0);
  } catch (const toml::parse_error& e) {
    return Fail(Error(fmt::format("line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description())));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Json> ParsePropertiesConfig(std::string_view text) {
  Json out = Json::object();
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t first_line = i + 1;
    std::string_view line = lines[i];
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // Join continuation lines: an odd number of trailing backslashes continues the line.
    std::string logical(line);
    while (EndsWithOddBackslashes(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      std::string_view next = lines[++i];
      while (!next.empty() && IsBlank(next.front())) next.remove_prefix(1);
      logical.append(next);
    }
    if (EndsWithOddBackslashes(logical)) logical.pop_back();

    size_t k = 0;
    while (k < logical.size()) {
      const char c = logical[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      ++k;
    }
    const std::string_view raw_key =
        std::string_view(logical).substr(0, std::min(k, logical.size()));
    size_t v = std::min(k, logical.size());
    while (v < logical.size() && IsBlank(logical[v])) ++v;
    if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) ++v;
    while (v < logical.size() && IsBlank(logical[v])) ++v;
    std::string key = VZ_TRY(UnescapeProperties(raw_key, first_line));
    std::string value = VZ_TRY(UnescapeProperties(std::string_view(logical).substr(v), first_line));
    out[key] = value;
  }
  return out;
}

Result<Json> ParseDotenvConfig(std::string_view text, const ReaderOptions& options) {
  Json out = Json::object();
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t lineno = i + 1;
    std::string_view line = lines[i];
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
      line.remove_prefix(7);
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    }
    const size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return Fail(Error(
          fmt::format("line {}: expected NAME=value, found {}", lineno, gotext::Quote(line))));
    }
    const std::string_view name = TrimView(line.substr(0, eq));
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_.-") != std::string_view::npos) {
      return Fail(
          Error(fmt::format("line {}: invalid variable name {}", lineno, gotext::Quote(name))));
    }
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);

    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char quote = rest.front();
      // A quoted value may span lines; it ends at the matching unescaped quote.
      std::string body(rest.substr(1));
      size_t j = 0;
      bool closed = false;
      std::string after;
      for (;;) {
        for (; j < body.size(); ++j) {
          const char c = body[j];
          if (quote == '"' && c == '\\' && j + 1 < body.size()) {
            const char e = body[++j];
            if (auto plain = ShortUnescape(e, "nrt\"\\")) {
              value += *plain;
            } else if (e == '$') {
              value += e;
            } else {
              value += '\\';
              value += e;
            }
            continue;
          }
          if (c == quote) {
            closed = true;
            after = body.substr(j + 1);
            break;
          }
          value += c;
        }
        if (closed || i + 1 >= lines.size()) break;
        value += '\n';
        body = std::string(lines[++i]);
        j = 0;
      }
      if (!closed) {
        return Fail(Error(fmt::format("line {}: quoted value not terminated", lineno)));
      }
      const std::string_view tail = TrimView(after);
      if (!tail.empty() && tail.front() != '#') {
        return Fail(Error(fmt::format("line {}: unexpected text after quoted value: {}", lineno,
                                      gotext::Quote(tail))));
      }
    } else {
      size_t cut = rest.size();
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] == '#' && IsBlank(rest[j - 1])) {
          cut = j;
          break;
        }
      }
      if (!rest.empty() && rest.front() == '#') cut = 0;
      value = std::string(TrimView(rest.substr(0, cut)));
    }

    // NAME -> key: lower case, environment replacer undone (LOG_LEVEL -> log-level).
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key;
    for (size_t p = 0; p < lower.size();) {
      bool replaced = false;
      for (const auto& [from, to] : options.env_replacer) {
        std::string to_lower;
        for (char c : to)
          to_lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!to_lower.empty() && lower.compare(p, to_lower.size(), to_lower) == 0) {
          key += from;
          p += to_lower.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) key += lower[p++];
    }
    out[key] = value;
  }
  return out;
}

Result<Json> ParseINIConfig(std::string_view text) {
  Json out = Json::object();
  std::string section;
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t lineno = i + 1;
    const std::string_view line = TrimView(lines[i]);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        return Fail(
            Error(fmt::format("line {}: unclosed section header {}", lineno, gotext::Quote(line))));
      }
      section = std::string(TrimView(line.substr(1, line.size() - 2)));
      if (section.empty()) return Fail(Error(fmt::format("line {}: empty section name", lineno)));
      if (section == "DEFAULT") section.clear();
      continue;
    }
    const size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return Fail(Error(
          fmt::format("line {}: key-value delimiter not found: {}", lineno, gotext::Quote(line))));
    }
    const std::string key(TrimView(line.substr(0, eq)));
    if (key.empty()) return Fail(Error(fmt::format("line {}: empty key", lineno)));
    std::string_view value = TrimView(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      // An inline comment starts at ; or # after a blank.
      for (size_t j = 1; j < value.size(); ++j) {
        if ((value[j] == ';' || value[j] == '#') && IsBlank(value[j - 1])) {
          value = TrimView(value.substr(0, j));
          break;
        }
      }
    }
    if (section.empty()) {
      out[key] = std::string(value);
    } else {
      Json& s = out[section];
      if (!s.is_object()) s = Json::object();
      s[key] = std::string(value);
    }
  }
  return out;
}

Result<Json> ParseConfigText(std::string_view ext, std::string_view text,
                             const ReaderOptions& options) {
  if (ext == "json") return ParseJSONConfig(text);
  if (ext == "toml") return ParseTOMLConfig(text);
  if (ext == "yaml" || ext == "yml") return ParseYAMLConfig(text);
  if (ext == "properties" || ext == "props" || ext == "prop") return ParsePropertiesConfig(text);
  if (ext == "hcl" || ext == "tfvars") return ParseHCLConfig(text);
  if (ext == "dotenv" || ext == "env") return ParseDotenvConfig(text, options);
  if (ext == "ini") return ParseINIConfig(text);
  return Fail(Error(fmt::format("Unsupported Config Type {}", gotext::Quote(ext))));
}

}  // namespace vozava::cli
