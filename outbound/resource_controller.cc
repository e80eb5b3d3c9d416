// The API watcher: selectors of the node field, resource discovery, the informer and the
// reconcile worker that turns deletions into pod references for the deletion service, and
// its registration as an upstream source.
#include "outbound/resource_controller.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/gotext.h"
#include "cli/log.h"
#include "outbound/deletion_queue.h"
#include "outbound/kube_config.h"
#include "outbound/node.h"

namespace vozava::outbound {
namespace {

using Json = nlohmann::json;

// A node field path that starts with this is served by label selectors, and the rest of the path
// is the label key: "metadata.labels.node" gives the key "node".
constexpr std::string_view kLabelPathPrefix = "metadata.labels.";
// Discovery answers are awaited as long as the Kubernetes client libraries wait for them.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(32);

// The patterns here are only quoted in error messages. The matching itself is done by hand in the
// Matches functions below, so a changed rule has to be changed in both places.
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
// Limits the name part of a key alone; a prefix before the slash has its own limit of 253.
constexpr size_t kQualifiedNameMaxLength = 63;
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character";
constexpr size_t kLabelValueMaxLength = 63;
constexpr std::string_view kDNS1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";
constexpr size_t kDNS1123SubdomainMaxLength = 253;

// Each example brings its own trailing comma and space, so two of them read "(e.g. 'MyName',  or
// 'my.name', regex used for validation is '...')", with two spaces before "or".
std::string RegexError(std::string_view msg, std::string_view format,
                       std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += fmt::format("'{}', ", e);
  }
  out += fmt::format("regex used for validation is '{}')", format);
  return out;
}

std::string MaxLenError(size_t length) {
  return fmt::format("must be no more than {} characters", length);
}

// Compares ASCII ranges instead of asking the locale, so the bytes of a non-ASCII letter are
// refused.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedName(std::string_view s) {
  // The empty test has to come first, since front() and back() are undefined on an empty view.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Upper case, '_' and '.' are refused here, unlike in a qualified name. Length is not looked at:
// IsDNS1123Subdomain limits the whole text.
bool MatchesDNS1123Label(std::string_view s) {
  auto ok_edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || !ok_edge(s.front()) || !ok_edge(s.back())) return false;
  for (char c : s) {
    if (!ok_edge(c) && c != '-') return false;
  }
  return true;
}

bool MatchesDNS1123Subdomain(std::string_view s) {
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    // For the last label `dot` is npos, and substr cuts the oversized count down to the rest of
    // the text. Empty labels fail, so "a..b", "a." and the empty text are all refused.
    if (!MatchesDNS1123Label(s.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The separator depends on the text gathered so far, not on the position, so an empty item at the
// front would get none. The callers here pass non-empty messages.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// A field error of the API machinery: "<field>: Invalid value: "<value>": <detail>".
Error InvalidValue(const std::string& field, std::string_view value, const std::string& detail) {
  return Error(fmt::format("{}: Invalid value: {}: {}", field, gotext::Quote(value), detail));
}

// The checks of a label selector requirement on its key and (for K=V) its value.
Result<void> ValidateRequirement(const std::string& key, const std::string* value) {
  // Key and value are both checked before returning, so the caller sees both problems at once. A
  // single error is returned as it is; two are joined as "[first, second]".
  std::vector<Error> errs;
  if (auto msgs = IsQualifiedName(key); !msgs.empty()) {
    errs.push_back(InvalidValue("key", key, Join(msgs, "; ")));
  }
  if (value != nullptr) {
    if (auto msgs = IsValidLabelValue(*value); !msgs.empty()) {
      // The index is fixed at 0 because a K=V requirement has exactly one value; for the key
      // "node" the field reads "values[0][node]".
      errs.push_back(InvalidValue(fmt::format("values[0][{}]", key), *value, Join(msgs, "; ")));
    }
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.text());
  return Fail(Error("[" + Join(texts, ", ") + "]"));
}

// (group, version) of an API version text: "group/version", "/version" (core) or "version".
Result<std::pair<std::string, std::string>> ParseGroupVersion(const std::string& text) {
  // An empty text or a lone slash is not an error but gives an empty group and version. Otherwise
  // "v1" and "/v1" both give ("", "v1"), "apps/v1" gives ("apps", "v1"), and a second slash fails.
  if (text.empty() || text == "/") return std::pair<std::string, std::string>{};
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::pair<std::string, std::string>{"", text};
  if (text.find('/', slash + 1) != std::string::npos) {
    return Fail(Error(fmt::format("unexpected GroupVersion string: {}", text)));
  }
  return std::pair<std::string, std::string>{text.substr(0, slash), text.substr(slash + 1)};
}

log::Entry Log() {
  return log::StandardLogger().NewEntry();
}

}  // namespace

// Both checks run, so a text that is too long and also malformed yields two messages. An empty
// result means the value is valid.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) {
    errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  }
  if (!MatchesDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
  }
  return errs;
}

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::vector<std::string_view> parts;
  // Splits at every slash and keeps empty parts: "/name" becomes an empty prefix and "name", which
  // is reported as an empty prefix, not taken as a name without one.
  for (size_t start = 0;;) {
    const size_t slash = value.find('/', start);
    parts.push_back(value.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    const std::string_view prefix = parts[0];
    name = parts[1];
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const auto& msg : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + msg);
    }
  } else {
    errs.push_back(
        "a qualified name " +
        RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
        " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    // With three or more parts there is no telling which one is the name, so the checks of the
    // name part are skipped.
    return errs;
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Runs whatever the length check found. An empty name does not match either, so it is reported
  // twice: as empty and as not matching the pattern.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt,
                                             {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // An empty label value is valid, while an empty name is not. This is what lets getSelectors
  // build its "K=" selector.
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

std::string EscapeFieldSelectorValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash is escaped along with the separators, so that one already in the value is not
    // read as an escape. "a=b,c" becomes "a\=b\,c".
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

Result<Selectors> getSelectors(const std::string& field_node_name, const std::string& node_name) {
  Selectors s;
  if (field_node_name.starts_with(kLabelPathPrefix)) {
    const std::string key = field_node_name.substr(kLabelPathPrefix.size());
    // This call checks the key together with the node name. The next two check the key as the "!K"
    // and "K=" selectors use it, with no value and with an empty one.
    VZ_CHECK(ValidateRequirement(key, &node_name));
    const std::string empty;
    VZ_CHECK(ValidateRequirement(key, nullptr));
    VZ_CHECK(ValidateRequirement(key, &empty));
    s.label_matching = key + "=" + node_name;
    s.label_missing = "!" + key;
    s.label_empty = key + "=";
    return s;
  }
  // Field paths are not validated here; only the node name is escaped. "spec.nodeName" and
  // "node-1" give "spec.nodeName=node-1".
  s.field_matching = field_node_name + "=" + EscapeFieldSelectorValue(node_name);
  // Field selectors have no form for "not set", so this one asks for objects without a name. Every
  // stored object has a name, hence the list stays empty. An empty text would select everything
  // instead.
  s.field_missing = "metadata.name=";
  s.field_empty = field_node_name + "=";
  return s;
}

Result<APIResource> getAPIResource(const KubeClient& client, const std::string& api_version,
                                   const std::string& kind) {
  auto parsed = ParseGroupVersion(api_version);
  if (!parsed) return Fail(Error::Wrap("unable to parse groupversion", parsed.error()));
  const auto& [group, version] = *parsed;
  // Drops the leading slash of a core version, so "/v1" and "v1" both ask discovery for "v1".
  const std::string group_version = group.empty() ? version : group + "/" + version;

  // The deadline is this function's own: no caller context is passed in, so a caller's deadline
  // does not shorten the discovery request.
  const auto ctx = CallContext::WithDeadline(std::chrono::system_clock::now() + kDiscoveryTimeout);
  auto resources = client.ServerResourcesForGroupVersion(ctx, group_version);
  if (!resources) {
    return Fail(Error::WrapText(fmt::format("error listing resources in GroupVersion {}: {}",
                                            gotext::Quote(group_version), resources.error().text()),
                                resources.error()));
  }
  // Each entry is taken by copy because the match is changed before it is returned: its group and
  // version are overwritten with the parsed ones. The kind is compared exactly, including case.
  for (APIResource r : *resources) {
    if (r.kind != kind) continue;
    r.group = group;
    r.version = version;
    return r;
  }
  return Fail(Error(fmt::format("unable to find resource Kind {} in GroupVersion {}",
                                gotext::Quote(kind), gotext::Quote(api_version))));
}

Result<std::shared_ptr<ResourceClient>> NewResourceClient(const std::string& kubeconfig,
                                                          const std::string& api_version,
                                                          const std::string& kind,
                                                          const KubeClientLimits& limits) {
  auto config = LoadKubeConfig(kubeconfig);
  if (!config) return Fail(Error::Wrap("unable to build config", config.error()));
  auto client = KubeClient::New(*config, limits);
  if (!client) return Fail(Error::Wrap("unable to create resource client", client.error()));
  auto resource = getAPIResource(**client, api_version, kind);
  if (!resource) return Fail(Error::Wrap("unable to find api resource", resource.error()));
  return std::make_shared<ResourceClient>(*client, *resource);
}

Result<void> checkNodeExists(const CallContext& ctx, const KubeClient& client,
                             const std::string& node_name) {
  auto node = client.GetNode(ctx, node_name);
  if (!node) return Fail(MakeNodeNotFoundError(node.error()));
  return {};
}

ObjectMeta ObjectReference(const Json& obj) {
  return {.Name = NestedString(obj, {"metadata", "name"}),
          .Namespace = NestedString(obj, {"metadata", "namespace"}),
          .UID = NestedString(obj, {"metadata", "uid"})};
}

Result<std::shared_ptr<FlexibleController>> NewFlexibleController(
    const std::string& kubeconfig, const std::string& node_name, const std::string& api_version,
    const std::string& kind, const std::string& field_node_name, ControllerTiming timing) {
  // Comes before anything connects, so an invalid label key or node name fails without a request
  // to the API server.
  Selectors selectors = VZ_TRY(getSelectors(field_node_name, node_name));

  // The worker and the informer's trigger hold the controller by plain pointer: it owns
  // both and outlives their threads, which only run inside its Run.
  std::shared_ptr<FlexibleController> c(
      new FlexibleController(nullptr, node_name, field_node_name, std::move(selectors)));
  FlexibleController* self = c.get();
  c->worker_ = std::make_unique<WorkQueue>(
      "worker",
      [self](const std::string& key) -> Result<void> {
        // Undoes the "namespace/name" form of the key: "default/web" becomes ("default", "web").
        // An object without a namespace has a key without a slash and is reconciled with an empty
        // namespace.
        const size_t slash = key.find('/');
        if (slash == std::string::npos) return self->reconcile("", key);
        return self->reconcile(key.substr(0, slash), key.substr(slash + 1));
      },
      timing.worker);

  auto client = NewResourceClient(kubeconfig, api_version, kind, timing.client);
  if (!client) return Fail(Error::Wrap("unable to create resource client", client.error()));
  // The controller was constructed with a null client, since the worker's callback needs its
  // address first. On a failure above it is dropped, so no caller gets one without a client.
  c->client_ = std::move(*client);

  // These must stay the selectors that ListActive uses: its answer seeds this informer, and a
  // different selection would make the store disagree with the watch.
  ListOptions matching;
  matching.field_selector = c->selectors_.field_matching;
  matching.label_selector = c->selectors_.label_matching;
  WorkQueue* worker = c->worker_.get();
  c->controller_ = NewResourceInformerFilteredDeletionOnly(
      c->client_, std::move(matching),
      [worker](const Json& last_state) { worker->Add(ObjectKey(last_state)); }, timing.informer);
  c->store_ = c->controller_->Store();
  return c;
}

Result<std::vector<ObjectMeta>> FlexibleController::list(const CallContext& ctx,
                                                         const std::string& field_selector,
                                                         const std::string& label_selector,
                                                         bool seed) const {
  ListOptions options;
  options.field_selector = field_selector;
  options.label_selector = label_selector;
  options.limit = kListPageSize;
  auto listed = client_->List(ctx, options);
  if (!listed) return Fail(Error::Wrap("unable to list resources", listed.error()));
  // The informer starts from this very list: a deletion after it reaches the watch.
  if (seed) controller_->Seed(*listed);
  std::vector<ObjectMeta> refs;
  // A list whose "items" is absent or null gives no references and no error.
  if (auto items = listed->find("items"); items != listed->end() && items->is_array()) {
    for (const auto& obj : *items) refs.push_back(ObjectReference(obj));
  }
  return refs;
}

Result<std::vector<ObjectMeta>> FlexibleController::ListActive(const CallContext& ctx) {
  return list(ctx, selectors_.field_matching, selectors_.label_matching, /*seed=*/true);
}

Result<std::vector<ObjectMeta>> FlexibleController::ListInvalid(const CallContext& ctx) {
  // The two selections cannot overlap, as a label is either absent or empty, so no object is
  // listed twice. If either request fails, the whole call fails and a partial list is not
  // returned. Neither request seeds the informer, whose store holds the matching objects only.
  std::vector<ObjectMeta> refs =
      VZ_TRY(list(ctx, selectors_.field_missing, selectors_.label_missing));
  std::vector<ObjectMeta> empty = VZ_TRY(list(ctx, selectors_.field_empty, selectors_.label_empty));
  refs.insert(refs.end(), empty.begin(), empty.end());
  return refs;
}

Result<void> FlexibleController::Run(DeletionQueue& queue) {
  // Has to be set before the worker starts, because deleteObject reads the queue from here and
  // takes a null pointer for a closed queue.
  delete_ch_ = &queue;
  std::stop_source stop;  // raised when Run returns, or once the queue closes
  // If the queue is closed already, the callback runs right here, and the wait for the first list
  // below starts with the stop already requested. `stop` is declared before the callback and so
  // outlives it.
  std::stop_callback on_close(queue.ClosedToken(), [&stop] { stop.request_stop(); });
  std::jthread informer([this, token = stop.get_token()] { controller_->Run(token); });
  // Both threads watch the token of `stop`, not the one a jthread carries itself. The destructor
  // of a jthread would therefore join without telling them to end, so the stop has to be requested
  // explicitly.
  auto stop_all = [&] {
    stop.request_stop();
    informer.join();
  };

  if (!controller_->WaitForCacheSync(stop.get_token())) {
    stop_all();
    return Fail(Error("timed out waiting for cache to sync"));
  }
  // Starts only after the first list is stored. In reconcile a key missing from the store means a
  // deleted object, so an unfilled store would make live objects look deleted.
  std::jthread worker([this, token = stop.get_token()] { worker_->Run(token); });
  Log().Info("workers successfully created");

  {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    // Nothing notifies this condition variable and the predicate is always false, so the wait ends
    // only when a stop is requested, which here happens once the queue closes.
    never.wait(lock, stop.get_token(), [] { return false; });
  }
  stop_all();
  // Joined before returning, so that neither thread touches the caller's queue after Run has
  // ended.
  worker.join();
  return Fail(Error("deletion queue closed"));
}

Result<std::optional<Json>> FlexibleController::objCopyFromCache(const std::string& key) const {
  auto found = store_->GetByKey(key);
  if (!found) return Fail(found.error());
  // An absent object is a normal result, not an error: reconcile needs to tell "gone" from "could
  // not be read".
  if (!*found) return std::optional<Json>();
  if (!(*found)->is_object()) {
    return Fail(Error::Wrap(
        "unable to get unstructured",
        Error(fmt::format("object under {} is not a JSON object", gotext::Quote(key)))));
  }
  return std::move(*found);  // the store hands out copies
}

Result<void> FlexibleController::deleteObject(const std::string& name, const std::string& ns) {
  log::StandardLogger()
      .WithField("name", name)
      .WithField("namespace", ns)
      .Trace("is matching, send to delete channel");
  DeletionQueue* queue = delete_ch_.load();
  // The UID stays empty because the work queue's key carries only namespace and name. A reference
  // from ListActive, in contrast, has the UID filled in.
  if (queue == nullptr || !queue->Put(ObjectMeta{.Name = name, .Namespace = ns, .UID = {}})) {
    return Fail(Error("deletion queue closed"));
  }
  return {};
}

Result<void> FlexibleController::reconcile(const std::string& ns, const std::string& name) {
  // Builds the same key that the worker's callback split, so the lookup finds what the informer
  // stored: "default" and "web" give "default/web", and an empty namespace gives just "web".
  const std::string key = ns.empty() ? name : fmt::format("{}/{}", ns, name);
  log::Entry entry = log::StandardLogger().WithField("key", key);
  entry.Trace("reconcile resource");

  auto obj = objCopyFromCache(key);
  if (!obj) {
    entry.WithField("error", obj.error()).Error("fetching object from cache failed");
    return Fail(obj.error());
  }
  entry = entry.WithField("obj", *obj ? log::Value((*obj)->dump()) : log::Value());
  // The only path to the deletion queue. A failed lookup has returned above, so an unreadable
  // store entry is never taken for a deletion.
  if (!*obj) return deleteObject(name, ns);

  entry.Error("unexpected resource, should not have reached this");
  return Fail(Error("unexpected resource, should not have reached this"));
}

// ---- Registration ----

Result<KubeAPIServer> SetUpstreamKubeAPI(
    WatcherRegistry& watchers, const CallContext& ctx, const std::string& kubeconfig,
    const std::string& node_name, const std::string& api_version, const std::string& kind,
    const std::string& field_node_name, metrics::Metrics* metrics, const KubeClientLimits& limits) {
  const KubeConfig config = VZ_TRY(LoadKubeConfig(kubeconfig));
  const std::shared_ptr<KubeClient> client = VZ_TRY(KubeClient::New(config, limits));
  // Asked before the node is looked up, so a server that cannot be reached normally fails here
  // with a plain error and not as a NodeNotFoundError, which the start-up tolerates.
  const std::string version = VZ_TRY(client->ServerVersion(ctx));
  VZ_CHECK(checkNodeExists(ctx, *client, node_name));
  ControllerTiming timing;
  timing.informer.metrics = metrics;
  timing.client = limits;
  // The controller loads the kubeconfig and connects by itself; the client above serves only the
  // version and node checks. Passing `limits` in the timing bounds the controller's requests in
  // the same way.
  auto watcher = VZ_TRY(
      NewFlexibleController(kubeconfig, node_name, api_version, kind, field_node_name, timing));
  // Comes after every step that can fail, so a failed set-up leaves the registry unchanged.
  watchers.Add(std::move(watcher));
  return KubeAPIServer{.address = config.server, .version = version};
}

}  // namespace vozava::outbound
