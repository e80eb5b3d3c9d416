// Calls as kubelet makes them, for tests that play kubelet's part against vozava or a runtime:
// one call with kubelet's deadline that fails the test when the call fails, and the process a
// runtime reports in a verbose status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/v1/api.grpc.pb.h"
#include "test/integration/daemon_fixture.h"

namespace vozava::testing {

template <class Req, class Resp>
using RuntimeMethod = grpc::Status (runtime::v1::RuntimeService::Stub::*)(grpc::ClientContext*,
                                                                          const Req&, Resp*);

// One call with kubelet's deadline; fails the test when the call fails.
template <class Req, class Resp>
Resp MustCall(runtime::v1::RuntimeService::Stub& rt, RuntimeMethod<Req, Resp> m, const Req& req,
              std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  Resp resp;
  auto st = (rt.*m)(KubeletContext(deadline).get(), req, &resp);
  EXPECT_TRUE(st.ok()) << req.GetTypeName() << ": " << st.error_message();
  return resp;
}

// The process containerd reports in the "info" of a verbose container or sandbox status; -1
// when absent.
template <class InfoMap>
int64_t VerbosePid(const InfoMap& info) {
  auto it = info.find("info");
  if (it == info.end()) return -1;
  auto parsed = nlohmann::json::parse(it->second, nullptr, false);
  return parsed.is_object() && parsed.contains("pid") ? parsed["pid"].template get<int64_t>() : -1;
}

}  // namespace vozava::testing
