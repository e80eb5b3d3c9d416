// Endpoint parsing for CRI sockets.
#include "thirdparty/kubelet/util/util_unix.h"

#include <cctype>

#include "base/gotext.h"
#include "cli/log.h"

namespace vozava::kubeutil {
namespace {

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string path;
};

// A URL parse as far as endpoints need it: scheme ":" ["//" host] path.
Result<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(
          Errorf("parse {}: net/url: invalid control character in URL", gotext::Quote(raw)));
    }
  }
  ParsedURL u;
  std::string_view rest = raw;
  size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    // The scan only moves i; rest is cut once a ':' ends the run, so "run/x.sock" stays whole and
    // gets no scheme.
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = std::string(rest.substr(0, i));
      for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest.remove_prefix(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail(Errorf("parse {}: missing protocol scheme", gotext::Quote(raw)));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    u.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  return u;
}

struct Endpoint {
  std::string protocol;
  std::string address;
};

// parseEndpoint: the protocol and address of an endpoint, or an error that keeps the
// protocol it found (empty for an endpoint without scheme).
std::pair<Endpoint, std::optional<Error>> parseEndpoint(std::string_view endpoint) {
  auto u = ParseURL(endpoint);
  if (!u) return {{}, u.error()};
  if (u->scheme == "tcp") return {{"tcp", u->host}, std::nullopt};
  if (u->scheme == "unix") return {{"unix", u->path}, std::nullopt};
  if (u->scheme.empty()) {
    return {{},
            Errorf("using {} as endpoint is deprecated, please consider using full url format",
                   gotext::Quote(endpoint))};
  }
  return {{u->scheme, ""}, Errorf("protocol {} not supported", gotext::Quote(u->scheme))};
}

std::pair<Endpoint, std::optional<Error>> parseEndpointWithFallbackProtocol(
    std::string_view endpoint) {
  auto [ep, err] = parseEndpoint(endpoint);
  if (err && ep.protocol.empty()) {
    std::string fallback = "unix://" + std::string(endpoint);
    auto [ep2, err2] = parseEndpoint(fallback);
    if (err2) return {ep2, err2};
    log::StandardLogger()
        .WithField("endpoint", std::string(endpoint))
        .WithField("URL", fallback)
        .Warn("Using this endpoint is deprecated, please consider using full URL format");
    return {ep2, std::nullopt};
  }
  return {ep, err};
}

}  // namespace

Result<std::string> GetAddressAndDialer(std::string_view endpoint) {
  auto [ep, err] = parseEndpointWithFallbackProtocol(endpoint);
  if (err) return Fail(*err);
  // A tcp endpoint parses without error, so it is turned away only here.
  if (ep.protocol != "unix") return Fail(Error("only support unix socket endpoint"));
  return ep.address;
}

std::string UnixTarget(std::string_view address) {
  return "unix:" + std::string(address);
}

}  // namespace vozava::kubeutil
