// The HCL reader: a lexer and a recursive-descent parser for the subset of HCL a configuration
// file needs. Errors name the line and column.
#include "cli/hcl_reader.h"

#include <cctype>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/conf_text.h"

namespace vozava::cli {
namespace {

// HCL -----------------------------------------------------------------------------------------

enum class Tok {
  Ident,
  String,
  Number,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  // Stands for both '=' and ':', so the parser treats "a = 1" and "a: 1" alike.
  Assign,
  Comma,
  // Line breaks are tokens and not blanks, because they end an entry in a map.
  Newline,
  End
};

// The position is that of the token's first character, counted from 1, with columns counted in
// bytes.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, unescaped string, number text
  // Meaningful only for Number: int64_t when the text reads as an integer, double otherwise.
  std::variant<int64_t, double> number;
  size_t line = 1;
  size_t col = 1;
};

// Hands out one token per call of Next and keeps only a view of the text, which must outlive the
// lexer. All movement goes through Advance, so that the line and column stay in step with the
// offset.
class HclLexer {
 public:
  explicit HclLexer(std::string_view s) : s_(s) {}

  Result<Token> Next() {
    for (;;) {
      // The position does not move at the end, so further calls return End again.
      if (pos_ >= s_.size()) return Make(Tok::End);
      const char c = s_[pos_];
      if (IsBlank(c)) {
        Advance();
        continue;
      }
      // The line break after the comment is left in place. It becomes a Newline token, which is
      // what separates "a = 1 # note" from the entry on the next line.
      if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') Advance();
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        // The start is remembered because an unterminated comment is noticed only at the end of
        // the text, far from where it opened.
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
    // The position is taken before anything is consumed; the kind is a placeholder that each
    // branch replaces.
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
        // A single '<' begins no token and falls through to the error at the end.
        if (Peek(1) == '<') return Heredoc(t);
        break;
      default:
        break;
    }
    // A sign or a point starts a number only when a digit follows, so "-5" is read as one and "-x"
    // is refused.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+' || c == '.') && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
      return Number(t);
    }
    // Hyphens and points may follow the first character, so log-level and a.b are each one
    // identifier; a point does not split a key.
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
  // Gives a NUL past the end, so callers can look ahead without a bounds check.
  char Peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  // The caller must make sure that a character is left, since s_[pos_] is read unchecked.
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
      // A raw line break ends the literal with an error, reported at the opening quote. Text of
      // several lines needs \n or a heredoc.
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
      if (auto plain = ShortUnescape(e, "ntr\"\\")) {
        t.text += *plain;
      } else if (e == 'u' || e == 'U') {
        const size_t n = e == 'u' ? 4 : 8;
        auto r = ParseHex(s_.substr(pos_, n));
        // Near the end of the text substr may return fewer than n digits, which could still parse
        // as hex; the length test refuses those.
        if (!r || pos_ + n > s_.size()) return Err(line_, col_, "invalid unicode escape");
        for (size_t i = 0; i < n; ++i) Advance();
        utf8::Append(t.text, *r);
      } else {
        return Err(line_, col_ - 1, fmt::format("unknown escape sequence \\{}", e));
      }
    }
    t.kind = Tok::String;
    return t;
  }

  // Letters are taken along with the digits, so "12abc" is judged as a whole and reported as
  // malformed, not split into a number and an identifier. In "1e-5" the sign follows the exponent
  // mark and is kept; in "1-2" the token ends after 1.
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
    // The integer form is tried first, so that 10 stays an integer and only texts such as 1.5
    // become a double.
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
    // An empty marker would match the first blank line, so a name is required, with the line break
    // directly after it.
    if (marker.empty() || pos_ >= s_.size() || s_[pos_] != '\n') {
      return Err(t.line, t.col, "heredoc marker must be followed by a line break");
    }
    Advance();
    for (;;) {
      if (pos_ >= s_.size()) return Err(t.line, t.col, "heredoc not terminated");
      size_t end = s_.find('\n', pos_);
      // The last line may lack a line break and can still be the end marker.
      if (end == std::string_view::npos) end = s_.size();
      const std::string_view line = s_.substr(pos_, end - pos_);
      // Blanks around the marker are ignored for the comparison only; lines of the text keep their
      // indentation.
      const bool last = TrimView(line) == marker;
      while (pos_ < end) Advance();
      // The line break after the marker is not consumed. Next returns it as the Newline that ends
      // the entry.
      if (last) break;
      t.text.append(line);
      // Every line gets its break back, the last one included: lines a and b give "a\nb\n".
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

// Works with one token of lookahead in tok_. Value starts with tok_ on the first token of the
// value and leaves it on the token after; Body stops on its closing token, which the caller shifts
// past.
class HclParser {
 public:
  explicit HclParser(std::string_view s) : lex_(s) {}

  Result<Json> Parse() {
    VZ_CHECK(Shift());
    // With End as the closing token a stray '}' is refused as a missing key, and an empty text
    // gives an empty map.
    return Body(Tok::End, 1);
  }

 private:
  Result<void> Shift() {
    tok_ = VZ_TRY(lex_.Next());
    return {};
  }
  // The position is that of the current token, so an error must be raised before shifting past the
  // offending one.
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

  // The refusal of a map or list that would open at `depth`, past kMaxConfigDepth.
  Result<void> CheckDepth(size_t depth) const {
    // Callers check before they recurse, so the limit bounds both the nesting of the result and
    // the depth of the call stack.
    if (depth > static_cast<size_t>(kMaxConfigDepth)) return Err(TooDeepText());
    return {};
  }

  // Entries up to `end` (a closing brace or the end of the text), forming a map at `depth`
  // (the file's own map is at depth 1).
  Result<Json> Body(Tok end, size_t depth) {
    Json obj = Json::object();
    for (;;) {
      while (tok_.kind == Tok::Newline || tok_.kind == Tok::Comma) VZ_CHECK(Shift());
      if (tok_.kind == end) return obj;
      if (tok_.kind != Tok::Ident && tok_.kind != Tok::String) {
        return Err(fmt::format("expected a key, found {}", Describe(tok_)));
      }
      // A copy is needed, as the next Shift overwrites tok_.
      const std::string key = tok_.text;
      VZ_CHECK(Shift());
      if (tok_.kind == Tok::Assign) {
        VZ_CHECK(Shift());
        // The enclosing map sits at depth, so a list or map given as its value is one level
        // further down.
        Json value = VZ_TRY(Value(depth + 1));
        auto it = obj.find(key);
        // Two maps under one key are joined; in other cases the later value wins, so "a = 1"
        // followed by "a = 2" leaves 2.
        if (it != obj.end() && it->is_object() && value.is_object()) {
          Merge(*it, std::move(value));
        } else {
          obj[key] = std::move(value);
        }
      } else if (tok_.kind == Tok::LBrace || tok_.kind == Tok::String || tok_.kind == Tok::Ident) {
        std::vector<std::string> labels;
        // Labels may be quoted or bare, and there may be none.
        while (tok_.kind == Tok::String || tok_.kind == Tok::Ident) {
          labels.push_back(tok_.text);
          VZ_CHECK(Shift());
        }
        if (tok_.kind != Tok::LBrace) {
          return Err(fmt::format("expected '{{' to open block {}, found {}", gotext::Quote(key),
                                 Describe(tok_)));
        }
        // Every label wraps the block in one more map.
        VZ_CHECK(CheckDepth(depth + 1 + labels.size()));
        VZ_CHECK(Shift());
        // For a top-level block with two labels the body is at depth 1 + 1 + 2 = 4: the file's
        // map, the key's map and one map per label but the last come above it.
        Json block = VZ_TRY(Body(Tok::RBrace, depth + 1 + labels.size()));
        VZ_CHECK(Shift());
        // Wrapping runs from the innermost label outwards, so service "web" "x" { port = 80 }
        // becomes {service: {web: {x: {port: 80}}}}.
        for (auto l = labels.rbegin(); l != labels.rend(); ++l) {
          Json wrapped = Json::object();
          wrapped[*l] = std::move(block);
          block = std::move(wrapped);
        }
        Json entry = Json::object();
        entry[key] = std::move(block);
        // Plain assignment would drop an earlier block of the same name, so the entry goes through
        // Merge.
        Merge(obj, std::move(entry));
      } else {
        return Err(fmt::format("expected '=' or '{{' after key {}, found {}", gotext::Quote(key),
                               Describe(tok_)));
      }
      // The closing token is accepted as well, which allows { a = 1 } on one line.
      if (tok_.kind != Tok::Newline && tok_.kind != Tok::Comma && tok_.kind != end) {
        return Err(fmt::format("expected a line break after the value of {}, found {}",
                               gotext::Quote(key), Describe(tok_)));
      }
    }
  }

  // A value; a list or a map is formed at `depth`.
  Result<Json> Value(size_t depth) {
    switch (tok_.kind) {
      case Tok::String: {
        Json v = tok_.text;
        VZ_CHECK(Shift());
        return v;
      }
      case Tok::Number: {
        // The visit keeps the number's own type, so integers do not turn into floating-point
        // values.
        Json v = std::visit([](auto n) { return Json(n); }, tok_.number);
        VZ_CHECK(Shift());
        return v;
      }
      case Tok::Ident: {
        // Only these three words may stand bare as a value; other text must be quoted.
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
        VZ_CHECK(CheckDepth(depth));
        VZ_CHECK(Shift());
        Json list = Json::array();
        for (;;) {
          while (tok_.kind == Tok::Newline) VZ_CHECK(Shift());
          // Tested before each element, which admits an empty list as well as a comma before the
          // bracket, as in [1, 2,].
          if (tok_.kind == Tok::RBracket) break;
          list.push_back(VZ_TRY(Value(depth + 1)));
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
        VZ_CHECK(CheckDepth(depth));
        VZ_CHECK(Shift());
        // The same depth is passed on, because the caller already counted this map's level.
        Json obj = VZ_TRY(Body(Tok::RBrace, depth));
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

// The result holds its own copies of keys and strings, so text is needed only during the call.
Result<Json> ParseHCLConfig(std::string_view text) {
  return HclParser(text).Parse();
}

}  // namespace vozava::cli
