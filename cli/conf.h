// The configuration registry: typed settings by key, resolved from explicit values, bound
// command-line options, the environment, a configuration file and defaults, in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vozava::cli {

class Option;

// A settings tree: objects (sorted keys), arrays, strings, numbers, booleans.
using Json = nlohmann::json;

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnv();

// The configuration file extensions the registry reads, in search order.
const std::vector<std::string>& SupportedExts();

// Where a key's value comes from.
struct Origin {
  enum class Kind { Program, Flag, Env, File, Default };
  Kind kind = Kind::Default;
  // The option ("--socket"), the environment variable ("SOCKET") or the file's path.
  std::string name;

  // "option --socket", "environment variable SOCKET", "config file /etc/vozava/vozava.yaml",
  // "the program", "the default".
  std::string Text() const;
};

// Checks a value that a source holds as text; its error says what is wrong with it.
using ValueCheck = std::function<Result<void>(std::string_view value)>;

struct RegistryOptions {
  // Separates the parts of a key; also nests keys in configuration files.
  std::string key_delimiter = "-";
  // (old, new) pairs applied to a key to form its environment variable name.
  std::vector<std::pair<std::string, std::string>> env_replacer = {{"-", "_"}};
  EnvLookup getenv = ProcessEnv();
};

// Keys are case-insensitive (kept in lower case). The registry is written during set-up and by
// the frame's loading and pre-run steps only; afterwards it is read from any thread.
class Registry {
 public:
  explicit Registry(RegistryOptions options = {});

  // Highest precedence: a value the program or the frame sets.
  void Set(std::string_view key, Json value);
  // Lowest precedence, below an option's own default.
  void SetDefault(std::string_view key, Json value);
  // The option's value counts when the command line changed it; its default otherwise
  // counts below the configuration file.
  void BindFlag(std::string_view key, std::shared_ptr<const Option> option);
  // Look every key up in the environment; with allow_empty an empty variable counts as set.
  void AutomaticEnv() { automatic_env_ = true; }
  void AllowEmptyEnv(bool allow) { allow_empty_env_ = allow; }

  // Reads a configuration file; its extension decides the format. Replaces the values of a
  // file read before. Only a regular file of at most kMaxConfigBytes is read (a link to one
  // is followed); errors name the file.
  [[nodiscard]] Result<void> ReadConfigFile(const std::string& path);
  // Uses an already parsed tree as the file's values (keys are lower-cased).
  void SetConfigTree(const Json& tree);
  const std::string& ConfigFileUsed() const { return config_file_; }

  // Declares a key that is read by name although no option stands for it, so that a file
  // holding it is not warned about.
  void DeclareKey(std::string_view key);
  // Has the key's values checked from every source, the command line's too: with `check`, in
  // place of the option's type and choices, or against those when `check` is empty.
  void SetValueCheck(std::string_view key, ValueCheck check = {});

  // The value of a key, or nullopt when no source has it.
  std::optional<Json> Get(std::string_view key) const;
  // The value with the source it comes from.
  std::optional<std::pair<Json, Origin>> Lookup(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).has_value(); }
  // True when the user chose the key's value: the program, the command line, the
  // environment or the configuration file holds it (an option's default does not count).
  bool IsExplicit(std::string_view key) const;

  // Typed reads convert what the sources hold. Booleans: true, false and the forms of Go's
  // strconv.ParseBool, the numbers 0 and 1. Integers: whole numbers and their texts (a 0x, 0o
  // or 0b prefix selects the base). Durations: texts in duration notation ("30s"); bare
  // numbers (texts or JSON numbers) count seconds. An absent key reads as the type's zero
  // value; a value that does not convert is an error naming the key, the value and its
  // source.
  [[nodiscard]] Result<bool> ReadBool(std::string_view key) const;
  [[nodiscard]] Result<int64_t> ReadInt(std::string_view key) const;
  [[nodiscard]] Result<std::chrono::nanoseconds> ReadDuration(std::string_view key) const;
  // The same with the type's zero value for a value that does not convert. CheckValues keeps
  // such values from the options' keys.
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  // A list, or a text split at blanks.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // Checks what the given sources (Env, File, Flag) hold for the keys of the bound options:
  // it must convert to the option's type and be one of its choices, or pass the check set for
  // the key. From the command line, whose parser has refused values of the wrong type, only
  // keys with a check set are checked: other choices are left to the code that reads them.
  // The error names every key, value and source that fails.
  [[nodiscard]] Result<void> CheckValues(std::initializer_list<Origin::Kind> sources) const;
  // The keys of the configuration file that no option, declaration, default or value set by
  // the program stands for (a misspelt key, most likely), flat and sorted.
  std::vector<std::string> UnknownFileKeys() const;

  // Every key known from any source but the environment, flat and sorted.
  std::vector<std::string> AllKeys() const;
  // All settings as a nested tree, keys split at the delimiter.
  Json AllSettings() const;
  // The keys of AllKeys() whose value is only a default: no source the user controls holds
  // them. Written out, they are written commented out, so that reading the text back leaves
  // them unset.
  std::set<std::string> DefaultedKeys() const;

  // The environment variable of a key: the key with the replacer applied, in upper case.
  std::string EnvName(std::string_view key) const;
  const std::string& key_delimiter() const { return options_.key_delimiter; }
  const RegistryOptions& options() const { return options_; }

 private:
  std::optional<Json> FindInConfig(const std::string& key) const;
  std::optional<std::string> FindInEnv(const std::string& key) const;
  // An error naming the key, the value and its origin around the cause.
  Error ValueError(std::string_view key, const Json& value, const Origin& origin,
                   const Error& cause) const;

  RegistryOptions options_;
  bool automatic_env_ = false;
  bool allow_empty_env_ = false;
  std::map<std::string, Json> override_;
  std::map<std::string, Json> defaults_;
  std::map<std::string, std::shared_ptr<const Option>> flags_;
  std::set<std::string> declared_;
  std::map<std::string, ValueCheck> checks_;
  Json config_ = Json::object();
  std::string config_file_;
};

// The environment variable name of a key: the replacer pairs applied left to right at each
// position, then upper case (log-level gives LOG_LEVEL with the default pair).
std::string EnvNameFor(std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& replacer);

// Go's %v of a settings tree: "map[log:map[level:debug]]", lists "[a b]", null "<nil>".
std::string SettingsText(const Json& value);

}  // namespace vozava::cli
