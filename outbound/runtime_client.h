// The effective runtime's services over gRPC: failures become status errors
// (base/rpc_status.h); each call carries the deadline and cancellation of its CallContext.
#pragma once

#include <memory>

#include "base/cri_api.h"

namespace grpc {
class Channel;
}

namespace vozava::metrics {
class Metrics;
}

namespace vozava::outbound {

// Each call is recorded in `metrics` unless it is null.
std::unique_ptr<RuntimeApi> NewGrpcRuntimeClient(std::shared_ptr<grpc::Channel> channel,
                                                 metrics::Metrics* metrics = nullptr);
std::unique_ptr<ImageApi> NewGrpcImageClient(std::shared_ptr<grpc::Channel> channel,
                                             metrics::Metrics* metrics = nullptr);
// The streaming list calls: each chunk the runtime sends goes to the sink as it arrives; a
// sink that answers false cancels the call, which then ends without error.
std::unique_ptr<RuntimeStreamApi> NewGrpcRuntimeStreamClient(
    std::shared_ptr<grpc::Channel> channel);
std::unique_ptr<ImageStreamApi> NewGrpcImageStreamClient(std::shared_ptr<grpc::Channel> channel);

}  // namespace vozava::outbound
