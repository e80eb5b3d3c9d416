// REST requests to the Kubernetes API over libcurl. Every request runs on its own easy
// handle driven by a multi handle, so that a stop token can wake and end it at once (a watch
// may be idle for minutes).
#include "outbound/kube_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/go_duration.h"
#include "base/gotext.h"
#include "cli/log.h"

namespace vozava::outbound {
namespace {

using Json = nlohmann::json;

// Serves both as the idle time before the first probe and as the interval between probes.
constexpr auto kKeepAlive = std::chrono::seconds(30);
// How often a list starts over when the server forgot its continuation.
constexpr int kListRestarts = 3;

// libcurl's global setup has to finish before other threads use the library; call_once makes
// concurrent first callers wait until it has. KubeClient::New calls this before it creates a
// client, so requests need not.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and a multi-byte UTF-8 character becomes one escape
// per byte. The unsigned loop variable matters: isalnum is undefined for negative values, and a
// plain char above 127 may be negative.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The message the Kubernetes client libraries give an error answer without a Status object.
std::string GenericMessage(long code, const std::string& body) {
  // Codes from 500 up without a case of their own quote at most the first 256 bytes of the body,
  // so that a long error page does not flood the message. Other codes, such as 410, get the text
  // with the bare number.
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      break;
  }
  if (code >= 500) {
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       gotext::Quote(body.substr(0, 256)));
  }
  return fmt::format(
      "the server responded with the status code {} but did not return more "
      "information",
      code);
}

std::string ReasonOf(long code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    default:
      // 503 and 504 thus become "InternalError" although GenericMessage words them separately, and
      // 429 becomes "Unknown". Code that must tell these apart has to compare the number.
      return code >= 500 ? "InternalError" : "Unknown";
  }
}

// The state one transfer's callbacks share with perform().
struct Transfer {
  // Lives on perform()'s stack. The callbacks run inside curl_multi_perform, in perform()'s own
  // thread, so these fields need no lock.
  CURL* easy = nullptr;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;  // the body went over max_body
  const std::function<bool(std::string_view)>* stream = nullptr;
  bool ended_by_stream = false;
};

// The payload of an answer refused for its size; List words it for the whole list.
struct AnswerTooLarge {};

// A size as the error texts name it: "64 MiB", "16 KiB", "1000 bytes".
std::string SizeText(size_t bytes) {
  // A larger unit is used only when it divides the size exactly, so no rounding hides the real
  // limit: 1572864 bytes (1.5 MiB) reads "1536 KiB", not "1 MiB".
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Takes each chunk of an answer and either hands it to the stream or collects it in the body.
// Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR; the
// two flags tell perform() which of the reasons it was.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx answer is streamed. An error answer to a watch is collected like any other body, so
  // that Watch can decode it instead of feeding it to the event parser.
  if (t->stream != nullptr && status >= 200 && status < 300) {
    if (!(*t->stream)(std::string_view(data, n))) {
      t->ended_by_stream = true;
      return 0;  // ends the transfer
    }
    return n;
  }
  // body.size() never exceeds max_body, so the subtraction cannot wrap, whereas adding n to the
  // size could. With a maximum of 10 and 8 bytes held, a chunk of 3 is refused whole, since 3 > 2.
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// API warnings arrive as "Warning: 299 - "text"" headers; they go to the process log.
size_t OnHeader(char* data, size_t size, size_t count, void*) {
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "warning:";
  // The size check also keeps std::equal from reading past the end of a shorter line. Header names
  // are case-insensitive, hence the lowering of each character before the comparison with the
  // lower-case name.
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view text = line.substr(kName.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    log::StandardLogger().WithField("warning", text).Warn("kubernetes api warning");
  }
  // The full count is returned whether or not the line was a warning; anything less would abort
  // the transfer.
  return n;
}

// CURL_BLOB_COPY makes libcurl take its own copy when the option is set, so the curl_blob locals
// in perform() may go out of scope before the transfer runs. The const_cast is there because the
// struct holds a non-const pointer.
curl_blob Blob(const std::string& data) {
  return curl_blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
}

}  // namespace

bool IsWatchStalled(const Error& err) {
  return err.As<WatchStalled>() != nullptr;
}

// Compares the code stored in the error, which for a decoded Status object is the object's own
// code when it has one, not necessarily the HTTP status.
bool IsKubeStatus(const Error& err, long code) {
  const auto* status = err.As<KubeStatusError>();
  return status != nullptr && status->code == code;
}

// Builds the typed error from a Status object, filling gaps from `code`. The object's own code
// replaces the argument before the fallbacks are chosen, so a Status with only code 410 gets the
// reason "Gone" even if another code was passed in. Fields of the wrong type count as absent, and
// a `status` that is no object gives the generic texts.
Error StatusObjectError(const Json& status, long code) {
  std::string message;
  std::string reason;
  if (status.is_object()) {
    if (auto m = status.find("message"); m != status.end() && m->is_string()) message = *m;
    if (auto r = status.find("reason"); r != status.end() && r->is_string()) reason = *r;
    if (auto c = status.find("code"); c != status.end() && c->is_number_integer()) {
      code = c->get<long>();
    }
  }
  if (reason.empty()) reason = ReasonOf(code);
  if (message.empty()) message = GenericMessage(code, status.is_object() ? status.dump() : "");
  return Error::Typed(std::move(message), KubeStatusError{code, std::move(reason)});
}

Result<std::shared_ptr<KubeClient>> KubeClient::New(KubeConfig config, KubeClientLimits limits) {
  GlobalInit();
  // A reference into the by-value config: the edits below change the config that is moved into the
  // client. Trailing slashes are cut because request paths start with one and are appended
  // directly to the server.
  std::string& server = config.server;
  if (server.empty()) return Fail(Error("host must be a URL or a host:port pair"));
  // A bare host:port means HTTPS, as for kubectl.
  if (server.find("://") == std::string::npos) server = "https://" + server;
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return Fail(
        Error(fmt::format("host must be a URL or a host:port pair: {}", gotext::Quote(server))));
  }
  while (server.back() == '/') server.pop_back();
  return std::shared_ptr<KubeClient>(new KubeClient(std::move(config), limits));
}

// Runs one GET to its end and sorts the outcome. An Answer means HTTP completed with some status,
// error codes included, which decode() judges; it can also mean a watch ended on purpose, by its
// stream or by the stop token. Everything else is an error. A non-null `stream` is what makes the
// request a watch.
Result<KubeClient::Answer> KubeClient::perform(
    const std::string& path_and_query,
    std::optional<std::chrono::system_clock::time_point> deadline, std::stop_token stop,
    const std::function<bool(std::string_view)>* stream, std::chrono::seconds stall_limit,
    size_t max_body) const {
  using std::chrono::milliseconds;
  const std::string url = config_.server + path_and_query;
  auto failed = [&](std::string_view why) {
    return Fail(Error(fmt::format("Get {}: {}", gotext::Quote(url), why)));
  };

  // The time the whole transfer may take: a watch is bounded by `deadline` alone, any other
  // request also by request_timeout. `by_caller`: the caller's deadline is the nearer one.
  const bool watch = stream != nullptr;
  // Zero means no total limit here, as it does for libcurl. With a request timeout of 30 s and a
  // caller's deadline 10 s away the budget becomes 10 s and `by_caller` is set; with the deadline
  // 60 s away it stays 30 s.
  milliseconds budget = watch ? milliseconds(0) : limits_.request_timeout;
  bool by_caller = false;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::system_clock::now());
    // Must be caught here: a remainder under one millisecond is cut to 0, and a budget of 0 would
    // run without a limit instead of expiring.
    if (left.count() <= 0) return failed("context deadline exceeded");
    if (budget.count() == 0 || left < budget) {
      budget = left;
      by_caller = true;
    }
  }

  Transfer t;
  t.stream = stream;
  t.max_body = max_body;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return failed("unable to create a transfer");
  // libcurl writes into this buffer during the transfer, so it has to outlive the easy handle. It
  // starts empty so that the end of the function can tell whether a detailed text was written.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::string auth;
  if (!config_.token.empty()) {
    auth = "Authorization: Bearer " + config_.token;
    headers = curl_slist_append(headers, auth.c_str());
  }

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vozava");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits_.connect_timeout.count()));
  if (budget.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  }
  // An answer that announces its length is refused before it is read; one that does not is
  // counted as it arrives (OnBody).
  if (!watch) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  // A peer that vanished without closing shows through keepalive probes, as with the Kubernetes
  // client libraries' dialer.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
  // Get and List pass zero and so have no stall check; their total budget bounds them.
  if (stall_limit.count() > 0) {
    // Fewer than one byte a second over the whole window: nothing arrived.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit.count()));
  }
  // A token takes precedence over user name and password; credentialHint checks them in the same
  // order.
  if (config_.token.empty() && !config_.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.password.c_str());
  }
  if (config_.insecure_skip_tls_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!config_.certificate_authority.empty()) {
    curl_blob ca = Blob(config_.certificate_authority);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!config_.client_certificate.empty()) {
    curl_blob cert = Blob(config_.client_certificate);
    curl_blob key = Blob(config_.client_key);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  }
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, e);
  // The one flag another thread writes: the stop callback runs in the thread that requests the
  // stop. The flag is set before the wakeup, so the loop finds it set once the poll returns.
  std::atomic<bool> canceled = false;
  auto wake = [&] {
    canceled = true;
    curl_multi_wakeup(multi);
  };
  std::optional<std::stop_callback<decltype(wake)>> on_stop;
  // If the stop was requested already, the callback runs right here in the constructor, and the
  // loop below ends before any transfer starts.
  if (stop.stop_possible()) on_stop.emplace(stop, wake);

  CURLcode code = CURLE_OK;
  int running = 1;
  while (true) {
    // Checked at the start of each round, right after the poll. A wakeup that arrives between this
    // check and the poll is not lost, because libcurl makes the next poll return at once.
    if (canceled) break;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    // The transfer's result arrives only as a message, and the message has to be read before the
    // handle is removed from the multi handle.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Destroying the callback waits for one that is running in another thread. Without this, a late
  // stop could call curl_multi_wakeup on a multi handle already cleaned up below.
  on_stop.reset();

  // These values are read from the easy handle, so they must be fetched before it is cleaned up.
  // The header list goes last, because libcurl uses it without copying it.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Whether the connection (and its TLS handshake) was made: a time of zero is "not yet".
  curl_off_t connected_at = 0;
  curl_off_t secured_at = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected_at);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &secured_at);
  const bool connected = connected_at > 0 && (!url.starts_with("https://") || secured_at > 0);
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);

  // Comes before any look at `code`, so a stop wins even over a transfer that failed or finished
  // at the same moment. For a watch, a stop is a normal end; Watch turns it into success.
  if (canceled) {
    if (watch) return Answer{status, std::move(t.body)};
    return failed("context canceled");
  }
  // The consumer ended the watch itself. The same libcurl code without this flag is a refused body
  // or a real write failure, handled below.
  if (code == CURLE_WRITE_ERROR && t.ended_by_stream) return Answer{status, std::move(t.body)};
  // Two ways to the same refusal: OnBody counted too much, or libcurl saw an announced length
  // above the maximum. The typed payload lets List recognize the case.
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Error::Typed(fmt::format("Get {}: the API server sent more than {}",
                                         gotext::Quote(url), SizeText(max_body)),
                             AnswerTooLarge{}));
  }
  // libcurl reports the connect timeout, the total timeout and the low-speed limit with this one
  // code, so the cause is worked out from how far the transfer got.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (!connected) {
      // The caller's deadline was no later than the connect timeout, so it is what ran out. With a
      // deadline 10 s away and a connect timeout of 5 s, the text below names 5 s instead.
      if (by_caller && budget <= limits_.connect_timeout) {
        return failed("context deadline exceeded");
      }
      const milliseconds bound =
          budget.count() > 0 ? std::min(budget, limits_.connect_timeout) : limits_.connect_timeout;
      return failed(fmt::format("could not connect to the API server within {}",
                                gotext::FormatDuration(bound)));
    }
    if (!watch) {
      if (by_caller) return failed("context deadline exceeded");
      return failed(fmt::format("the API server did not answer within {}",
                                gotext::FormatDuration(limits_.request_timeout)));
    }
    const std::string stalled = gotext::FormatDuration(stall_limit);
    // A stream that got a status but then ran out of time gets the WatchStalled type below, which
    // IsWatchStalled looks for; without a status it stays a plain error.
    if (status == 0) {
      // Not even the head of an answer: an ordinary failure, retried after a back-off.
      return failed(fmt::format("the API server did not answer within {}", stalled));
    }
    // An answered stream ran into its own bounds; the server or the way to it is gone.
    const bool overdue = deadline && std::chrono::system_clock::now() >= *deadline;
    return Fail(Error::Typed(
        fmt::format("Get {}: {}", gotext::Quote(url),
                    overdue
                        ? fmt::format("the watch stayed open {} past the time asked for", stalled)
                        : fmt::format("the watch carried no byte for {}", stalled)),
        WatchStalled{}));
  }
  // The error buffer usually holds more detail than the code's fixed text, which serves when the
  // buffer stayed empty.
  if (code != CURLE_OK) {
    return failed(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(code));
  }
  return Answer{status, std::move(t.body)};
}

// For any code but 403 it names the first kind of credential the config holds: with a token and a
// client certificate both present, only the token is mentioned.
std::string KubeClient::credentialHint(long code) const {
  if (code == 403) return "the kubeconfig's user may not do this: check its RBAC permissions";
  if (!config_.token.empty()) return "check the kubeconfig's token";
  if (!config_.client_certificate.empty()) return "check the kubeconfig's client certificate";
  if (!config_.username.empty()) return "check the kubeconfig's user name and password";
  return "the kubeconfig gives no credentials for this server";
}

Result<Json> KubeClient::decode(const std::string& url, const Answer& answer) const {
  // Parses without exceptions; invalid JSON yields a discarded value. That is an error only for a
  // 2xx answer, since an error answer need not be JSON at all.
  Json body = Json::parse(answer.body, nullptr, false);
  if (answer.status < 200 || answer.status >= 300) {
    Error err = !body.is_discarded() && body.is_object() && body.value("kind", "") == "Status"
                    ? StatusObjectError(body, answer.status)
                    : Error::Typed(GenericMessage(answer.status, answer.body),
                                   KubeStatusError{answer.status, ReasonOf(answer.status)});
    const auto* status = err.As<KubeStatusError>();
    if (status != nullptr && (status->code == 401 || status->code == 403)) {
      // Credentials are the one failure a user fixes in the kubeconfig: name the server, the
      // request and what to look at.
      std::string text =
          fmt::format("GET {}{}: {} {}", config_.server, url, status->code, status->reason);
      // The message is left out when it only repeats the reason, so a bare "Unauthorized" gives
      // "401 Unauthorized: check the kubeconfig's token" rather than the word twice.
      if (err.text() != status->reason) text += ": " + err.text();
      text += ": " + credentialHint(status->code);
      // The rewritten error keeps the same typed status, so IsKubeStatus still matches after the
      // text changed.
      err = Error::Typed(std::move(text), *status);
    }
    return Fail(std::move(err));
  }
  if (body.is_discarded()) {
    return Fail(Error(fmt::format("unable to decode the answer of {}: invalid JSON",
                                  gotext::Quote(config_.server + url))));
  }
  return body;
}

Result<Json> KubeClient::Get(const CallContext& ctx, const std::string& path,
                             const std::string& query, std::stop_token stop) const {
  // Holds path and query only; perform() and decode() each put the server in front.
  const std::string url = query.empty() ? path : path + "?" + query;
  const Answer answer =
      VZ_TRY(perform(url, ctx.deadline, std::move(stop), nullptr, {}, limits_.max_answer_bytes));
  return decode(url, answer);
}

Result<std::string> KubeClient::ServerVersion(const CallContext& ctx) const {
  const Json info = VZ_TRY(Get(ctx, "/version"));
  // The presence check has to come first: operator[] on a const JSON object must not be used with
  // a missing key.
  if (!info.is_object() || !info.contains("gitVersion") || !info["gitVersion"].is_string()) {
    return Fail(Error("unable to decode the server version: no gitVersion"));
  }
  return info["gitVersion"].get<std::string>();
}

Result<Json> KubeClient::GetNode(const CallContext& ctx, const std::string& name) const {
  // Without a name the path would address the collection of nodes rather than one node.
  if (name.empty()) return Fail(Error("resource name may not be empty"));
  return Get(ctx, "/api/v1/nodes/" + PercentEncode(name));
}

Result<std::vector<APIResource>> KubeClient::ServerResourcesForGroupVersion(
    const CallContext& ctx, const std::string& group_version) const {
  if (group_version.empty()) return Fail(Error("groupVersion shouldn't be empty"));
  // A group version without a slash belongs to the core group: "v1" is read from /api/v1,
  // "apps/v1" from /apis/apps/v1.
  const bool core = group_version.find('/') == std::string::npos;
  const std::string path = (core ? "/api/" : "/apis/") + group_version;
  const Json list = VZ_TRY(Get(ctx, path));
  std::vector<APIResource> out;
  const auto resources = list.find("resources");
  // An answer without a resource array counts as a group version with no resources, not as an
  // error.
  if (resources == list.end() || !resources->is_array()) return out;
  for (const auto& r : *resources) {
    if (!r.is_object()) continue;
    APIResource res;
    res.name = r.value("name", "");
    res.kind = r.value("kind", "");
    // Group and version stay empty when the entry leaves them out; they are not filled in from
    // `group_version`.
    res.group = r.value("group", "");
    res.version = r.value("version", "");
    res.namespaced = r.value("namespaced", false);
    out.push_back(std::move(res));
  }
  return out;
}

std::string EncodeListOptions(const ListOptions& options, bool watch) {
  // Keys ascending.
  std::vector<std::pair<std::string, std::string>> q;
  // The sequence of these statements is the sort order; nothing sorts afterwards, so a new
  // parameter belongs at its alphabetical place. A label selector "a=b" with limit 500 gives
  // "labelSelector=a%3Db&limit=500". Paging options are dropped for a watch.
  if (options.allow_watch_bookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (!watch && !options.continue_token.empty()) {
    q.emplace_back("continue", options.continue_token);
  }
  if (!options.field_selector.empty()) q.emplace_back("fieldSelector", options.field_selector);
  if (!options.label_selector.empty()) q.emplace_back("labelSelector", options.label_selector);
  if (!watch && options.limit > 0) q.emplace_back("limit", std::to_string(options.limit));
  if (!options.resource_version.empty()) {
    q.emplace_back("resourceVersion", options.resource_version);
  }
  // An optional, so a zero that was set is sent, unlike a limit of zero.
  if (options.timeout_seconds) {
    q.emplace_back("timeoutSeconds", std::to_string(*options.timeout_seconds));
  }
  if (watch) q.emplace_back("watch", "true");
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + PercentEncode(v);
  }
  return out;
}

// Fetches all pages and joins them into one list object. The outer loop begins the whole list anew
// with fresh options and no items; the inner one follows the continuations. Both the page count
// and the bytes of one pass are bounded, and each new pass counts from zero.
Result<Json> KubeClient::List(const CallContext& ctx, const std::string& path,
                              const ListOptions& options, std::stop_token stop) const {
  for (int restarts = 0;; ++restarts) {
    ListOptions page = options;
    // A continuation in the caller's options is ignored: each pass starts at the first page.
    page.continue_token.clear();
    Json items = Json::array();
    Json last;
    std::optional<Error> expired;
    size_t received = 0;  // bytes of the pages so far
    for (int pages = 0;; ++pages) {
      // Checked before the request: with a maximum of 100, a continuation after page 100 fails
      // without page 101 being fetched.
      if (pages == limits_.max_list_pages) {
        return Fail(Error(fmt::format("list {}: the API server sent more than {} pages",
                                      gotext::Quote(config_.server + path), pages)));
      }
      const std::string url = path + "?" + EncodeListOptions(page, false);
      // Cannot wrap, as each body was held to `bound`, which is at most the room left. With 100
      // MiB for the list, 90 received and 64 per answer, the next page may take 10.
      const size_t room = limits_.max_list_bytes - received;
      const size_t bound = std::min(limits_.max_answer_bytes, room);
      auto answer = perform(url, ctx.deadline, stop, nullptr, {}, bound);
      // A bound below the per-answer limit means the list's own total was what ran out, so the
      // error names that. Otherwise perform()'s text about the single answer stands.
      if (!answer && bound < limits_.max_answer_bytes && answer.error().As<AnswerTooLarge>()) {
        return Fail(Error(fmt::format(
            "list {}: the API server sent more than {} for one list (page {})",
            gotext::Quote(config_.server + path), SizeText(limits_.max_list_bytes), pages + 1)));
      }
      if (answer) received += answer->body.size();
      auto got = answer ? decode(url, *answer) : Result<Json>(Fail(answer.error()));
      if (!got) {
        // Only a continued page can be cured by starting over; a 410 on the first page goes to the
        // caller. With three restarts allowed, the fourth pass returns its 410 too, so the loop
        // ends.
        if (!page.continue_token.empty() && IsKubeStatus(got.error(), 410) &&
            restarts < kListRestarts) {
          expired = got.error();
          break;
        }
        return Fail(got.error());
      }
      // Items are moved out before the page itself is kept, so `last` holds the metadata but no
      // second copy of the objects.
      if (auto it = got->find("items"); it != got->end() && it->is_array()) {
        for (auto& obj : *it) items.push_back(std::move(obj));
      }
      last = std::move(*got);
      std::string next;
      if (auto m = last.find("metadata"); m != last.end() && m->is_object()) {
        if (auto c = m->find("continue"); c != m->end() && c->is_string()) next = *c;
      }
      if (next.empty()) break;
      page.continue_token = std::move(next);
      // The continuation names its snapshot; the server refuses a version next to it.
      page.resource_version.clear();
    }
    if (expired) {
      log::StandardLogger()
          .WithField("error", *expired)
          .WithField("path", path)
          .Warn("list continuation expired, listing again from the start");
      continue;
    }
    // The result is the last page's object carrying the items of every page. Its continuation is
    // removed so that the list reads as complete.
    last["items"] = std::move(items);
    if (auto m = last.find("metadata"); m != last.end() && m->is_object()) m->erase("continue");
    return last;
  }
}

// Splits the stream into lines, one JSON event each, and passes them to `on_event` in order, in
// the calling thread. Returning false from it ends the watch successfully, as do a stop and the
// server closing the stream; the caller decides whether to watch again.
Result<void> KubeClient::Watch(const std::string& path, const ListOptions& options,
                               const std::function<bool(WatchEvent)>& on_event,
                               std::stop_token stop, std::chrono::seconds stall_limit) const {
  const std::string query = EncodeListOptions(options, true);
  const std::string url = path + "?" + query;
  std::string pending;
  // Set when the stream ends itself because of bad input. perform() reports that the same way as
  // an end wanted by `on_event`, so this is what tells the two apart.
  std::optional<Error> broken;
  const size_t max_event = limits_.max_watch_event_bytes;
  auto too_long = [&] {
    return Error(fmt::format("Get {}: the API server sent a watch event of more than {}",
                             gotext::Quote(config_.server + url), SizeText(max_event)));
  };
  const std::function<bool(std::string_view)> stream = [&](std::string_view chunk) {
    // Chunks do not follow line bounds: one may hold several events or part of one. Complete lines
    // are handled at once and the unfinished tail waits for the next chunk.
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      if (line.size() > max_event) {
        broken = too_long();
        return false;
      }
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      Json event = Json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object() || !event.contains("type") ||
          !event["type"].is_string()) {
        broken = Error(fmt::format("unable to decode watch event: {}",
                                   gotext::Quote(std::string(line.substr(0, 256)))));
        return false;
      }
      // A missing "object" becomes null here, since operator[] on a non-const object inserts it;
      // `on_event` has to expect that.
      WatchEvent ev{event["type"].get<std::string>(), std::move(event["object"])};
      if (!on_event(std::move(ev))) return false;
    }
    // Removed once per chunk, after the loop: the line views point into `pending`, and erasing
    // after each line would shift the rest every time.
    pending.erase(0, start);
    // The rest of a line yet to end: the one thing a stream holds on to.
    if (pending.size() > max_event) {
      broken = too_long();
      return false;
    }
    return true;
  };
  // The server ends the watch after the time asked for; one still open well after that is
  // held by something that no longer forwards it.
  if (stall_limit.count() == 0) stall_limit = limits_.watch_stall_limit;
  // With 300 s asked for and a stall limit of 60 s, the watch is cut after 360 s. Without a
  // timeout in the options there is no deadline, and only the stall limit applies.
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = std::chrono::system_clock::now() + std::chrono::seconds(*options.timeout_seconds) +
               stall_limit;
  }
  // The body limit matters only for an error answer here; streamed events are bounded by
  // `max_event` instead.
  const Answer answer =
      VZ_TRY(perform(url, deadline, stop, &stream, stall_limit, limits_.max_answer_bytes));
  // Checked before the status, because a watch stopped before its answer has status 0, which would
  // otherwise be taken for a server error.
  if (stop.stop_requested()) return {};
  if (broken) return Fail(*broken);
  if (answer.status < 200 || answer.status >= 300) {
    auto decoded = decode(url, answer);
    if (!decoded) return Fail(decoded.error());
  }
  return {};
}

// The core group has an empty name and its own root: "/api/v1/pods" against
// "/apis/apps/v1/deployments". The path has no namespace part, so for a namespaced resource it
// covers all namespaces.
std::string ResourceClient::CollectionPath() const {
  if (resource_.group.empty()) return fmt::format("/api/{}/{}", resource_.version, resource_.name);
  return fmt::format("/apis/{}/{}/{}", resource_.group, resource_.version, resource_.name);
}

}  // namespace vozava::outbound
