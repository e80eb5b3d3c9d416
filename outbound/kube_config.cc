// Kubeconfig loading: the current context's cluster and user, with the files they name read
// in, so that the client works from memory only.
#include "outbound/kube_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/base64.h"
#include "base/gotext.h"
#include "base/read_file.h"

namespace vozava::outbound {
namespace {

// A scalar entry of a mapping, empty when absent or not a scalar.
std::string Text(const YAML::Node& map, const char* key) {
  // The map is const here, so looking up an absent key adds nothing to the tree and gives an
  // undefined node, which the next check turns into an empty text.
  const YAML::Node v = map[key];
  if (!v || !v.IsScalar()) return {};
  return v.Scalar();
}

// The entry of a named list ("clusters", "contexts", "users") whose "name" is `name`; its
// inner mapping under `inner` ("cluster", "context", "user").
std::optional<YAML::Node> Named(const YAML::Node& root, const char* list, const char* inner,
                                const std::string& name) {
  const YAML::Node items = root[list];
  if (!items || !items.IsSequence()) return std::nullopt;
  // The first entry with the name wins; later duplicates are never looked at. Elements that are
  // not mappings are skipped.
  for (const auto& item : items) {
    if (!item.IsMap() || Text(item, "name") != name) continue;
    const YAML::Node body = item[inner];
    if (body && body.IsMap()) return body;
    // An entry that has the name but no inner mapping counts as found and empty. A cluster written
    // that way therefore fails later for its missing server, not as an unknown cluster.
    return YAML::Node(YAML::NodeType::Map);
  }
  return std::nullopt;
}

// With dir "/etc/kubernetes", "pki/ca.crt" becomes "/etc/kubernetes/pki/ca.crt", while
// "/pki/ca.crt" stays as it is. An empty dir leaves a relative path to the process's working
// directory.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return (std::filesystem::path(dir) / path).string();
}

// One credential given inline ("<field>-data", base64) or as a file ("<field>"); inline
// data wins, as kubectl has it.
Result<std::string> Material(const YAML::Node& map, const std::string& field,
                             const std::string& dir, const std::string& owner) {
  const std::string data = Text(map, (field + "-data").c_str());
  // An empty "-data" field counts as absent, so the file field still gets its turn. Data that is
  // present but does not decode is an error and does not fall back to the file.
  if (!data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) {
      return Fail(
          Error::Wrap(fmt::format("invalid {}-data for {}", field, owner), decoded.error()));
    }
    return *decoded;
  }
  const std::string file = Text(map, field.c_str());
  // Neither form given is a success with empty text, which KubeConfig reads as "not configured".
  if (file.empty()) return std::string();
  const std::string path = Resolve(dir, file);
  auto read = ReadWholeFile(path);
  if (!read) {
    return Fail(Error::WrapText(fmt::format("unable to read {} {} for {} due to {}", field, path,
                                            owner, read.error().text()),
                                read.error()));
  }
  return *read;
}

}  // namespace

Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("error loading config: {}", e.what())));
  }
  // Empty text loads as a null node and "{}" as an empty mapping. Both mean no configuration, so
  // this check has to come before the one for other non-mappings.
  if (!root || root.IsNull() || (root.IsMap() && root.size() == 0)) {
    return Fail(Error("invalid configuration: no configuration has been provided"));
  }
  if (!root.IsMap()) return Fail(Error("error loading config: not a mapping"));

  // Node access and conversion can throw as well as parsing, so the lookups have a handler of
  // their own that turns exceptions into an Error.
  try {
    const std::string context_name = Text(root, "current-context");
    if (context_name.empty()) {
      return Fail(Error("invalid configuration: no current context is set"));
    }
    auto context = Named(root, "contexts", "context", context_name);
    if (!context) {
      return Fail(Error(fmt::format(
          "invalid configuration: context was not found for specified context: {}", context_name)));
    }
    const std::string cluster_name = Text(*context, "cluster");
    auto cluster = Named(root, "clusters", "cluster", cluster_name);
    if (!cluster) {
      return Fail(
          Error(fmt::format("invalid configuration: cluster {} was not found for context {}",
                            gotext::Quote(cluster_name), gotext::Quote(context_name))));
    }
    const std::string user_name = Text(*context, "user");
    // A context without a user keeps this empty mapping, and every credential below then reads as
    // empty. Only a user that is named but not listed is an error.
    YAML::Node user(YAML::NodeType::Map);
    if (!user_name.empty()) {
      auto found = Named(root, "users", "user", user_name);
      if (!found) {
        return Fail(Error(fmt::format("invalid configuration: user {} was not found for context {}",
                                      gotext::Quote(user_name), gotext::Quote(context_name))));
      }
      user = *found;
    }

    KubeConfig config;
    config.server = Text(*cluster, "server");
    if (config.server.empty()) {
      return Fail(Error(fmt::format("invalid configuration: no server found for cluster {}",
                                    gotext::Quote(cluster_name))));
    }
    if (const YAML::Node v = (*cluster)["insecure-skip-tls-verify"]; v && v.IsScalar()) {
      // Text that is not a boolean throws here and ends in the handler below; an absent field
      // keeps the default false, so verification stays on.
      config.insecure_skip_tls_verify = v.as<bool>();
    }
    const std::string cluster_owner = "cluster " + gotext::Quote(cluster_name);
    config.certificate_authority =
        VZ_TRY(Material(*cluster, "certificate-authority", dir, cluster_owner));

    const std::string user_owner = "user " + gotext::Quote(user_name);
    config.client_certificate = VZ_TRY(Material(user, "client-certificate", dir, user_owner));
    config.client_key = VZ_TRY(Material(user, "client-key", dir, user_owner));
    // The two sides differ only when exactly one of the pair is present: a certificate without a
    // key gives false != true and fails, while both or neither pass.
    if (config.client_certificate.empty() != config.client_key.empty()) {
      return Fail(Error(fmt::format(
          "invalid configuration: client-certificate and client-key must be given together for {}",
          user_owner)));
    }
    config.token = Text(user, "token");
    // The file is opened only when no inline token is set, so an unreadable tokenFile does no harm
    // beside a token. It is read once, at load time.
    if (const std::string file = Text(user, "tokenFile"); config.token.empty() && !file.empty()) {
      auto token = ReadWholeFile(Resolve(dir, file));
      if (!token) return Fail(token.error());
      config.token = *token;
      // Token files often end in a line break, which would otherwise become part of the token:
      // "abc\r\n" is cut to "abc".
      while (!config.token.empty() && (config.token.back() == '\n' || config.token.back() == '\r' ||
                                       config.token.back() == ' ')) {
        config.token.pop_back();
      }
    }
    config.username = Text(user, "username");
    config.password = Text(user, "password");
    return config;
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("error loading config: {}", e.what())));
  }
}

Result<KubeConfig> LoadKubeConfig(const std::string& path) {
  if (path.empty()) {
    return Fail(Error("invalid configuration: no configuration has been provided"));
  }
  struct stat st {};
  // Checking first gives a missing file the "stat <path>" error; a file that exists but cannot be
  // read fails in the read below.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("stat {}", path)));
  }
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  // For "/etc/kubernetes/admin.conf" the directory is "/etc/kubernetes"; for a bare "admin.conf"
  // it is empty, and relative paths then follow the working directory, where that file itself was
  // found.
  return ParseKubeConfig(*text, std::filesystem::path(path).parent_path().string());
}

}  // namespace vozava::outbound
