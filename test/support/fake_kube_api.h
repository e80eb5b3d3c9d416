// A small Kubernetes API server for tests, on 127.0.0.1 over plain HTTP: version, Node
// lookup, discovery, and list and watch of objects under field and label selectors, over an
// object store the test edits. It records every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace vozava::testing {

class FakeKubeAPI {
 public:
  struct Resource {
    std::string group;  // empty: the core group (/api/<version>)
    std::string version = "v1";
    std::string name;  // plural, e.g. "pods"
    std::string kind;
    bool namespaced = true;
    // Field paths list and watch requests may select on besides metadata.name and
    // metadata.namespace; any other field path is refused with 400, as the API server does.
    std::vector<std::string> selectable_fields;
  };
  struct Request {
    std::string path;
    std::map<std::string, std::string> params;  // decoded query
    bool watch() const { return params.contains("watch"); }
  };

  // Serves core v1 "pods" (kind Pod, selectable on spec.nodeName) and "nodes" (kind Node,
  // cluster-scoped).
  FakeKubeAPI();
  ~FakeKubeAPI();
  FakeKubeAPI(const FakeKubeAPI&) = delete;
  FakeKubeAPI& operator=(const FakeKubeAPI&) = delete;

  // Listens on a free port of 127.0.0.1.
  [[nodiscard]] Result<void> Start();
  // The same over TLS with the server certificate and key of the PEM files.
  [[nodiscard]] Result<void> StartTLS(const std::string& cert_file, const std::string& key_file);
  // Ends open watches and stops serving; the destructor does it too.
  void Stop();
  // http://127.0.0.1:<port> (https:// over TLS)
  std::string URL() const;

  void AddResource(Resource resource);
  void SetGitVersion(std::string version);
  // Requests without "Authorization: Bearer <token>" get 401.
  void RequireToken(std::string token);

  // Creates or replaces the object (by namespace and name) of `resource`; sets its
  // resourceVersion (and a uid when it has none). Returns the stored object.
  nlohmann::json Put(const std::string& resource, nlohmann::json obj);
  // Deletes the object; false when there was none.
  bool Delete(const std::string& resource, const std::string& ns, const std::string& name);
  // Deletes the object without any watch seeing it: open watches end, and the history up to
  // the deletion is forgotten, so a watch from an earlier version gets 410 Gone and the
  // deletion shows only in a new list.
  bool DeleteUnseen(const std::string& resource, const std::string& ns, const std::string& name);
  void AddNode(const std::string& name);

  // A Pod; `node` empty leaves spec.nodeName out.
  static nlohmann::json Pod(const std::string& name, const std::string& ns, const std::string& node,
                            const std::map<std::string, std::string>& labels = {});

  // Lists answer at most `n` items a page (0: as many as the request's limit, all without
  // one) with a continue token for the rest; continuation pages come from the first page's
  // snapshot.
  void SetPageSize(int n);
  // The next `n` continuation requests get 410 Expired, as when the server compacted.
  void ExpireContinues(int n);
  // How every new watch fails: at once with an ERROR event (410 Expired or 500), with an HTTP
  // 410 answer, or not at all.
  enum class WatchFailure { None, ExpiredEvent, InternalErrorEvent, GoneAnswer };
  void SetWatchFailure(WatchFailure failure);
  // Forgets the history of changes, as a compaction does: open watches end, and a watch from
  // an earlier version gets 410 Gone.
  void ForgetHistory();
  // The watches open now stay open but send nothing more, as behind a stuck proxy; later
  // watches work.
  void StallOpenWatches();
  // How the server misbehaves on requests of one path: it takes the request and never answers
  // (until Stop); sends a body without end, chunked or announced as 1 GiB; answers every
  // list with a continue token for yet another page of one Pod; or begins a watch event and
  // never ends its line (lists of the path are served as usual). None: the path is served
  // as usual again.
  enum class Misbehaviour { None, Silent, EndlessBody, HugeBody, EndlessPages, EndlessWatchLine };
  void Misbehave(const std::string& path, Misbehaviour how);

  std::vector<Request> Requests() const;
  // Requests of one path.
  std::vector<Request> Requests(const std::string& path) const;
  // Watches being served now.
  int OpenWatches() const;
  // Ends every open watch normally, as the server does when a watch's time is up.
  void EndWatches();

 private:
  struct State;
  [[nodiscard]] Result<void> serve(std::unique_ptr<httplib::Server> server);
  std::shared_ptr<State> state_;
};

// Writes a kubeconfig for `server` (with a bearer token when not empty) into `dir`; its path.
std::string WriteKubeconfig(const std::filesystem::path& dir, const std::string& server,
                            const std::string& token = {});

}  // namespace vozava::testing
