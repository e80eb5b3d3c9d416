// The log line formats: the coloured form, the key=value form and the JSON form, plus the
// initial formatter used before logging is configured.
#include "cli/log.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/go_time.h"
#include "base/gotext.h"
#include "base/utf8.h"

namespace vozava::log {
namespace {

using Stamp = std::function<std::string(std::chrono::system_clock::time_point)>;

// Standard ANSI foreground codes: 31 is red, 33 yellow, 36 cyan and 37 white. Debug and Trace take
// the default branch. The result goes to painted() for both the level text and the field keys.
int LevelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

// Written bare when not empty and only of ASCII letters, digits and - . / @ ^ _ +; quoted as %q
// otherwise.
bool NeedsQuoting(std::string_view text) {
  // An empty value is quoted so that it shows as "" instead of leaving nothing after the equals
  // sign.
  if (text.empty()) return true;
  for (char c : text) {
    // Text such as 1e+06 or a/b.cc stays bare, while a space, colon, equals sign, quote or any
    // non-ASCII byte forces quoting. So "main.cc:12", "[a b]" and "<nil>" all come out quoted.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, const std::string& text) {
  if (NeedsQuoting(text)) {
    out += gotext::Quote(text);
  } else {
    out += text;
  }
}

// The entry's fields in ascending key order, with keys that would clash with the entry's own
// time, msg and level (and func and file while the caller is reported) moved to
// "fields.<key>".
std::map<std::string, const Value*> SortedFields(const EntryData& entry) {
  // The map holds pointers into entry.fields, so the result must not outlive the entry it was
  // built from.
  std::map<std::string, const Value*> out;
  for (const auto& [key, value] : entry.fields) {
    // Without a caller the formatters write no func or file of their own, so fields with those
    // names keep their plain keys.
    const bool clash = key == "time" || key == "msg" || key == "level" ||
                       (entry.caller && (key == "func" || key == "file"));
    if (clash) {
      // The renamed key replaces a field that already carries that name. With fields "fields.msg"
      // and "msg", the first is visited earlier because keys ascend, and the value of "msg" then
      // takes its place.
      out.insert_or_assign("fields." + key, &value);
    } else {
      out.try_emplace(key, &value);
    }
  }
  return out;
}

std::string CallerFile(const Caller& c) {
  return fmt::format("{}:{}", c.file, c.line);
}

// Writes the entry's own members first in a fixed order, then the fields by key. Every value
// passes through AppendValue, so it is quoted only where it has to be.
class KeyValueFormatter final : public Formatter {
 public:
  Result<std::string> Format(const EntryData& entry) const override {
    std::string out = "time=";
    AppendValue(out, gotext::FormatISO8601Millis(entry.time));
    out += " level=";
    AppendValue(out, std::string(LevelText(entry.level)));
    // An empty message leaves out the msg member altogether, unlike the JSON form, which keeps it
    // as an empty string.
    if (!entry.msg.empty()) {
      out += " msg=";
      AppendValue(out, entry.msg);
    }
    if (entry.caller) {
      out += " func=";
      AppendValue(out, entry.caller->function);
      out += " file=";
      AppendValue(out, CallerFile(*entry.caller));
    }
    for (const auto& [key, value] : SortedFields(entry)) {
      out += ' ';
      out += key;
      out += '=';
      // Text() is called here, during formatting, so a lazy value is rendered only once its entry
      // is being written.
      AppendValue(out, value->Text());
    }
    out += '\n';
    return out;
  }
};

// Builds the line for people: level, stamp in brackets, optional caller, padded message, then
// fields. The stamp function is passed in, so the pretty and the initial form share this one
// layout.
class ColouredFormatter final : public Formatter {
 public:
  // pad_level: level text padded to 7 characters; otherwise cut to its first 4. Without
  // colour the layout stays and the escape sequences are left out (a journal or a file shows
  // them as garbage).
  ColouredFormatter(bool pad_level, bool colour, Stamp stamp)
      : pad_level_(pad_level), colour_(colour), stamp_(std::move(stamp)) {}

  Result<std::string> Format(const EntryData& entry) const override {
    const int colour = LevelColour(entry.level);
    std::string level(LevelText(entry.level));
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (pad_level_) {
      // "info" becomes "INFO" plus three spaces, while "warning" already fills all 7 places.
      if (level.size() < 7) level.append(7 - level.size(), ' ');
    } else {
      // "warning" becomes "WARN" and "error" becomes "ERRO". The min keeps resize from growing a
      // shorter text with NUL characters.
      level.resize(std::min<size_t>(level.size(), 4));
    }

    std::string out = painted(colour, level) + fmt::format("[{}]", stamp_(entry.time));
    if (entry.caller) {
      out += CallerFile(*entry.caller);
      out += ' ';
      out += entry.caller->function;
      out += "()";
    }
    std::string_view msg = entry.msg;
    // One trailing line break is dropped, because the formatter ends the line itself and the
    // padding and fields must follow on the same line.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out += ' ';
    out += msg;
    // The width counts code points, not bytes, so non-ASCII messages line up too. A message of 10
    // runes gets 34 spaces; one of 44 or more gets none and is not cut.
    const size_t width = utf8::RuneCount(msg);
    if (width < 44) out.append(44 - width, ' ');
    out += ' ';
    for (const auto& [key, value] : SortedFields(entry)) {
      out += ' ';
      out += painted(colour, key);
      out += '=';
      AppendValue(out, value->Text());
    }
    out += '\n';
    return out;
  }

 private:
  std::string painted(int colour, std::string_view text) const {
    return colour_ ? fmt::format("\x1b[{}m{}\x1b[0m", colour, text) : std::string(text);
  }

  bool pad_level_;
  bool colour_;
  Stamp stamp_;
};

// Collects each member as finished JSON text in one sorted map, so the entry's own members are
// ordered among the fields, for example error, level, msg, time.
class JsonFormatter final : public Formatter {
 public:
  Result<std::string> Format(const EntryData& entry) const override {
    std::map<std::string, std::string> members;
    for (const auto& [key, value] : SortedFields(entry)) members.emplace(key, value->JsonText());
    members.insert_or_assign("time",
                             gotext::JSONString(gotext::FormatISO8601Millis(entry.time), false));
    members.insert_or_assign("msg", gotext::JSONString(entry.msg, false));
    members.insert_or_assign("level", gotext::JSONString(LevelText(entry.level), false));
    if (entry.caller) {
      members.insert_or_assign("func", gotext::JSONString(entry.caller->function, false));
      members.insert_or_assign("file", gotext::JSONString(CallerFile(*entry.caller), false));
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [key, json] : members) {
      if (!first) out += ',';
      first = false;
      gotext::AppendJSONString(out, key, false);
      out += ':';
      // The value is already JSON text from JsonText() or JSONString(), so it is appended
      // unchanged; quoting it again would turn numbers into strings.
      out += json;
    }
    out += "}\n";
    return out;
  }
};

std::string PrettyStamp(std::chrono::system_clock::time_point t) {
  return gotext::FormatPrettyStamp(t);
}

std::string IsoStamp(std::chrono::system_clock::time_point t) {
  return gotext::FormatISO8601Millis(t);
}

}  // namespace

std::shared_ptr<Formatter> NewPrettyFormatter(bool colour) {
  return std::make_shared<ColouredFormatter>(true, colour, PrettyStamp);
}

std::shared_ptr<Formatter> NewKeyValueFormatter() {
  return std::make_shared<KeyValueFormatter>();
}

std::shared_ptr<Formatter> NewJsonFormatter() {
  return std::make_shared<JsonFormatter>();
}

std::shared_ptr<Formatter> NewInitialFormatter(bool terminal) {
  // The arguments choose the 4-character level text and colour. initLog passes whether the error
  // descriptor is a terminal, so redirected output gets the key=value form without escape
  // sequences.
  if (terminal) return std::make_shared<ColouredFormatter>(false, true, IsoStamp);
  return NewKeyValueFormatter();
}

}  // namespace vozava::log
