// Readers of the configuration file formats: JSON, YAML, TOML through their libraries; Java
// properties, dotenv and INI through small parsers here; HCL in cli/hcl_reader.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/conf.h"
#include "cli/conf_text.h"
#include "cli/hcl_reader.h"

namespace vozava::cli {

struct ReaderOptions {
  std::string key_delimiter = "-";
  // The registry's environment replacer; dotenv names are mapped back through it
  // (LOG_FILE_PATH gives log-file-path).
  std::vector<std::pair<std::string, std::string>> env_replacer = {{"-", "_"}};
};

// Parses a file's text in the format named by its extension (one of SupportedExts()) into an
// object tree. Errors say where the text is malformed; "Unsupported Config Type %q" for an
// extension that is not supported. Every reader refuses maps and lists nested deeper than
// kMaxConfigDepth; the YAML reader refuses more than kMaxConfigValues values.
[[nodiscard]] Result<Json> ParseConfigText(std::string_view ext, std::string_view text,
                                           const ReaderOptions& options = {});

[[nodiscard]] Result<Json> ParseJSONConfig(std::string_view text);
// Plain scalars are typed as YAML 1.2 core schema does (null, booleans, integers, floats).
[[nodiscard]] Result<Json> ParseYAMLConfig(std::string_view text);
[[nodiscard]] Result<Json> ParseTOMLConfig(std::string_view text);
// key = value, key: value or key value; # and ! comments; backslash escapes and line
// continuation. Values are texts.
[[nodiscard]] Result<Json> ParsePropertiesConfig(std::string_view text);
// NAME=value with optional "export", quotes and # comments. Names become keys: lower case,
// environment replacer undone.
[[nodiscard]] Result<Json> ParseDotenvConfig(std::string_view text, const ReaderOptions& options);
// [section] headers and key = value (or key: value) lines; ; and # comments. Keys before the
// first section (or in [DEFAULT]) are top-level. Values are texts.
[[nodiscard]] Result<Json> ParseINIConfig(std::string_view text);

// The value a plain (unquoted) YAML scalar stands for under the YAML 1.2 core schema: null,
// a boolean, an integer, a float or the text itself. Writers quote texts that would not
// read back as texts.
Json ResolveYAMLPlain(const std::string& s);

}  // namespace vozava::cli
