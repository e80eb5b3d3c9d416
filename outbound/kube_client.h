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

// The most one answer other than a watch may carry: a page of kListPageSize objects, or a
// version, Node or discovery document. etcd refuses objects over 1.5 MiB by default and a
// real Pod is a few KiB to a few tens of KiB, so a real page stays far below this, even from
// a server that ignores the page size for a node's few hundred objects.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
// The most all pages of one list may carry together: the start-up's clean-up holds a whole
// list at once. A node's own objects are a few MiB; this also leaves room for the cluster's
// unscheduled pods (the invalid list) during a large roll-out.
inline constexpr size_t kMaxListBytes = size_t{256} << 20;
// The most pages one list may take: 500 000 objects at kListPageSize, more than any cluster
// holds (Kubernetes is tested up to 150 000 pods). Bounds a server that sends continue
// tokens without end, page after small page.
inline constexpr int kMaxListPages = 1000;
// The longest line of a watch stream: one event carries one object (see kMaxAnswerBytes).
inline constexpr size_t kMaxWatchEventBytes = size_t{16} << 20;

// How long the client waits for the API server and how much it takes from it: the server
// is trusted with the node's deletions, never with the daemon's start-up or its memory. The
// defaults are the daemon's.
struct KubeClientLimits {
  // Connecting, TCP and TLS, gives up after this long, as the Kubernetes client libraries'
  // dialer does.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Every request but a watch (version, Node, discovery, one page of a list) gives up after
  // this long unless its caller's deadline comes sooner. A page of a selective list makes the
  // API server read through every object of the kind, which takes seconds on a large, busy
  // cluster; a minute is ample, and the start-up waits no longer for an answer.
  std::chrono::milliseconds request_timeout = std::chrono::minutes(1);
  // A watch that carries no byte (not even its answer's head) for this long fails, unless
  // its caller gives its own bound. The API server sends bookmarks about once a minute.
  std::chrono::seconds watch_stall_limit = std::chrono::minutes(2);
  size_t max_answer_bytes = kMaxAnswerBytes;
  size_t max_list_bytes = kMaxListBytes;
  int max_list_pages = kMaxListPages;
  size_t max_watch_event_bytes = kMaxWatchEventBytes;
};

// One line of a watch stream: ADDED, MODIFIED, DELETED, BOOKMARK or ERROR (with a Status).
struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

// Handles of the process's API server connections. Thread safe: every request uses its own
// transfer. A request given a stop token ends at once, with "context canceled", when the
// token stops. Every request is bounded by `limits`; each bound that ends one is named in
// its error ("... did not answer within 1m0s", "... sent more than 64 MiB").
class KubeClient {
 public:
  // A client for `config`; fails only when the address cannot be used.
  [[nodiscard]] static Result<std::shared_ptr<KubeClient>> New(KubeConfig config,
                                                               KubeClientLimits limits = {});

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
  // first page, a few times at most. More than `max_list_pages` pages, or more than
  // `max_list_bytes` over all of them, fail the list.
  [[nodiscard]] Result<nlohmann::json> List(const CallContext& ctx, const std::string& path,
                                            const ListOptions& options,
                                            std::stop_token stop = {}) const;
  // A watch on the collection at `path`: calls `on_event` for every event, in order, until
  // the server ends the stream, `on_event` returns false or `stop` stops (all three succeed).
  // The connection sends TCP keepalives; a stream that carries no byte for `stall_limit`
  // (zero: the limits' `watch_stall_limit`) fails, and so does one still open `stall_limit`
  // after the time asked for in `options.timeout_seconds`: the server or the way to it is
  // gone. An event line longer than `max_watch_event_bytes` fails the watch.
  [[nodiscard]] Result<void> Watch(const std::string& path, const ListOptions& options,
                                   const std::function<bool(WatchEvent)>& on_event,
                                   std::stop_token stop,
                                   std::chrono::seconds stall_limit = {}) const;

 private:
  KubeClient(KubeConfig config, KubeClientLimits limits)
      : config_(std::move(config)), limits_(limits) {}

  struct Answer {
    long status = 0;
    std::string body;
  };
  // One GET of at most `max_body` bytes; `stream` (when set: a watch) receives the body of a
  // successful answer as it arrives and ends the transfer by returning false. A request
  // without `stream` ends at `deadline` or after the limits' request_timeout, whichever
  // comes first; a stream at `deadline` or after `stall_limit` without a byte.
  [[nodiscard]] Result<Answer> perform(
      const std::string& path_and_query,
      std::optional<std::chrono::system_clock::time_point> deadline, std::stop_token stop,
      const std::function<bool(std::string_view)>* stream, std::chrono::seconds stall_limit,
      size_t max_body) const;
  // The JSON of a successful answer; an error answer as its Status error. A refusal of the
  // credentials (401, 403) names the request and what in the kubeconfig to check.
  [[nodiscard]] Result<nlohmann::json> decode(const std::string& url, const Answer& answer) const;
  std::string credentialHint(long code) const;

  const KubeConfig config_;
  const KubeClientLimits limits_;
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
