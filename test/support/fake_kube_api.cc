// The fake Kubernetes API server: one catch-all GET handler that dispatches on the path, an
// object store with a history of changes, and watches that replay that history from the
// requested resource version through each watch's selectors.
#include "test/support/fake_kube_api.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace vozava::testing {
namespace {

using Json = nlohmann::json;

// The code goes into the body only; the HTTP status is set separately, by Reply for plain answers.
// Watch also puts this object inside an ERROR event, where the HTTP status stays 200.
Json Status(int code, const std::string& reason, const std::string& message) {
  return Json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
              {"status", "Failure"}, {"message", message}, {"reason", reason},
              {"code", code}};
}

// Returns "" when metadata is missing or not an object, and when the field is missing or not a
// string. Callers read "" as absent: KeyOf then leaves out the namespace and Put fills in a uid.
std::string Meta(const Json& obj, const char* field) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  const Json& m = obj["metadata"];
  auto it = m.find(field);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives "default/web" for a namespaced object and "node-a" for one without a namespace. Delete and
// DeleteUnseen build the same form by hand, so a change here has to be made there too.
std::string KeyOf(const Json& obj) {
  const std::string ns = Meta(obj, "namespace");
  return ns.empty() ? Meta(obj, "name") : ns + "/" + Meta(obj, "name");
}

// Splits at `sep` where it is not escaped by a backslash; escapes are kept.
std::vector<std::string> SplitUnescaped(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    // Copying the backslash together with the next character keeps an escaped separator from
    // splitting: `a\,b,c` gives `a\,b` and `c`. A lone backslash at the very end counts as an
    // ordinary character.
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur += s[i];
      cur += s[++i];
    } else if (s[i] == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // Empty input gives no parts at all, while a trailing separator gives a last empty part: "a,"
  // becomes "a" and "". The callers that split selectors and request paths skip empty parts.
  if (!cur.empty() || !out.empty()) out.push_back(cur);
  return out;
}

// Drops each escaping backslash and keeps the character after it, so `a\,b` becomes `a,b`. A
// backslash with nothing after it is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// One requirement of a selector. Since op starts as Equals, the parsers set it only for the other
// cases; value stays empty for Exists and NotExists.
struct Term {
  enum Op { Equals, NotEquals, Exists, NotExists } op = Equals;
  std::string key;
  std::string value;
};

std::vector<Term> ParseFieldSelector(const std::string& text) {
  std::vector<Term> terms;
  for (const std::string& t : SplitUnescaped(text, ',')) {
    if (t.empty()) continue;
    Term term;
    size_t at = std::string::npos;
    // Finds the first operator that is not escaped, either "=" or the "!" of "!=". Stepping over
    // the character after a backslash keeps an escaped "=" in the key from being taken for the
    // operator.
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
        continue;
      }
      if (t[i] == '=' || (t[i] == '!' && i + 1 < t.size() && t[i + 1] == '=')) {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) continue;
    term.key = t.substr(0, at);
    // Accepts "=", "==" and "!=". For "a==b", at is 1 and value_at moves from 2 to 3; for "a!=b",
    // it is set to 3 directly. Either way the value is "b".
    size_t value_at = at + 1;
    if (t[at] == '!') {
      term.op = Term::NotEquals;
      value_at = at + 2;
    } else if (value_at < t.size() && t[value_at] == '=') {
      ++value_at;
    }
    term.value = Unescape(t.substr(value_at));
    terms.push_back(term);
  }
  return terms;
}

// The order of the tests matters. A leading "!" means the label must be absent, and "!=" has to be
// looked for before "=", or "a!=b" would be read as key "a!" with value "b". A term with no
// operator asks only that the label exists.
std::vector<Term> ParseLabelSelector(const std::string& text) {
  std::vector<Term> terms;
  for (const std::string& t : SplitUnescaped(text, ',')) {
    if (t.empty()) continue;
    Term term;
    if (t.front() == '!') {
      term.op = Term::NotExists;
      term.key = t.substr(1);
    } else if (size_t ne = t.find("!="); ne != std::string::npos) {
      term.op = Term::NotEquals;
      term.key = t.substr(0, ne);
      term.value = t.substr(ne + 2);
    } else if (size_t eq = t.find('='); eq != std::string::npos) {
      term.key = t.substr(0, eq);
      term.value = t.substr(t.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1);
    } else {
      term.op = Term::Exists;
      term.key = t;
    }
    terms.push_back(term);
  }
  return terms;
}

// The value of a dotted field path as the API server compares it; missing is "".
std::string FieldValue(const Json& obj, const std::string& path) {
  // Walks down by pointer, so no subtree is copied. The contains check must come first, because
  // operator[] on a const Json requires the key to be there.
  const Json* at = &obj;
  for (const std::string& step : SplitUnescaped(path, '.')) {
    if (!at->is_object() || !at->contains(step)) return {};
    at = &(*at)[step];
  }
  if (at->is_string()) return at->get<std::string>();
  // Null counts as missing, so the selector "spec.nodeName=" matches both a null node name and an
  // absent one.
  if (at->is_null()) return {};
  // Numbers, booleans and other non-strings are compared by their JSON text: true is matched by
  // "true" and 5 by "5".
  return at->dump();
}

// Every term has to hold, so two empty lists match any object.
bool Matches(const Json& obj, const std::vector<Term>& fields, const std::vector<Term>& labels) {
  for (const Term& t : fields) {
    const bool equal = FieldValue(obj, t.key) == t.value;
    // Field terms are either Equals or NotEquals, so one comparison covers both: the term fails
    // when equality is found but not wanted, or wanted but not found.
    if (equal != (t.op == Term::Equals)) return false;
  }
  Json obj_labels = Json::object();
  if (obj.contains("metadata") && obj["metadata"].contains("labels") &&
      obj["metadata"]["labels"].is_object()) {
    obj_labels = obj["metadata"]["labels"];
  }
  for (const Term& t : labels) {
    const bool has = obj_labels.contains(t.key) && obj_labels[t.key].is_string();
    const std::string value = has ? obj_labels[t.key].get<std::string>() : std::string();
    switch (t.op) {
      case Term::Equals:
        if (!has || value != t.value) return false;
        break;
      // An object without the label satisfies "!=", as in Kubernetes; only a label present with
      // that very value fails.
      case Term::NotEquals:
        if (has && value == t.value) return false;
        break;
      case Term::Exists:
        if (!has) return false;
        break;
      case Term::NotExists:
        if (has) return false;
        break;
    }
  }
  return true;
}

}  // namespace

// Shared between the threads that call the public methods and the server's handlers, which reach
// it through a raw pointer. The members above mu are not locked: they are set up while the server
// is being started, before requests are handled.
struct FakeKubeAPI::State {
  // before is empty for a creation and after for a deletion; an update fills both. Keeping both
  // sides lets each watch work out, with its own selectors, whether the object came into its view,
  // changed within it or left it.
  struct Change {
    int64_t version;
    std::string resource;
    std::optional<Json> before;
    std::optional<Json> after;
    Json deleted;  // the final state of a deleted object (after is empty)
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mu;  // guards everything below
  // Notified when history grows, when watch_generation moves and when stopping is set. Handlers
  // wait on it with mu held.
  std::condition_variable_any changed;
  bool stopping = false;
  std::string git_version = "v1.29.2";
  std::string token;
  std::vector<Resource> resources;
  std::map<std::string, std::map<std::string, Json>> objects;  // by resource name, then key
  std::vector<Change> history;
  int64_t resource_version = 100;  // the latest change's
  // A watch that asks to start from a version below this is told that the version has expired; one
  // starting exactly at it is served.
  int64_t forgotten_before = 0;
  // Each watch remembers the value it started with and ends once the two differ, so raising it
  // closes the running watches without touching later ones.
  int watch_generation = 0;
  int open_watches = 0;
  int64_t next_uid = 1;
  std::vector<Request> requests;
  int page_size = 0;
  // How many of the coming requests with a continue token are still to be answered with 410.
  int expire_continues = 0;
  // The matching objects and the version as they were at the first page. Later pages are cut from
  // this copy, so a list stays consistent while objects change between its pages.
  struct Snapshot {
    int64_t version;
    std::vector<Json> items;
  };
  std::map<int, Snapshot> snapshots;  // of paged lists, by id
  int next_snapshot = 1;
  FakeKubeAPI::WatchFailure watch_failure = FakeKubeAPI::WatchFailure::None;
  int watches_started = 0;
  int stalled_upto = 0;  // watches with a serial up to this send nothing
  std::map<std::string, FakeKubeAPI::Misbehaviour> misbehaving;  // by path
  int endless_page = 0;                                          // the pages EndlessPages has sent

  // Serves `request` as `how` says; false when it is to be served as usual.
  bool Misbehave(FakeKubeAPI::Misbehaviour how, const Request& request, httplib::Response& res);

  // The caller must hold mu. The pointer leads into resources, which AddResource may reallocate,
  // so copy the entry before unlocking, as Handle does.
  const Resource* FindLocked(const std::string& group, const std::string& version,
                             const std::string& name) const {
    for (const auto& r : resources) {
      if (r.group == group && r.version == version && r.name == name) return &r;
    }
    return nullptr;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Discovery(const std::string& group, const std::string& version, httplib::Response& res);
  void GetOne(const Resource& r, const std::string& name, httplib::Response& res);
  void Collection(const Resource& r, const Request& request, httplib::Response& res);
  void Watch(const Resource& r, const std::vector<Term>& fields, const std::vector<Term>& labels,
             const std::string& from, httplib::Response& res);
};

namespace {

void Reply(httplib::Response& res, int code, const Json& body) {
  res.status = code;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

void FakeKubeAPI::State::Handle(const httplib::Request& req, httplib::Response& res) {
  Request request{req.path, {}};
  // A parameter given more than once keeps its last value.
  for (const auto& [k, v] : req.params) request.params[k] = v;
  {
    std::lock_guard lock(mu);
    // Recorded before the token check, so Requests also shows requests that were refused with 401.
    requests.push_back(request);
    if (!token.empty() && req.get_header_value("Authorization") != "Bearer " + token) {
      Reply(res, 401, Status(401, "Unauthorized", "Unauthorized"));
      return;
    }
  }
  Misbehaviour how = Misbehaviour::None;
  {
    std::lock_guard lock(mu);
    if (auto it = misbehaving.find(req.path); it != misbehaving.end()) how = it->second;
  }
  // Called with mu released: Misbehave locks it itself, and std::mutex cannot be locked twice by
  // one thread. A false result lets the request go on to normal routing.
  if (how != Misbehaviour::None && Misbehave(how, request, res)) return;

  std::vector<std::string> parts;
  for (const std::string& p : SplitUnescaped(req.path, '/')) {
    if (!p.empty()) parts.push_back(p);
  }
  if (parts.size() == 1 && parts[0] == "version") {
    std::lock_guard lock(mu);
    Reply(res, 200, Json{{"major", "1"}, {"minor", "29"}, {"gitVersion", git_version}});
    return;
  }
  std::string group;
  // Index of the first part after the group and version. "/api/v1/pods" gives rest 2 with an empty
  // group; "/apis/apps/v1/deployments" gives group "apps" and rest 3. The version is the part just
  // before it in both cases.
  size_t rest = 0;
  if (!parts.empty() && parts[0] == "api" && parts.size() >= 2) {
    rest = 2;
  } else if (!parts.empty() && parts[0] == "apis" && parts.size() >= 3) {
    group = parts[1];
    rest = 3;
  } else {
    Reply(res, 404, Status(404, "NotFound", "the server could not find the requested resource"));
    return;
  }
  const std::string version = parts[rest - 1];
  if (parts.size() == rest) {
    Discovery(group, version, res);
    return;
  }
  // A copy, because Collection and GetOne run after the lock is released and the list of resources
  // may change by then.
  Resource r;
  {
    std::lock_guard lock(mu);
    const Resource* found = FindLocked(group, version, parts[rest]);
    if (found == nullptr) {
      Reply(res, 404, Status(404, "NotFound", "the server could not find the requested resource"));
      return;
    }
    r = *found;
  }
  // One more part names a collection, two name a single object. The latter is served only for
  // cluster-scoped resources, because GetOne looks up the bare name, which is the stored key only
  // when there is no namespace.
  if (parts.size() == rest + 1) {
    Collection(r, request, res);
  } else if (parts.size() == rest + 2 && !r.namespaced) {
    GetOne(r, parts[rest + 1], res);
  } else {
    Reply(res, 404, Status(404, "NotFound", "the server could not find the requested resource"));
  }
}

bool FakeKubeAPI::State::Misbehave(FakeKubeAPI::Misbehaviour how, const Request& request,
                                   httplib::Response& res) {
  // What the endless bodies repeat: 64 KiB of blanks, valid JSON as far as it goes.
  static const std::string kFill(64 << 10, ' ');
  // Makes a provider that sends head once and then the filler, call after call, until stopping is
  // set or a write fails. Without the check for stopping, a client that keeps reading would hold
  // its handler forever.
  auto endless = [this](std::string head) {
    return [this, head = std::move(head), sent = false](size_t, httplib::DataSink& sink) mutable {
      {
        std::lock_guard lock(mu);
        if (stopping) return false;
      }
      const std::string& out = sent ? kFill : head;
      sent = true;
      return sink.write(out.data(), out.size());
    };
  };
  switch (how) {
    case Misbehaviour::None:
      return false;
    // Holds the request without an answer until Stop; the wait releases mu, so other requests
    // carry on meanwhile.
    case Misbehaviour::Silent: {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return stopping; });
      res.status = 503;
      return true;
    }
    case Misbehaviour::EndlessBody:
      res.status = 200;
      res.set_chunked_content_provider("application/json", endless("{"));
      return true;
    // Announces a length of 1 GiB up front, whereas EndlessBody is chunked and gives none. The
    // wrapper only adapts the shared filler to a provider that takes a length as well.
    case Misbehaviour::HugeBody:
      res.status = 200;
      res.set_content_provider(
          size_t{1} << 30, "application/json",
          [fill = endless("{")](size_t offset, size_t, httplib::DataSink& sink) mutable {
            return fill(offset, sink);
          });
      return true;
    // Each page holds one new pod and a new continue token, so a client following the tokens never
    // reaches an end: "page-1" comes with "endless-1", then "page-2" with "endless-2". The
    // incoming token is not looked at. Watches on the path are served as usual.
    case Misbehaviour::EndlessPages: {
      if (request.watch()) return false;
      std::lock_guard lock(mu);
      const int page = ++endless_page;
      Json pod = FakeKubeAPI::Pod(fmt::format("page-{}", page), "default", "node-a");
      pod["metadata"]["resourceVersion"] = std::to_string(resource_version);
      Reply(res, 200,
            Json{{"kind", "PodList"},
                 {"apiVersion", "v1"},
                 {"metadata",
                  {{"resourceVersion", std::to_string(resource_version)},
                   {"continue", fmt::format("endless-{}", page)}}},
                 {"items", Json::array({pod})}});
      return true;
    }
    // The head stops inside an open string, so the blanks become part of the name and the event's
    // line never ends. Lists on the same path are served as usual.
    case Misbehaviour::EndlessWatchLine:
      if (!request.watch()) return false;
      res.status = 200;
      res.set_chunked_content_provider(
          "application/json", endless(R"({"type":"ADDED","object":{"metadata":{"name":")"));
      return true;
  }
  return false;
}

void FakeKubeAPI::State::Discovery(const std::string& group, const std::string& version,
                                   httplib::Response& res) {
  std::lock_guard lock(mu);
  Json list = Json::array();
  for (const auto& r : resources) {
    if (r.group != group || r.version != version) continue;
    list.push_back(Json{{"name", r.name},
                        {"singularName", ""},
                        {"namespaced", r.namespaced},
                        {"kind", r.kind},
                        {"verbs", Json::array({"get", "list", "watch"})}});
  }
  // A group version exists only through the resources registered under it, so one with none is
  // answered with 404.
  if (list.empty()) {
    Reply(res, 404, Status(404, "NotFound", "the server could not find the requested resource"));
    return;
  }
  const std::string gv = group.empty() ? version : group + "/" + version;
  Reply(res, 200, Json{{"kind", "APIResourceList"}, {"groupVersion", gv}, {"resources", list}});
}

void FakeKubeAPI::State::GetOne(const Resource& r, const std::string& name,
                                httplib::Response& res) {
  std::lock_guard lock(mu);
  const auto& bucket = objects[r.name];
  if (auto it = bucket.find(name); it != bucket.end()) {
    Reply(res, 200, it->second);
    return;
  }
  // The core group has no suffix: "nodes", but "deployments.apps" for a resource in group "apps".
  const std::string what = r.group.empty() ? r.name : r.name + "." + r.group;
  Reply(res, 404, Status(404, "NotFound", fmt::format("{} \"{}\" not found", what, name)));
}

void FakeKubeAPI::State::Collection(const Resource& r, const Request& request,
                                    httplib::Response& res) {
  auto param = [&](const char* name) {
    auto it = request.params.find(name);
    return it == request.params.end() ? std::string() : it->second;
  };
  std::vector<Term> fields = ParseFieldSelector(param("fieldSelector"));
  std::vector<Term> labels = ParseLabelSelector(param("labelSelector"));
  for (const Term& t : fields) {
    // These two fields can be selected on for any resource; others must be in its
    // selectable_fields. The check comes before the split into list and watch, so both refuse an
    // unknown field with 400.
    if (t.key == "metadata.name" || t.key == "metadata.namespace") continue;
    if (std::find(r.selectable_fields.begin(), r.selectable_fields.end(), t.key) ==
        r.selectable_fields.end()) {
      Reply(res, 400, Status(400, "BadRequest", "field label not supported: " + t.key));
      return;
    }
  }
  // Must come before the lock below, because Watch locks mu itself.
  if (request.watch()) {
    Watch(r, fields, labels, param("resourceVersion"), res);
    return;
  }
  std::lock_guard lock(mu);
  const std::string cont = param("continue");
  Snapshot* snap = nullptr;
  size_t offset = 0;
  int id = 0;
  if (!cont.empty()) {
    // "<snapshot id>:<offset>"
    const size_t colon = cont.find(':');
    // The token "3:500" means snapshot 3 from item 500 on. The selectors are not applied again, as
    // the snapshot holds only objects that matched at the first page.
    id = colon == std::string::npos ? 0 : std::atoi(cont.substr(0, colon).c_str());
    offset = colon == std::string::npos ? 0 : std::stoul(cont.substr(colon + 1));
    auto it = snapshots.find(id);
    if (expire_continues > 0 || it == snapshots.end()) {
      if (expire_continues > 0) --expire_continues;
      Reply(res, 410,
            Status(410, "Expired",
                   "The provided continue parameter is too old to display a consistent list "
                   "result. You can start a new list without the continue parameter."));
      return;
    }
    snap = &it->second;
  } else {
    // The version and the objects are read under one lock, so a watch started from this version
    // misses no change and repeats none.
    Snapshot fresh{resource_version, {}};
    for (const auto& [key, obj] : objects[r.name]) {
      if (Matches(obj, fields, labels)) fresh.items.push_back(obj);
    }
    id = next_snapshot++;
    snap = &snapshots.emplace(id, std::move(fresh)).first->second;
  }
  // The page is the smallest of what remains, the client's limit and page_size, where 0 means no
  // limit. With 5 items left, limit=3 and page_size 2, it holds 2.
  size_t page = snap->items.size() - offset;
  const std::string limit = param("limit");
  if (!limit.empty() && std::stoul(limit) > 0) page = std::min<size_t>(page, std::stoul(limit));
  if (page_size > 0) page = std::min<size_t>(page, page_size);
  Json items = Json::array();
  for (size_t i = offset; i < offset + page; ++i) items.push_back(snap->items[i]);
  Json metadata{{"resourceVersion", std::to_string(snap->version)}};
  // Five items with page_size 2 are sent from offsets 0, 2 and 4; for snapshot 1 the tokens are
  // "1:2" and "1:4", and the last page has none. That page also drops the snapshot, after which
  // snap must not be used and its tokens get 410.
  if (offset + page < snap->items.size()) {
    metadata["continue"] = fmt::format("{}:{}", id, offset + page);
  } else {
    snapshots.erase(id);
  }
  const std::string gv = r.group.empty() ? r.version : r.group + "/" + r.version;
  Reply(
      res, 200,
      Json{
          {"kind", r.kind + "List"}, {"apiVersion", gv}, {"metadata", metadata}, {"items", items}});
}

// Settles the starting point and any set failure under the lock, then leaves a provider behind
// that the server calls again and again for the life of the stream. What the provider needs later
// is captured by value, since this call returns first.
void FakeKubeAPI::State::Watch(const Resource& r, const std::vector<Term>& fields,
                               const std::vector<Term>& labels, const std::string& from,
                               httplib::Response& res) {
  int64_t since = 0;
  int generation = 0;
  bool expired = false;
  int64_t floor = 0;
  int serial = 0;
  {
    std::lock_guard lock(mu);
    // Without a resourceVersion the watch starts at the present, so objects that already exist are
    // not sent as ADDED.
    since = from.empty() ? resource_version : std::stoll(from);
    expired = since < forgotten_before;
    floor = forgotten_before;
    generation = watch_generation;
    serial = ++watches_started;
    switch (watch_failure) {
      case FakeKubeAPI::WatchFailure::None:
        break;
      // ExpiredEvent reports the expiry as an ERROR event inside a stream with status 200;
      // GoneAnswer below gives 410 as the HTTP status itself. Clients see the two in different
      // places.
      case FakeKubeAPI::WatchFailure::ExpiredEvent:
        expired = true;
        break;
      case FakeKubeAPI::WatchFailure::GoneAnswer:
        Reply(res, 410, Status(410, "Gone", "too old resource version"));
        return;
      case FakeKubeAPI::WatchFailure::InternalErrorEvent: {
        const Json event{{"type", "ERROR"},
                         {"object", Status(500, "InternalError", "etcd is unavailable")}};
        res.status = 200;
        res.set_content(event.dump() + "\n", "application/json");
        return;
      }
    }
    // Paired with the decrement in the callback that runs when the response is released. The early
    // returns above install no such callback, so they must stay ahead of this line.
    ++open_watches;
  }
  // Index of the next change to look at; the history only grows.
  auto next = std::make_shared<size_t>(0);
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json",
      [this, r, fields, labels, since, generation, expired, floor, next, serial](
          size_t, httplib::DataSink& sink) {
        if (expired) {
          const Json event{
              {"type", "ERROR"},
              {"object", Status(410, "Expired",
                                fmt::format("too old resource version: {} ({})", since, floor))}};
          const std::string line = event.dump() + "\n";
          sink.write(line.data(), line.size());
          sink.done();
          return true;
        }
        std::string out;
        bool end = false;
        {
          std::unique_lock lock(mu);
          // Returns after 50 ms at the latest, so the provider hands control back to the server's
          // loop even when nothing changes.
          changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
            return stopping || watch_generation != generation || history.size() > *next;
          });
          // A stalled watch stays open and silent. As this comes before the generation check,
          // EndWatches and ForgetHistory do not close it; stopping does.
          if (serial <= stalled_upto) {
            if (stopping) sink.done();
            return true;
          }
          for (; *next < history.size(); ++*next) {
            const Change& c = history[*next];
            // Passes over changes the client already knows and those of other resources. next
            // moves past them too, so they are not looked at again.
            if (c.version <= since || c.resource != r.name) continue;
            // The event follows from the selectors, not from what was done to the object. With
            // "spec.nodeName=node-a", a pod stored without a node gives nothing, setting node-a
            // then gives ADDED, and a move to node-b gives DELETED with the new object.
            const bool was = c.before && Matches(*c.before, fields, labels);
            const bool is = c.after && Matches(*c.after, fields, labels);
            Json event;
            if (!was && is) {
              event = {{"type", "ADDED"}, {"object", *c.after}};
            } else if (was && is) {
              event = {{"type", "MODIFIED"}, {"object", *c.after}};
            } else if (was) {
              event = {{"type", "DELETED"}, {"object", c.after ? *c.after : c.deleted}};
            } else {
              continue;
            }
            out += event.dump() + "\n";
          }
          // Read after the loop and under the same lock, so changes recorded before the watch was
          // ended are still sent before the stream closes.
          end = stopping || watch_generation != generation;
        }
        // Written with mu released, so a slow client does not hold up other requests or the test.
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        if (end) sink.done();
        return true;
      },
      [this](bool) {
        std::lock_guard lock(mu);
        --open_watches;
      });
}

FakeKubeAPI::FakeKubeAPI() : state_(std::make_shared<State>()) {
  state_->resources.push_back(Resource{.group = "",
                                       .version = "v1",
                                       .name = "pods",
                                       .kind = "Pod",
                                       .namespaced = true,
                                       .selectable_fields = {"spec.nodeName"}});
  state_->resources.push_back(Resource{.group = "",
                                       .version = "v1",
                                       .name = "nodes",
                                       .kind = "Node",
                                       .namespaced = false,
                                       .selectable_fields = {}});
}

FakeKubeAPI::~FakeKubeAPI() {
  // The handlers use a raw pointer to the state, so the server thread has to be joined before the
  // state goes away.
  Stop();
}

Result<void> FakeKubeAPI::Start() {
  return serve(std::make_unique<httplib::Server>());
}

Result<void> FakeKubeAPI::StartTLS(const std::string& cert_file, const std::string& key_file) {
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!server->is_valid()) return Fail(Error("fake kube api: unusable certificate or key"));
  state_->tls = true;
  return serve(std::move(server));
}

Result<void> FakeKubeAPI::serve(std::unique_ptr<httplib::Server> server) {
  State* s = state_.get();
  s->server = std::move(server);
  // One request per connection, so each request arrives on a connection of its own.
  s->server->set_keep_alive_max_count(1);
  s->server->Get(".*",
                 [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); });
  // Binding here rather than in the thread means the port is known, and URL usable, once this
  // returns.
  s->port = s->server->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return Fail(Error("fake kube api: unable to bind 127.0.0.1"));
  s->thread = std::thread([s] { s->server->listen_after_bind(); });
  // A stop before the server runs would be lost, and the listening thread never end.
  for (int i = 0; !s->server->is_running(); ++i) {
    // 5000 sleeps of 1 ms, so it gives up after at least five seconds.
    if (i == 5000) return Fail(Error("fake kube api: the server did not start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void FakeKubeAPI::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // Has to be set and announced before the join below: a Silent request waits with no time limit
    // and watches run on until they see it. Setting it under mu keeps a handler from missing the
    // wake-up between its check and its wait. A second call finds no thread to join, so the
    // destructor may follow an explicit Stop.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) {
    state_->server->stop();
    state_->thread.join();
  }
}

// Meaningful only after a successful start, since port is 0 until then.
std::string FakeKubeAPI::URL() const {
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", state_->port);
}

void FakeKubeAPI::AddResource(Resource resource) {
  std::lock_guard lock(state_->mu);
  state_->resources.push_back(std::move(resource));
}

void FakeKubeAPI::SetGitVersion(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->git_version = std::move(version);
}

// An empty token turns the check off again.
void FakeKubeAPI::RequireToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

// Creates the object or replaces it whole; nothing is merged with the stored one. The returned
// copy carries the version and uid it was stored with.
Json FakeKubeAPI::Put(const std::string& resource, Json obj) {
  std::lock_guard lock(state_->mu);
  auto& bucket = state_->objects[resource];
  const std::string key = KeyOf(obj);
  std::optional<Json> before;
  if (auto it = bucket.find(key); it != bucket.end()) before = it->second;
  const int64_t version = ++state_->resource_version;
  // Overwrites any version the caller passed in, so a stale one is never a conflict.
  obj["metadata"]["resourceVersion"] = std::to_string(version);
  // A uid in obj wins, then that of the object being replaced, then a new one such as "uid-1". An
  // update thus keeps its identity, while an object put back after Delete gets a new uid unless it
  // brings one.
  if (Meta(obj, "uid").empty()) {
    obj["metadata"]["uid"] =
        before ? Meta(*before, "uid") : fmt::format("uid-{}", state_->next_uid++);
  }
  bucket[key] = obj;
  state_->history.push_back(State::Change{version, resource, before, obj, {}});
  state_->changed.notify_all();
  return obj;
}

bool FakeKubeAPI::Delete(const std::string& resource, const std::string& ns,
                         const std::string& name) {
  std::lock_guard lock(state_->mu);
  auto& bucket = state_->objects[resource];
  auto it = bucket.find(ns.empty() ? name : ns + "/" + name);
  if (it == bucket.end()) return false;
  Json before = std::move(it->second);
  bucket.erase(it);
  const int64_t version = ++state_->resource_version;
  // The final state carries the version of the deletion, so a client that follows versions moves
  // past it; before keeps the old version for the selectors.
  Json last = before;
  last["metadata"]["resourceVersion"] = std::to_string(version);
  state_->history.push_back(
      State::Change{version, resource, std::move(before), std::nullopt, std::move(last)});
  state_->changed.notify_all();
  return true;
}

// Removes the object without recording a Change, so no watch reports it. With the latest version
// at 107, the floor becomes 108 and running watches end; resuming from 107 yields an expired
// error, and only a new list shows that the object is gone.
bool FakeKubeAPI::DeleteUnseen(const std::string& resource, const std::string& ns,
                               const std::string& name) {
  {
    std::lock_guard lock(state_->mu);
    auto& bucket = state_->objects[resource];
    auto it = bucket.find(ns.empty() ? name : ns + "/" + name);
    if (it == bucket.end()) return false;
    bucket.erase(it);
    state_->forgotten_before = ++state_->resource_version;
    ++state_->watch_generation;
  }
  state_->changed.notify_all();
  return true;
}

void FakeKubeAPI::AddNode(const std::string& name) {
  Put("nodes", Json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}});
}

// Only builds the object; Put stores it. With an empty node the field is left out altogether,
// which is what "spec.nodeName=" matches, and empty labels are left out likewise.
Json FakeKubeAPI::Pod(const std::string& name, const std::string& ns, const std::string& node,
                      const std::map<std::string, std::string>& labels) {
  Json pod{{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata", {{"name", name}, {"namespace", ns}}},
           {"spec", {{"containers", Json::array({{{"name", "app"}, {"image", "busybox"}}})}}}};
  if (!node.empty()) pod["spec"]["nodeName"] = node;
  if (!labels.empty()) pod["metadata"]["labels"] = labels;
  return pod;
}

void FakeKubeAPI::SetPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->page_size = n;
}

void FakeKubeAPI::ExpireContinues(int n) {
  std::lock_guard lock(state_->mu);
  state_->expire_continues = n;
}

// Read when a watch starts, so it affects later watches and leaves running ones alone. It stays in
// force until set back to None.
void FakeKubeAPI::SetWatchFailure(WatchFailure failure) {
  std::lock_guard lock(state_->mu);
  state_->watch_failure = failure;
}

void FakeKubeAPI::ForgetHistory() {
  {
    std::lock_guard lock(state_->mu);
    // Moves the floor to a new version above any handed out so far: with 105 the latest, both
    // become 106 and a watch from 105 is expired. The history itself is not cleared, because
    // watches hold indexes into it.
    state_->forgotten_before = ++state_->resource_version;
    ++state_->watch_generation;
  }
  state_->changed.notify_all();
}

void FakeKubeAPI::StallOpenWatches() {
  std::lock_guard lock(state_->mu);
  // Serials are given out in order, so this covers the watches started so far and leaves later
  // ones working.
  state_->stalled_upto = state_->watches_started;
}

// The path must equal the request's path exactly, without the query. Setting None brings back
// normal service.
void FakeKubeAPI::Misbehave(const std::string& path, Misbehaviour how) {
  std::lock_guard lock(state_->mu);
  state_->misbehaving[path] = how;
}

std::vector<FakeKubeAPI::Request> FakeKubeAPI::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<FakeKubeAPI::Request> FakeKubeAPI::Requests(const std::string& path) const {
  std::vector<Request> out;
  // Works on the copy made by the other overload, which takes the lock itself, so mu must not be
  // held here.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Falls only when the server releases a watch's response, so it can lag behind EndWatches or a
// client hanging up.
int FakeKubeAPI::OpenWatches() const {
  std::lock_guard lock(state_->mu);
  return state_->open_watches;
}

// Unlike ForgetHistory, this leaves the floor alone, so a client can resume from its last version
// without listing again.
void FakeKubeAPI::EndWatches() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->watch_generation;
  }
  state_->changed.notify_all();
}

std::string WriteKubeconfig(const std::filesystem::path& dir, const std::string& server,
                            const std::string& token) {
  const auto path = dir / "kubeconfig";
  std::ofstream out(path);
  out << "apiVersion: v1\n"
      << "kind: Config\n"
      << "clusters:\n"
      << "- name: fake\n"
      << "  cluster:\n"
      << "    server: " << server << "\n"
      << "contexts:\n"
      << "- name: fake\n"
      << "  context:\n"
      << "    cluster: fake\n"
      << "    user: tester\n"
      << "current-context: fake\n"
      << "users:\n"
      << "- name: tester\n"
      << "  user:\n";
  // With no token the user needs an explicit empty mapping, since "user:" with nothing under it
  // would be null in YAML.
  if (token.empty()) {
    out << "    {}\n";
  } else {
    out << "    token: " << token << "\n";
  }
  // The stream is closed as the function returns, so the file is written out by the time the
  // caller has the path.
  return path.string();
}

}  // namespace vozava::testing
