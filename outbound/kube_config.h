// The connection settings of a Kubernetes API server as a kubeconfig file gives them: the
// cluster and user of its current context, with every referenced file read in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava::outbound {

// What a client needs to reach and authenticate to the API server. Certificates and keys are
// PEM text: the "*-data" fields decoded, or the contents of the named files.
struct KubeConfig {
  std::string server;  // the cluster's address as written, e.g. https://10.0.0.1:6443
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;  // PEM; empty: the system's trust store
  std::string client_certificate;     // PEM; empty: no client certificate
  std::string client_key;             // PEM
  std::string token;                  // bearer token (token, else the contents of tokenFile)
  std::string username;               // basic authentication, when no token is given
  std::string password;
};

// Reads the kubeconfig file at `path` and resolves its current context. Relative file
// paths in it are taken against the file's directory. Failures: the file unreadable
// ("stat <path>: ..." with errno), YAML that does not parse, a context, cluster or user that
// the current context names but the file lacks, a cluster without server, referenced files
// that cannot be read, and "*-data" fields that are not base64.
[[nodiscard]] Result<KubeConfig> LoadKubeConfig(const std::string& path);

// Same, from the file's text; `dir` is the directory relative paths are resolved against.
[[nodiscard]] Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& dir);

}  // namespace vozava::outbound
