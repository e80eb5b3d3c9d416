// The configuration registry: precedence of the sources, nested key lookup in configuration
// files, typed conversions and the flat/nested views of all settings.
#include "cli/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/read_file.h"
#include "cli/command.h"
#include "cli/conf_readers.h"
#include "cli/conf_text.h"

namespace vozava::cli {
namespace {

// Folds byte by byte, so each byte is handled on its own. The cast matters because passing a
// negative char to tolower is undefined behaviour.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Always returns at least one part, which lets callers use parts.back(): "" gives one empty part
// and "a--b" split at "-" gives "a", "", "b". The delimiter must not be empty, since find would
// then match at start again and again and the loop would never end; the Registry constructor
// guarantees this.
std::vector<std::string> Split(std::string_view s, std::string_view delim) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(delim, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + delim.size();
  }
}

// Joins the half-open range [from, to), so from == to gives an empty text.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to,
                 std::string_view delim) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += delim;
    out += parts[i];
  }
  return out;
}

// Object keys in lower case, at every level (the registry's keys are case-insensitive).
Json LowerKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    // Keys that differ only in case fall together and the last one visited wins. Objects iterate
    // in byte order, upper case first, so {"Log": 1, "log": 2} becomes {"log": 2}.
    for (const auto& [k, child] : v.items()) out[Lower(k)] = LowerKeys(child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& child : v) out.push_back(LowerKeys(child));
    return out;
  }
  return v;
}

// Booleans, integers and lists keep their JSON type. Texts and durations go out as text, so a
// duration is parsed again by ToDuration when it is read.
Json FlagValue(const Option& opt) {
  switch (opt.type()) {
    case OptionType::Bool:
      return opt.GetBool();
    case OptionType::Int:
      return opt.GetInt();
    case OptionType::StringSlice:
      return opt.GetStringSlice();
    case OptionType::String:
    case OptionType::Duration:
      break;
  }
  return opt.ValueText();
}

std::string FloatString(double v) {
  // Whole numbers are written without a fraction or exponent, so 30.0 reads as "30" in texts and
  // in ToDuration.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) {
    return fmt::format("{:.0f}", v);
  }
  return gotext::FloatJSON(v);
}

// Null, arrays and objects give an empty text, so GetString cannot tell them from an absent key.
std::string ToString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return FloatString(v.get<double>());
  return "";
}

// The flat keys of a file's tree. A null value or an empty map holds no setting.
void Flatten(const Json& node, const std::string& prefix, std::string_view delim,
             std::set<std::string>& out) {
  // Nested names are joined, so {"log": {"level": "debug", "file": null}} yields only "log-level".
  // Different nestings of the same flat name, such as "log-file" -> "path" and "log" ->
  // "file-path", end up as one entry in the set.
  for (const auto& [k, v] : node.items()) {
    std::string full = prefix.empty() ? k : prefix + std::string(delim) + k;
    if (v.is_object()) {
      Flatten(v, full, delim, out);
    } else if (!v.is_null()) {
      out.insert(std::move(full));
    }
  }
}

// The conversions of the typed reads; errors say what was expected.

Result<bool> ToBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    if (auto b = ParseBoolText(v.get<std::string>())) return *b;
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // Only the integers 0 and 1 pass. A float such as 1.0 takes neither branch and ends in the
    // error below.
    if (v == 0 || v == 1) return v == 1;
  }
  return Fail(Error("want true or false"));
}

Result<int64_t> ToInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the int64_t maximum of about 9.223e18, so the cast cannot
    // overflow. NaN fails the first comparison and infinity the second.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    // "5.0" and "5." read as 5, as the usual Go conversion does.
    if (const size_t dot = s.find('.');
        dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
      s.resize(dot);
    }
    if (auto i = ParseIntText(s)) return *i;
  }
  return Fail(Error("want a whole number"));
}

Result<std::chrono::nanoseconds> ToDuration(const Json& v) {
  if (v.is_string()) return ParseDurationSetting(v.get<std::string>());
  // Numbers take the same path as texts, so 90, 90.0 and "90" all reach the parser as "90".
  if (v.is_number()) return ParseDurationSetting(ToString(v));
  return Fail(Error("want a duration such as 30s or 1m30s"));
}

// A text, a number or a boolean: what a text or a list item may be.
bool IsScalar(const Json& v) {
  return v.is_string() || v.is_number() || v.is_boolean();
}

// Whether a conversion succeeded, without its value.
template <class T>
Result<void> Converts(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// The check of a value for an option of this type and these choices.
Result<void> CheckForOption(const Option& opt, const Json& v) {
  switch (opt.type()) {
    case OptionType::Bool:
      return Converts(ToBool(v));
    case OptionType::Int:
      return Converts(ToInt(v));
    case OptionType::Duration:
      return Converts(ToDuration(v));
    case OptionType::StringSlice:
      // A single scalar is accepted in place of a list. An empty array passes, as all_of holds for
      // no items; a null or a nested array among the items fails.
      if (IsScalar(v) || (v.is_array() && std::all_of(v.begin(), v.end(), IsScalar))) return {};
      return Fail(Error("want a list of texts"));
    case OptionType::String:
      if (!IsScalar(v)) return Fail(Error("want a text"));
      // Choices are compared as text and with exact case, so the number 2 from a file matches the
      // choice "2". An option without choices takes every scalar.
      if (!opt.choices().empty() && std::find(opt.choices().begin(), opt.choices().end(),
                                              ToString(v)) == opt.choices().end()) {
        return Fail(Error(fmt::format("want one of: {}", fmt::join(opt.choices(), ", "))));
      }
      return {};
  }
  return {};
}

// Longest prefix first: for log-file-path try "log-file-path", then "log-file" -> "path",
// then "log" -> "file-path" / "file" -> "path".
std::optional<Json> Search(const Json& node, const std::vector<std::string>& parts, size_t start,
                           std::string_view delim) {
  if (!node.is_object()) return std::nullopt;
  // For {"log-file": {"path": "a"}, "log": {"file-path": "b"}} the full key is not found, then
  // "log-file" is an object and the recursion finds "path", giving "a". Without the first entry,
  // the loop would go on to "log" and give "b".
  for (size_t i = parts.size(); i > start; --i) {
    auto it = node.find(Join(parts, start, i, delim));
    if (it == node.end()) continue;
    if (i == parts.size()) {
      // The value may itself be an object: asking for "log" returns the whole subtree below it.
      if (!it->is_null()) return *it;
      // A null does not hide the setting, so a shorter prefix may still supply it. This agrees
      // with Flatten, which leaves nulls out.
      continue;
    }
    // A subtree without the rest of the key does not end the search; the loop goes on with the
    // next shorter prefix.
    if (it->is_object()) {
      if (auto found = Search(*it, parts, i, delim)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Origin::Text() const {
  switch (kind) {
    case Kind::Program:
      return "the program";
    case Kind::Flag:
      return "option " + name;
    case Kind::Env:
      return "environment variable " + name;
    case Kind::File:
      // The path is empty when the tree came from SetConfigTree and no file was read.
      return name.empty() ? "the config file" : "config file " + name;
    case Kind::Default:
      break;
  }
  return "the default";
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer. A
    // variable set to nothing comes back as an empty text, not nullopt; FindInEnv decides what
    // that means.
    return std::string(v);
  };
}

const std::vector<std::string>& SupportedExts() {
  static const std::vector<std::string> kExts = {"json",       "toml",   "yaml", "yml",
                                                 "properties", "props",  "prop", "hcl",
                                                 "tfvars",     "dotenv", "env",  "ini"};
  return kExts;
}

// Replaces the two options that cannot be left empty: an empty delimiter would keep Split looping
// forever, and calling an empty getenv function would throw.
Registry::Registry(RegistryOptions options) : options_(std::move(options)) {
  if (options_.key_delimiter.empty()) options_.key_delimiter = "-";
  if (!options_.getenv) options_.getenv = ProcessEnv();
}

// A later call replaces the earlier value. Storing null does not remove the key: Lookup still
// finds it here and looks no further.
void Registry::Set(std::string_view key, Json value) {
  override_[Lower(key)] = std::move(value);
}

void Registry::SetDefault(std::string_view key, Json value) {
  defaults_[Lower(key)] = std::move(value);
}

// The option is shared, not copied, and its state is read at each Lookup, so a command line parsed
// after binding still counts. The pointer must not be null, as lookups dereference it unchecked.
void Registry::BindFlag(std::string_view key, std::shared_ptr<const Option> option) {
  flags_[Lower(key)] = std::move(option);
}

Result<void> Registry::ReadConfigFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string ext;
  // A dot counts only in the last path component: "/etc/app.d/conf" has no extension and is
  // refused, while "/srv/.env" has the extension "env". The comparison below is case-sensitive, so
  // "JSON" is refused too.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = path.substr(dot + 1);
  }
  if (std::find(SupportedExts().begin(), SupportedExts().end(), ext) == SupportedExts().end()) {
    return Fail(Error(fmt::format("Unsupported Config Type {}", gotext::Quote(ext))));
  }
  const std::string text = VZ_TRY(ReadRegularFile(path, kMaxConfigBytes));
  ReaderOptions ro;
  ro.key_delimiter = options_.key_delimiter;
  ro.env_replacer = options_.env_replacer;
  auto tree = ParseConfigText(ext, text, ro);
  if (!tree)
    return Fail(Error::Wrap(fmt::format("unable to parse config file {}", path), tree.error()));
  // Reached only after the text has parsed, so a file with a syntax error leaves the earlier tree
  // and path in place.
  SetConfigTree(*tree);
  config_file_ = path;
  return {};
}

void Registry::SetConfigTree(const Json& tree) {
  // A top level that is not an object, such as a list or null, counts as no settings. This keeps
  // config_ an object, which Flatten relies on when it iterates over keys.
  config_ = tree.is_object() ? LowerKeys(tree) : Json::object();
}

void Registry::DeclareKey(std::string_view key) {
  declared_.insert(Lower(key));
}

void Registry::SetValueCheck(std::string_view key, ValueCheck check) {
  checks_[Lower(key)] = std::move(check);
}

// The key must already be in lower case, since the tree's keys are and the search compares
// exactly.
std::optional<Json> Registry::FindInConfig(const std::string& key) const {
  return Search(config_, Split(key, options_.key_delimiter), 0, options_.key_delimiter);
}

std::optional<std::string> Registry::FindInEnv(const std::string& key) const {
  if (!automatic_env_) return std::nullopt;
  auto v = options_.getenv(EnvName(key));
  // An empty variable normally counts as unset, so the lookup moves on to the file;
  // AllowEmptyEnv(true) makes the empty text the value.
  if (!v || (v->empty() && !allow_empty_env_)) return std::nullopt;
  return v;
}

// The first source that holds the key wins, and its origin travels with the value for error
// messages and for IsExplicit. Values are not converted here: an environment variable stays text
// until a typed read.
std::optional<std::pair<Json, Origin>> Registry::Lookup(std::string_view key) const {
  using Kind = Origin::Kind;
  const std::string k = Lower(key);
  if (auto it = override_.find(k); it != override_.end()) {
    return std::pair{it->second, Origin{Kind::Program, ""}};
  }
  // Looked up once but used twice: a changed option ranks right after Set, an unchanged one comes
  // last.
  const auto flag = flags_.find(k);
  if (flag != flags_.end() && flag->second->changed()) {
    return std::pair{FlagValue(*flag->second), Origin{Kind::Flag, "--" + flag->second->name()}};
  }
  if (auto v = FindInEnv(k)) return std::pair{Json(*v), Origin{Kind::Env, EnvName(k)}};
  if (auto v = FindInConfig(k)) return std::pair{*v, Origin{Kind::File, config_file_}};
  // A value from SetDefault is tried before the option's own default. With an option default of 10
  // and SetDefault 20 the result is 20, and a file holding 30 beats both.
  if (auto it = defaults_.find(k); it != defaults_.end()) {
    return std::pair{it->second, Origin{Kind::Default, ""}};
  }
  if (flag != flags_.end()) return std::pair{FlagValue(*flag->second), Origin{Kind::Default, ""}};
  return std::nullopt;
}

std::optional<Json> Registry::Get(std::string_view key) const {
  auto found = Lookup(key);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

bool Registry::IsExplicit(std::string_view key) const {
  auto found = Lookup(key);
  return found && found->second.kind != Origin::Kind::Default;
}

Error Registry::ValueError(std::string_view key, const Json& value, const Origin& origin,
                           const Error& cause) const {
  // Texts are quoted and other values written as JSON, so the message tells the text "5" from the
  // number 5.
  const std::string shown =
      value.is_string() ? gotext::Quote(value.get<std::string>()) : value.dump();
  return Error::Wrap(fmt::format("invalid value {} for {} in {}", shown, Lower(key), origin.Text()),
                     cause);
}

std::string Registry::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ToString(*v) : std::string();
}

// Value and origin come from a single Lookup, so the error names the source that really supplied
// the value. ReadInt and ReadDuration work the same way.
Result<bool> Registry::ReadBool(std::string_view key) const {
  auto found = Lookup(key);
  if (!found) return false;
  auto b = ToBool(found->first);
  if (!b) return Fail(ValueError(key, found->first, found->second, b.error()));
  return *b;
}

Result<int64_t> Registry::ReadInt(std::string_view key) const {
  auto found = Lookup(key);
  if (!found) return 0;
  auto i = ToInt(found->first);
  if (!i) return Fail(ValueError(key, found->first, found->second, i.error()));
  return *i;
}

Result<std::chrono::nanoseconds> Registry::ReadDuration(std::string_view key) const {
  auto found = Lookup(key);
  if (!found) return std::chrono::nanoseconds(0);
  auto d = ToDuration(found->first);
  if (!d) return Fail(ValueError(key, found->first, found->second, d.error()));
  return *d;
}

// A value that does not convert looks the same as false here; ReadBool keeps the two apart.
bool Registry::GetBool(std::string_view key) const {
  return ReadBool(key).value_or(false);
}

int64_t Registry::GetInt(std::string_view key) const {
  return ReadInt(key).value_or(0);
}

std::chrono::nanoseconds Registry::GetDuration(std::string_view key) const {
  return ReadDuration(key).value_or(std::chrono::nanoseconds(0));
}

// Asks each source directly instead of going through Lookup, so a bad value in the file is
// reported even when an environment variable overrides it. Failures are collected and combined at
// the end. A key with a check but no bound option is not visited.
Result<void> Registry::CheckValues(std::initializer_list<Origin::Kind> sources) const {
  using Kind = Origin::Kind;
  std::vector<std::optional<Error>> errors;
  for (const auto& [key, option] : flags_) {
    const auto custom = checks_.find(key);
    auto check = [&](const Json& value, const Origin& origin) {
      Result<void> r = {};
      // An empty function registered by SetValueCheck falls back to the option's type and choices,
      // yet its entry in checks_ still brings the command line's value into the check below.
      if (custom == checks_.end() || !custom->second) {
        r = CheckForOption(*option, value);
      } else if (value.is_string()) {
        // A custom check sees text only, so an unquoted number in a file fails with the error
        // below instead of being converted.
        r = custom->second(value.get<std::string>());
      } else {
        r = Fail(Error("want a text"));
      }
      if (!r) errors.emplace_back(ValueError(key, value, origin, r.error()));
    };
    // Program and Default have no branch here, so listing them checks nothing.
    for (const Kind source : sources) {
      if (source == Kind::Env) {
        if (auto v = FindInEnv(key)) check(Json(*v), Origin{Kind::Env, EnvName(key)});
      } else if (source == Kind::File) {
        if (auto v = FindInConfig(key)) check(*v, Origin{Kind::File, config_file_});
      } else if (source == Kind::Flag && option->changed() && custom != checks_.end()) {
        check(FlagValue(*option), Origin{Kind::Flag, "--" + option->name()});
      }
    }
  }
  if (auto err = Error::Combine(errors)) return Fail(*err);
  return {};
}

std::vector<std::string> Registry::UnknownFileKeys() const {
  std::set<std::string> keys;
  Flatten(config_, "", options_.key_delimiter, keys);
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    // Compares full flat names: {"log": {"level": 1}} is known through "log-level", but an entry
    // for "log" alone does not cover it. A value check by itself does not make a key known.
    if (flags_.contains(k) || declared_.contains(k) || override_.contains(k) ||
        defaults_.contains(k)) {
      continue;
    }
    out.push_back(k);
  }
  return out;
}

std::vector<std::string> Registry::GetStringSlice(std::string_view key) const {
  auto v = Get(key);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(ToString(item));
    return out;
  }
  // Splits at runs of blanks, with no quoting: "a  b " gives "a" and "b".
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      // After trailing blanks i and j both stand at the end, and this test keeps an empty item
      // out.
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

std::vector<std::string> Registry::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, v] : override_) keys.insert(k);
  for (const auto& [k, v] : flags_) keys.insert(k);
  for (const auto& [k, v] : defaults_) keys.insert(k);
  // The file's nested keys take the same flat form as the other sources' keys, so a setting held
  // by several of them is listed once.
  Flatten(config_, "", options_.key_delimiter, keys);
  return {keys.begin(), keys.end()};
}

Json Registry::AllSettings() const {
  Json out = Json::object();
  // Keys come sorted, so "log" is placed before "log-level". The text "x" for "log" therefore
  // stays and "log-level" is left out, because a text cannot also hold children.
  for (const std::string& key : AllKeys()) {
    auto value = Get(key);
    if (!value) continue;
    const auto parts = Split(key, options_.key_delimiter);
    Json* node = &out;
    bool shadowed = false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      Json& child = (*node)[parts[i]];
      // Indexing has just created a missing child as null; it becomes an object so that the next
      // part can go below it.
      if (child.is_null()) child = Json::object();
      if (!child.is_object()) {
        shadowed = true;
        break;
      }
      node = &child;
    }
    if (shadowed) continue;
    auto it = node->find(parts.back());
    // An object may already stand here when a shorter key brought a whole subtree, as when "log"
    // holds {"file": {"path": "x"}} and "log-file" is a key as well. It is kept, so its children
    // are not lost.
    if (it != node->end() && it->is_object()) continue;
    (*node)[parts.back()] = std::move(*value);
  }
  return out;
}

std::set<std::string> Registry::DefaultedKeys() const {
  std::set<std::string> out;
  for (const std::string& key : AllKeys()) {
    // Lookup also consults the environment, so a key set only by a variable is not counted as
    // defaulted although AllKeys does not draw on that source.
    if (auto found = Lookup(key); found && found->second.kind == Origin::Kind::Default) {
      out.insert(key);
    }
  }
  return out;
}

std::string Registry::EnvName(std::string_view key) const {
  return EnvNameFor(key, options_.env_replacer);
}

std::string EnvNameFor(std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& replacer) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    bool replaced = false;
    for (const auto& [from, to] : replacer) {
      // An empty pattern would match without advancing i and loop forever. The first matching pair
      // wins, so a pair for "-" listed before one for "--" keeps the latter from ever applying.
      // Inserted text is not scanned again.
      if (!from.empty() && key.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += key[i++];
  }
  // Runs after the replacement, so patterns are matched against the key as given and the
  // replacement texts are put in upper case too.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string SettingsText(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, v] : value.items()) pairs.emplace_back(k, SettingsText(v));
    return gotext::MapText(pairs);
  }
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& v : value) items.push_back(SettingsText(v));
    return gotext::ListText(items);
  }
  // Null and floats are handled before ToString, which would give an empty text for null and has
  // its own way of writing floats.
  if (value.is_null()) return "<nil>";
  if (value.is_number_float()) return gotext::FloatText(value.get<double>());
  return ToString(value);
}

}  // namespace vozava::cli
