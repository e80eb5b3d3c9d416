// A small client of the Kubernetes REST API over libcurl: server version, Node lookup,
// discovery of a group version, and list and watch of one resource under selectors.
// Answers are JSON trees (nlohmann); an API failure carries the message of the server's
// Status object (e.g. nodes "node-a" not found).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/call_context.h"
#include "base/error.h"
#include "outbound/kube_config.h"

namespace vozava::outbound {

// The payload of an error the API server answered with (a Status object or a bare HTTP
// error status): the HTTP code and the Status reason ("NotFound", "Expired" ...).
struct KubeStatusError {
  long code = 0;
  std::string reason;
};
// The payload of a watch that ended because its stream stalled (see KubeClient::Watch).
struct WatchStalled {};
bool IsWatchStalled(const Error& err);
// True when `err` (at its top) is an answer of the API server with HTTP code `code`.
bool IsKubeStatus(const Error& err, long code);
// The error an API server's Status object stands for; `code` is the HTTP code when the
// object carries none.
Error StatusObjectError(const nlohmann::json& status, long code);

// One resource kind as discovery lists it.
struct APIResource {
  std::string name;  // the plural name used in paths, e.g. "pods"
  std::string kind;  // e.g. "Pod"
  std::string group;
  std::string version;
  bool namespaced = false;
};

// The query of a list or watch request; empty fields are left out.
struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::optional<int64_t> timeout_seconds;
  bool allow_watch_bookmarks = false;
  // Lists only: the page size asked for (0: everything at once; a server may page anyway), and
  // the continuation of an earlier page.
  int64_t limit = 0;
  std::string continue_token;
};

// The page size of every list the watchers make, as the Kubernetes client libraries use.
inline constexpr int64_t kListPageSize = 500;

// One line of a watch stream: ADDED, MODIFIED, DELETED, BOOKMARK or ERROR (with a Status).
struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

// Handles of the process's API server connections. Thread safe: every request uses its own
// transfer. A request given a stop token ends at once, with "context canceled", when the
// token stops.
class KubeClient {
 public:
  // A client for `config`; fails only when the address cannot be used.
  [[nodiscard]] static Result<std::shared_ptr<KubeClient>> New(KubeConfig config);

  // The server address as the configuration gives it.
  const std::string& Host() const { return config_.server; }

  // The server's git version text (e.g. v1.29.2) from /version.
  [[nodiscard]] Result<std::string> ServerVersion(const CallContext& ctx) const;
  // The Node object named `name`.
  [[nodiscard]] Result<nlohmann::json> GetNode(const CallContext& ctx,
                                               const std::string& name) const;
  // The resources served in `group_version` ("v1" for the core group, else "group/version"),
  // in the server's order.
  [[nodiscard]] Result<std::vector<APIResource>> ServerResourcesForGroupVersion(
      const CallContext& ctx, const std::string& group_version) const;

  // GET of `path` (absolute, below the server address) with `query` appended; the decoded
  // JSON answer.
  [[nodiscard]] Result<nlohmann::json> Get(const CallContext& ctx, const std::string& path,
                                           const std::string& query = {},
                                           std::stop_token stop = {}) const;
  // A list request on the collection at `path`, following every page (`metadata.continue`) to
  // the end: one answer with all items and the resource version of the snapshot the pages
  // came from. A continuation the server has forgotten (410) starts the list over from the
  // first page, a few times at most.
  [[nodiscard]] Result<nlohmann::json> List(const CallContext& ctx, const std::string& path,
                                            const ListOptions& options,
                                            std::stop_token stop = {}) const;
  // A watch on the collection at `path`: calls `on_event` for every event, in order, until
  // the server ends the stream, `on_event` returns false or `stop` stops (all three succeed).
  // The connection sends TCP keepalives; a stream that carries no byte for `stall_limit`
  // (when not zero) fails, and so does one still open `stall_limit` after the time asked
  // for in `options.timeout_seconds`: the server or the way to it is gone.
  [[nodiscard]] Result<void> Watch(const std::string& path, const ListOptions& options,
                                   const std::function<bool(WatchEvent)>& on_event,
                                   std::stop_token stop,
                                   std::chrono::seconds stall_limit = {}) const;

 private:
  explicit KubeClient(KubeConfig config) : config_(std::move(config)) {}

  struct Answer {
    long status = 0;
    std::string body;
  };
  // One GET; `stream` (when set) receives the body of a successful answer as it arrives and
  // ends the transfer by returning false.
  [[nodiscard]] Result<Answer> perform(
      const std::string& path_and_query,
      std::optional<std::chrono::system_clock::time_point> deadline, std::stop_token stop,
      const std::function<bool(std::string_view)>* stream,
      std::chrono::seconds stall_limit = {}) const;
  // The JSON of a successful answer; an error answer as its Status error. A refusal of the
  // credentials (401, 403) names the request and what in the kubeconfig to check.
  [[nodiscard]] Result<nlohmann::json> decode(const std::string& url, const Answer& answer) const;
  std::string credentialHint(long code) const;

  const KubeConfig config_;
};

// The query text of list options (percent-encoded, keys ascending), without "?".
std::string EncodeListOptions(const ListOptions& options, bool watch);

// A client bound to one resource of one group version (the dynamic client of the kind). It
// lists and watches across all namespaces for a namespaced kind, the whole cluster otherwise.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<const KubeClient> client, APIResource resource)
      : client_(std::move(client)), resource_(std::move(resource)) {}

  const APIResource& Resource() const { return resource_; }
  // /api/<version>/<name> for the core group, /apis/<group>/<version>/<name> otherwise.
  std::string CollectionPath() const;

  [[nodiscard]] Result<nlohmann::json> List(const CallContext& ctx, const ListOptions& options,
                                            std::stop_token stop = {}) const {
    return client_->List(ctx, CollectionPath(), options, std::move(stop));
  }
  [[nodiscard]] Result<void> Watch(const ListOptions& options,
                                   const std::function<bool(WatchEvent)>& on_event,
                                   std::stop_token stop,
                                   std::chrono::seconds stall_limit = {}) const {
    return client_->Watch(CollectionPath(), options, on_event, std::move(stop), stall_limit);
  }

 private:
  std::shared_ptr<const KubeClient> client_;
  APIResource resource_;
};

}  // namespace vozava::outbound
