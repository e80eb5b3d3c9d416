// The configuration registry: typed settings by key, resolved from explicit values, bound
// command-line options, the environment, a configuration file and defaults, in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

  // The value of a key, or nullopt when no source has it.
  std::optional<Json> Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).has_value(); }
  // True when the user chose the key's value: the program, the command line, the
  // environment or the configuration file holds it (an option's default does not count).
  bool IsExplicit(std::string_view key) const;
  // Typed reads convert what the sources hold; an absent or unconvertible value gives the
  // type's zero value.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  // Texts in duration notation ("30s"); bare numbers (texts or JSON numbers) count seconds.
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  // The same, with an unconvertible value as an error naming the key and the value.
  [[nodiscard]] Result<std::chrono::nanoseconds> ReadDuration(std::string_view key) const;
  // A list, or a text split at blanks.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // Every key known from any source but the environment, flat and sorted.
  std::vector<std::string> AllKeys() const;
  // All settings as a nested tree, keys split at the delimiter.
  Json AllSettings() const;

  // The environment variable of a key: the key with the replacer applied, in upper case.
  std::string EnvName(std::string_view key) const;
  const std::string& key_delimiter() const { return options_.key_delimiter; }
  const RegistryOptions& options() const { return options_; }

 private:
  std::optional<Json> FindInConfig(const std::string& key) const;

  RegistryOptions options_;
  bool automatic_env_ = false;
  bool allow_empty_env_ = false;
  std::map<std::string, Json> override_;
  std::map<std::string, Json> defaults_;
  std::map<std::string, std::shared_ptr<const Option>> flags_;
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
