// Configuration templates of `generate config`: an environment file, a YAML file and a TOML
// file, each opened by a header and with the options' help texts as comment blocks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/conf.h"

namespace YAML {
class Node;
}

namespace vozava::cli {

// Writes a generator's output piece by piece. A piece that cannot be written is reported
// through report_failure and skipped; the generator goes on with the next piece.
class PieceWriter {
 public:
  using Write = std::function<Result<void>(std::string_view)>;
  PieceWriter(Write write, std::function<void()> report_failure)
      : write_(std::move(write)), report_failure_(std::move(report_failure)) {}

  void operator()(std::string_view piece) const {
    if (!write_(piece)) report_failure_();
  }

 private:
  Write write_;
  std::function<void()> report_failure_;
};

// The text word-wrapped to (width - length of prefix) characters, the prefix in front of every
// line, lines joined by line breaks (none at the end). Greedy: a line takes as many words as
// fit; blanks at a break are dropped, as are blanks ending a line; existing line breaks stay
// (an empty line becomes the bare prefix); a word longer than the limit stands on its own line.
// Lengths count runes.
std::string wrapAndPfx(std::string_view text, int width, std::string_view prefix);

// A mapping key of a YAML document: its full key (the names of the enclosing mapping keys
// and its own joined with the key delimiter) and where it stands (0-based line and column).
struct YamlKeyNode {
  std::string key;
  size_t line = 0;
  size_t column = 0;
};
// Every mapping key below node, in document order; mappings inside sequences count, under
// the full key of the sequence.
std::vector<YamlKeyNode> yamlFindKeyNodes(const YAML::Node& node, std::string_view delim);

// The help text of the root command's option named by the flat key (its own options and its
// persistent ones), if there is such an option.
std::optional<std::string> RootOptionHelp(const Command& root, std::string_view key);

// In the templates, a setting whose value is only a default (Registry::DefaultedKeys) is
// written commented out: a template installed as it is changes no setting, and leaves unset
// what the program chooses for unset settings.

// The environment file: header, then per key (only `config` with only_config) its help as a
// comment block and NAME=value.
void GenerateEnvConfig(const Command& root, const Registry& config, bool only_config,
                       const PieceWriter& out);
// The YAML file: header, then all settings but `config` as YAML with an empty line and the
// help of the key's option above every mapping key. Fails when the YAML does not parse back.
[[nodiscard]] Result<void> GenerateYAMLConfig(const Command& root, const Registry& config,
                                              const PieceWriter& out);
// The TOML file: header, then all settings but `config` through tomlOut.
void GenerateTOMLConfig(const Command& root, const Registry& config, const PieceWriter& out);

// Writes one level of settings as TOML: the scalars of the map (each with the help of the
// option prefix+key above it, commented out when prefix+key is in defaulted), then every
// nested map as a table named by its flat key, one level deeper. Indentation is two blanks
// per depth level.
void tomlOut(const Json& settings, const std::string& prefix, int depth,
             const std::function<std::optional<std::string>(std::string_view)>& help,
             std::string_view delim, const std::set<std::string>& defaulted,
             const PieceWriter& out);

}  // namespace vozava::cli
