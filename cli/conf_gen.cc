// Configuration templates: comment blocks, the env/YAML/TOML generators and the walk over
// the keys of a YAML document that places the comments.
#include "cli/conf_gen.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/utf8.h"
#include "cli/conf_writers.h"

namespace vozava::cli {
namespace {

constexpr int kCommentWidth = 78;
constexpr std::string_view kCommentPrefix = "# ";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

std::string Comment(std::string_view text) {
  return wrapAndPfx(text, kCommentWidth, kCommentPrefix);
}

// The header of every template: the program's name and its long help, as comment blocks.
void WriteHeader(const Command& root, const PieceWriter& out, bool trailing_empty_line) {
  out(Comment(root.Name() + " configuration file") + "\n");
  out("\n");
  out(Comment(root.long_help()) + "\n");
  if (trailing_empty_line) out("\n");
}

// A value as the environment file writes it: list items joined with blanks (the registry
// splits a text at blanks to read a list back), anything else in its default text form; quoted
// and escaped (DotenvValue) where the text would not read back unchanged.
std::string EnvValueText(const std::optional<Json>& value) {
  if (!value) return "";
  if (value->is_array()) {
    std::vector<std::string> items;
    for (const Json& item : *value) items.push_back(SettingsText(item));
    return DotenvValue(fmt::format("{}", fmt::join(items, " ")));
  }
  return DotenvValue(SettingsText(*value));
}

// A value as the TOML template writes it: integers and booleans as they are, a list of texts
// as ["a","b"], anything else as a TOML string (quoted and escaped).
std::string TomlValueText(const Json& v) {
  if (v.is_boolean() || v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_array() &&
      std::all_of(v.begin(), v.end(), [](const Json& i) { return i.is_string(); })) {
    std::vector<std::string> items;
    for (const Json& i : v) items.push_back(TomlString(i.get<std::string>()));
    return fmt::format("[{}]", fmt::join(items, ","));
  }
  return TomlString(SettingsText(v));
}

void FindKeys(const YAML::Node& node, const std::string& prefix, std::string_view delim,
              std::vector<YamlKeyNode>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      const std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      std::string full = prefix.empty() ? name : prefix + std::string(delim) + name;
      out.push_back({full, static_cast<size_t>(kv.first.Mark().line),
                     static_cast<size_t>(kv.first.Mark().column)});
      FindKeys(kv.second, full, delim, out);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) FindKeys(item, prefix, delim, out);
  }
}

}  // namespace

std::string wrapAndPfx(std::string_view text, int width, std::string_view prefix) {
  const int64_t limit = static_cast<int64_t>(width) - static_cast<int64_t>(utf8::RuneCount(prefix));
  std::string out;
  bool first_line = true;
  auto emit = [&](std::string_view line) {
    if (!first_line) out += '\n';
    first_line = false;
    out += prefix;
    out += line;
  };
  for (std::string_view line : SplitLines(text)) {
    std::string cur;
    int64_t cur_len = 0;
    bool has_word = false;
    size_t i = 0;
    while (i < line.size()) {
      const size_t blank_start = i;
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i == line.size()) break;  // blanks ending the line
      const std::string_view blanks = line.substr(blank_start, i - blank_start);
      const size_t word_start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      const std::string_view word = line.substr(word_start, i - word_start);
      const auto blank_len = static_cast<int64_t>(utf8::RuneCount(blanks));
      const auto word_len = static_cast<int64_t>(utf8::RuneCount(word));
      if (has_word && cur_len + blank_len + word_len > limit) {
        emit(cur);
        cur = std::string(word);
        cur_len = word_len;
      } else {
        cur += blanks;
        cur += word;
        cur_len += blank_len + word_len;
      }
      has_word = true;
    }
    emit(cur);
  }
  return out;
}

std::vector<YamlKeyNode> yamlFindKeyNodes(const YAML::Node& node, std::string_view delim) {
  std::vector<YamlKeyNode> out;
  FindKeys(node, "", delim, out);
  return out;
}

std::optional<std::string> RootOptionHelp(const Command& root, std::string_view key) {
  if (auto o = root.Flags().Lookup(key)) return o->help();
  if (auto o = root.PersistentFlags().Lookup(key)) return o->help();
  return std::nullopt;
}

void GenerateEnvConfig(const Command& root, const Registry& config, bool only_config,
                       const PieceWriter& out) {
  WriteHeader(root, out, true);
  std::vector<std::string> keys =
      only_config ? std::vector<std::string>{"config"} : config.AllKeys();
  std::sort(keys.begin(), keys.end());
  const std::set<std::string> defaulted = config.DefaultedKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (auto help = RootOptionHelp(root, key)) out(Comment(*help) + "\n");
    out((defaulted.contains(key) ? "# " : "") + config.EnvName(key) + "=" +
        EnvValueText(config.Get(key)) + "\n");
    if (i + 1 < keys.size()) out("\n");
  }
}

Result<void> GenerateYAMLConfig(const Command& root, const Registry& config,
                                const PieceWriter& out) {
  WriteHeader(root, out, false);

  Json settings = config.AllSettings();
  settings.erase("config");
  // The keys are found in the text with every entry in place; the text written has the
  // defaulted entries commented out, line for line the same.
  WriterOptions wo;
  wo.key_delimiter = config.key_delimiter();
  std::vector<YamlKeyNode> keys;
  try {
    keys = yamlFindKeyNodes(YAML::Load(FormatYAMLConfig(settings, wo)), config.key_delimiter());
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  }
  wo.defaulted = config.DefaultedKeys();
  const std::string encoded = FormatYAMLConfig(settings, wo);

  std::map<std::string, std::string> comments;
  for (const auto& o : root.PersistentFlags().options()) {
    if (o->name() != "config") comments[o->name()] = Comment(o->help());
  }
  // Above every key: an empty line, then its option's comment block, at the key's indentation.
  const std::vector<std::string_view> lines = SplitLines(encoded);
  std::map<size_t, std::vector<std::string>> above;
  for (const YamlKeyNode& k : keys) {
    if (k.line >= lines.size()) continue;
    const std::string indent(std::min(k.column, lines[k.line].find_first_not_of(' ')), ' ');
    std::vector<std::string>& block = above[k.line];
    block.push_back(indent);
    if (auto it = comments.find(k.key); it != comments.end()) {
      for (std::string_view c : SplitLines(it->second)) block.push_back(indent + std::string(c));
    }
  }

  // Line by line; a line of nothing but blanks is written as an empty line.
  auto write_line = [&out](std::string_view line) {
    const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
    out(std::string(blank ? std::string_view() : line) + "\n");
  };
  const size_t count = !lines.empty() && lines.back().empty() ? lines.size() - 1 : lines.size();
  for (size_t i = 0; i < count; ++i) {
    if (auto it = above.find(i); it != above.end()) {
      for (const std::string& c : it->second) write_line(c);
    }
    write_line(lines[i]);
  }
  return {};
}

void GenerateTOMLConfig(const Command& root, const Registry& config, const PieceWriter& out) {
  WriteHeader(root, out, true);
  Json settings = config.AllSettings();
  settings.erase("config");
  tomlOut(
      settings, "", 0, [&root](std::string_view key) { return RootOptionHelp(root, key); },
      config.key_delimiter(), config.DefaultedKeys(), out);
}

void tomlOut(const Json& settings, const std::string& prefix, int depth,
             const std::function<std::optional<std::string>(std::string_view)>& help,
             std::string_view delim, const std::set<std::string>& defaulted,
             const PieceWriter& out) {
  // Json objects iterate in ascending byte order of their keys.
  const std::string indent(static_cast<size_t>(2 * depth), ' ');
  for (const auto& [key, value] : settings.items()) {
    if (value.is_object()) continue;
    if (auto text = help(prefix + key)) {
      out(wrapAndPfx(*text, kCommentWidth - 2 * depth, indent + std::string(kCommentPrefix)) +
          "\n");
    }
    out(indent + (defaulted.contains(prefix + key) ? "# " : "") + key + " = " +
        TomlValueText(value) + "\n");
    out("\n");
  }
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_object()) continue;
    out(indent + "[" + prefix + key + "]\n");
    out("\n");
    tomlOut(value, prefix + key + std::string(delim), depth + 1, help, delim, defaulted, out);
  }
}

}  // namespace vozava::cli
