// Writers of the configuration file formats: a settings tree (as Registry::AllSettings gives it)
// in JSON, YAML, TOML, Java properties, dotenv, INI or HCL text that the readers take back.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/conf.h"

namespace vozava::cli {

struct WriterOptions {
  // Joins the parts of a nested key in the flat formats (properties, dotenv, INI sections).
  std::string key_delimiter = "-";
  // Forms dotenv names from flat keys, as the registry forms environment variable names.
  std::vector<std::pair<std::string, std::string>> env_replacer = {{"-", "_"}};
  // Flat keys whose values are only defaults (Registry::DefaultedKeys). They are written
  // commented out ("# key = value"), in JSON, which has no comments, as null; read back, they
  // stay unset either way.
  std::set<std::string> defaulted;
};

// The settings tree in the format named by the extension (one of SupportedExts()); fails with
// "Unsupported Config Type %q" for any other extension.
[[nodiscard]] Result<std::string> FormatConfigText(std::string_view ext, const Json& settings,
                                                   const WriterOptions& options = {});

// In every writer, an entry whose flat key is in options.defaulted is written commented out.

// JSON indented with two blanks, keys in byte order, texts escaped as encoding/json does.
// Defaulted entries are null.
std::string FormatJSONConfig(const Json& settings, const WriterOptions& options = {});
// Block YAML, four blanks per level, keys in YAMLKeyLess order; texts quoted as YAMLScalar
// (base/yaml_text.h) does.
std::string FormatYAMLConfig(const Json& settings, const WriterOptions& options = {});
// TOML through toml++: scalars first, then one [table] per nested map; nulls are left out.
[[nodiscard]] Result<std::string> FormatTOMLConfig(const Json& settings,
                                                   const WriterOptions& options = {});
// key = value lines with the flat keys, escaped as Java properties are.
std::string FormatPropertiesConfig(const Json& settings, const WriterOptions& options);
// NAME=value lines with the environment names of the flat keys; values quoted when needed.
std::string FormatDotenvConfig(const Json& settings, const WriterOptions& options);
// Top-level scalars first, then a [section] per nested map, named by its flat key.
std::string FormatINIConfig(const Json& settings, const WriterOptions& options);
// key = value attributes, nested maps as key = { ... }, two blanks per level.
std::string FormatHCLConfig(const Json& settings, const WriterOptions& options = {});

// "# " before the first non-blank of every line of text.
std::string CommentedOut(std::string_view text);

// The order of mapping keys in the YAML writer: rune by rune; at the first difference two
// letters compare by code point, a letter sorts before any other character, and runs of
// digits compare by numeric value. A key that is a prefix of the other sorts first.
bool YAMLKeyLess(std::string_view a, std::string_view b);

// A value in the text form the flat formats use: texts unchanged, booleans and numbers as
// written in Go (%v), null as the empty text, list items joined by blanks (the registry splits
// a text at blanks to read a list back).
std::string FlatValueText(const Json& value);

// One dotenv value: as it is when it reads back unchanged, else double-quoted with \n, \r,
// \t, \", \\ and \$ escaped.
std::string DotenvValue(const std::string& s);
// One TOML basic string ("..."), escaped by toml++.
std::string TomlString(const std::string& s);

}  // namespace vozava::cli
