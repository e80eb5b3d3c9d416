// Readers of the twelve configuration file extensions. Library exceptions are caught here and
// become errors that say where the text is malformed.
#include "cli/conf_readers.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/gotext.h"
#include "cli/command.h"

namespace vozava::cli {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Appends the UTF-8 encoding of a code point.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<char32_t> ParseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  char32_t v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 +
        static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
  }
  return v;
}

// Deep merge of objects; anything else in `from` replaces what `into` holds.
void Merge(Json& into, Json from) {
  if (into.is_object() && from.is_object()) {
    for (auto& [k, v] : from.items()) {
      auto it = into.find(k);
      if (it == into.end()) {
        into[k] = std::move(v);
      } else {
        Merge(*it, std::move(v));
      }
    }
    return;
  }
  into = std::move(from);
}

// JSON --------------------------------------------------------------------------------------

Result<Json> RequireObject(Json v) {
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Fail(Error("top-level value is not a map of keys"));
  return v;
}

// YAML --------------------------------------------------------------------------------------

bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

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

Result<Json> YamlToJson(const YAML::Node& n) {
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
      Json out = Json::array();
      for (const auto& item : n) out.push_back(VZ_TRY(YamlToJson(item)));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) {
          return Fail(
              Error(fmt::format("line {}: mapping key is not a scalar", kv.first.Mark().line + 1)));
        }
        out[kv.first.Scalar()] = VZ_TRY(YamlToJson(kv.second));
      }
      return out;
    }
  }
  return Json(nullptr);
}

// TOML --------------------------------------------------------------------------------------

Json TomlToJson(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Json out = Json::object();
    for (auto&& [k, v] : *t) out[std::string(k.str())] = TomlToJson(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    Json out = Json::array();
    for (const auto& v : *a) out.push_back(TomlToJson(v));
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
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        auto r = ParseHex(s.substr(i + 1, 4));
        if (i + 4 >= s.size() || !r) {
          return Fail(Error(fmt::format("line {}: malformed \\uxxxx encoding", line)));
        }
        AppendUTF8(out, *r);
        i += 4;
        break;
      }
      default:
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

// HCL -----------------------------------------------------------------------------------------

enum class Tok {
  Ident,
  String,
  Number,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Assign,
  Comma,
  Newline,
  End
};

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, unescaped string, number text
  Json number;
  size_t line = 1;
  size_t col = 1;
};

class HclLexer {
 public:
  explicit HclLexer(std::string_view s) : s_(s) {}

  Result<Token> Next() {
    for (;;) {
      if (pos_ >= s_.size()) return Make(Tok::End);
      const char c = s_[pos_];
      if (IsBlank(c)) {
        Advance();
        continue;
      }
      if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') Advance();
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        const size_t line = line_, col = col_;
        Advance();
        Advance();
        while (pos_ < s_.size() && !(s_[pos_] == '*' && Peek(1) == '/')) Advance();
        if (pos_ >= s_.size()) return Err(line, col, "comment not terminated");
        Advance();
        Advance();
        continue;
      }
      break;
    }
    const char c = s_[pos_];
    Token t = Make(Tok::End);
    switch (c) {
      case '\n':
        Advance();
        t.kind = Tok::Newline;
        return t;
      case '{':
        Advance();
        t.kind = Tok::LBrace;
        return t;
      case '}':
        Advance();
        t.kind = Tok::RBrace;
        return t;
      case '[':
        Advance();
        t.kind = Tok::LBracket;
        return t;
      case ']':
        Advance();
        t.kind = Tok::RBracket;
        return t;
      case '=':
      case ':':
        Advance();
        t.kind = Tok::Assign;
        return t;
      case ',':
        Advance();
        t.kind = Tok::Comma;
        return t;
      case '"':
        return String(t);
      case '<':
        if (Peek(1) == '<') return Heredoc(t);
        break;
      default:
        break;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+' || c == '.') && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
      return Number(t);
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                  s_[pos_] == '_' || s_[pos_] == '-' || s_[pos_] == '.')) {
        t.text += s_[pos_];
        Advance();
      }
      t.kind = Tok::Ident;
      return t;
    }
    return Err(line_, col_,
               fmt::format("unexpected character {}", gotext::Quote(std::string(1, c))));
  }

 private:
  char Peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void Advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }
  Token Make(Tok kind) const {
    Token t;
    t.kind = kind;
    t.line = line_;
    t.col = col_;
    return t;
  }
  static std::unexpected<Error> Err(size_t line, size_t col, std::string_view what) {
    return Fail(Error(fmt::format("line {}, column {}: {}", line, col, what)));
  }

  Result<Token> String(Token t) {
    Advance();  // opening quote
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') {
        return Err(t.line, t.col, "string literal not terminated");
      }
      const char c = s_[pos_];
      if (c == '"') {
        Advance();
        break;
      }
      if (c != '\\') {
        t.text += c;
        Advance();
        continue;
      }
      Advance();
      if (pos_ >= s_.size()) return Err(t.line, t.col, "string literal not terminated");
      const char e = s_[pos_];
      Advance();
      switch (e) {
        case 'n':
          t.text += '\n';
          break;
        case 't':
          t.text += '\t';
          break;
        case 'r':
          t.text += '\r';
          break;
        case '"':
          t.text += '"';
          break;
        case '\\':
          t.text += '\\';
          break;
        case 'u':
        case 'U': {
          const size_t n = e == 'u' ? 4 : 8;
          auto r = ParseHex(s_.substr(pos_, n));
          if (!r || pos_ + n > s_.size()) return Err(line_, col_, "invalid unicode escape");
          for (size_t i = 0; i < n; ++i) Advance();
          AppendUTF8(t.text, *r);
          break;
        }
        default:
          return Err(line_, col_ - 1, fmt::format("unknown escape sequence \\{}", e));
      }
    }
    t.kind = Tok::String;
    return t;
  }

  Result<Token> Number(Token t) {
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
            s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '_')) {
      const char c = s_[pos_];
      // A sign only starts the number or follows an exponent mark.
      if ((c == '-' || c == '+') && !t.text.empty() && t.text.back() != 'e' &&
          t.text.back() != 'E') {
        break;
      }
      t.text += c;
      Advance();
    }
    if (auto i = ParseIntText(t.text)) {
      t.number = *i;
    } else if (LooksLikeFloat(t.text)) {
      t.number = std::strtod(t.text.c_str(), nullptr);
    } else {
      return Err(t.line, t.col, fmt::format("malformed number {}", gotext::Quote(t.text)));
    }
    t.kind = Tok::Number;
    return t;
  }

  // <<EOF ... EOF and <<-EOF (indented end marker); the text keeps its line breaks.
  Result<Token> Heredoc(Token t) {
    Advance();
    Advance();
    if (pos_ < s_.size() && s_[pos_] == '-') Advance();
    std::string marker;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      marker += s_[pos_];
      Advance();
    }
    if (marker.empty() || pos_ >= s_.size() || s_[pos_] != '\n') {
      return Err(t.line, t.col, "heredoc marker must be followed by a line break");
    }
    Advance();
    for (;;) {
      if (pos_ >= s_.size()) return Err(t.line, t.col, "heredoc not terminated");
      size_t end = s_.find('\n', pos_);
      if (end == std::string_view::npos) end = s_.size();
      const std::string_view line = s_.substr(pos_, end - pos_);
      const bool last = TrimView(line) == marker;
      while (pos_ < end) Advance();
      if (last) break;
      t.text.append(line);
      t.text += '\n';
      if (pos_ < s_.size()) Advance();
    }
    t.kind = Tok::String;
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 1;
};

class HclParser {
 public:
  explicit HclParser(std::string_view s) : lex_(s) {}

  Result<Json> Parse() {
    VZ_CHECK(Shift());
    return Body(Tok::End);
  }

 private:
  Result<void> Shift() {
    tok_ = VZ_TRY(lex_.Next());
    return {};
  }
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail(Error(fmt::format("line {}, column {}: {}", tok_.line, tok_.col, what)));
  }
  static std::string_view Describe(const Token& t) {
    switch (t.kind) {
      case Tok::Ident:
        return "identifier";
      case Tok::String:
        return "string";
      case Tok::Number:
        return "number";
      case Tok::LBrace:
        return "'{'";
      case Tok::RBrace:
        return "'}'";
      case Tok::LBracket:
        return "'['";
      case Tok::RBracket:
        return "']'";
      case Tok::Assign:
        return "'='";
      case Tok::Comma:
        return "','";
      case Tok::Newline:
        return "line break";
      case Tok::End:
        return "end of file";
    }
    return "token";
  }

  // Entries up to `end` (a closing brace or the end of the text).
  Result<Json> Body(Tok end) {
    Json obj = Json::object();
    for (;;) {
      while (tok_.kind == Tok::Newline || tok_.kind == Tok::Comma) VZ_CHECK(Shift());
      if (tok_.kind == end) return obj;
      if (tok_.kind != Tok::Ident && tok_.kind != Tok::String) {
        return Err(fmt::format("expected a key, found {}", Describe(tok_)));
      }
      const std::string key = tok_.text;
      VZ_CHECK(Shift());
      if (tok_.kind == Tok::Assign) {
        VZ_CHECK(Shift());
        Json value = VZ_TRY(Value());
        auto it = obj.find(key);
        if (it != obj.end() && it->is_object() && value.is_object()) {
          Merge(*it, std::move(value));
        } else {
          obj[key] = std::move(value);
        }
      } else if (tok_.kind == Tok::LBrace || tok_.kind == Tok::String || tok_.kind == Tok::Ident) {
        std::vector<std::string> labels;
        while (tok_.kind == Tok::String || tok_.kind == Tok::Ident) {
          labels.push_back(tok_.text);
          VZ_CHECK(Shift());
        }
        if (tok_.kind != Tok::LBrace) {
          return Err(fmt::format("expected '{{' to open block {}, found {}", gotext::Quote(key),
                                 Describe(tok_)));
        }
        VZ_CHECK(Shift());
        Json block = VZ_TRY(Body(Tok::RBrace));
        VZ_CHECK(Shift());
        for (auto l = labels.rbegin(); l != labels.rend(); ++l) {
          Json wrapped = Json::object();
          wrapped[*l] = std::move(block);
          block = std::move(wrapped);
        }
        Json entry = Json::object();
        entry[key] = std::move(block);
        Merge(obj, std::move(entry));
      } else {
        return Err(fmt::format("expected '=' or '{{' after key {}, found {}", gotext::Quote(key),
                               Describe(tok_)));
      }
      if (tok_.kind != Tok::Newline && tok_.kind != Tok::Comma && tok_.kind != end) {
        return Err(fmt::format("expected a line break after the value of {}, found {}",
                               gotext::Quote(key), Describe(tok_)));
      }
    }
  }

  Result<Json> Value() {
    switch (tok_.kind) {
      case Tok::String: {
        Json v = tok_.text;
        VZ_CHECK(Shift());
        return v;
      }
      case Tok::Number: {
        Json v = tok_.number;
        VZ_CHECK(Shift());
        return v;
      }
      case Tok::Ident: {
        Json v;
        if (tok_.text == "true") {
          v = true;
        } else if (tok_.text == "false") {
          v = false;
        } else if (tok_.text == "null") {
          v = nullptr;
        } else {
          return Err(fmt::format("unexpected identifier {} as value", gotext::Quote(tok_.text)));
        }
        VZ_CHECK(Shift());
        return v;
      }
      case Tok::LBracket: {
        VZ_CHECK(Shift());
        Json list = Json::array();
        for (;;) {
          while (tok_.kind == Tok::Newline) VZ_CHECK(Shift());
          if (tok_.kind == Tok::RBracket) break;
          list.push_back(VZ_TRY(Value()));
          while (tok_.kind == Tok::Newline) VZ_CHECK(Shift());
          if (tok_.kind == Tok::Comma) {
            VZ_CHECK(Shift());
            continue;
          }
          if (tok_.kind != Tok::RBracket) {
            return Err(fmt::format("expected ',' or ']' in list, found {}", Describe(tok_)));
          }
        }
        VZ_CHECK(Shift());
        return list;
      }
      case Tok::LBrace: {
        VZ_CHECK(Shift());
        Json obj = VZ_TRY(Body(Tok::RBrace));
        VZ_CHECK(Shift());
        return obj;
      }
      default:
        return Err(fmt::format("expected a value, found {}", Describe(tok_)));
    }
  }

  HclLexer lex_;
  Token tok_;
};

}  // namespace

Result<Json> ParseJSONConfig(std::string_view text) {
  try {
    return RequireObject(Json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Json> ParseYAMLConfig(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return RequireObject(VZ_TRY(YamlToJson(root)));
  } catch (const std::exception& e) {  // YAML::Exception and allocation failures
    return Fail(Error(e.what()));
  }
}

Result<Json> ParseTOMLConfig(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    return TomlToJson(table);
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
            switch (e) {
              case 'n':
                value += '\n';
                break;
              case 'r':
                value += '\r';
                break;
              case 't':
                value += '\t';
                break;
              case '"':
              case '\\':
              case '$':
                value += e;
                break;
              default:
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

Result<Json> ParseHCLConfig(std::string_view text) {
  return HclParser(text).Parse();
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
