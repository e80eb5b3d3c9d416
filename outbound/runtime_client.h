// The effective runtime's services over gRPC: failures become status errors
// (base/rpc_status.h); each call carries the deadline and cancellation of its CallContext.
#pragma once

#include <memory>

#include "base/cri_api.h"

namespace grpc {
class Channel;
}

namespace vozava::outbound {

std::unique_ptr<RuntimeApi> NewGrpcRuntimeClient(std::shared_ptr<grpc::Channel> channel);
std::unique_ptr<ImageApi> NewGrpcImageClient(std::shared_ptr<grpc::Channel> channel);

}  // namespace vozava::outbound
