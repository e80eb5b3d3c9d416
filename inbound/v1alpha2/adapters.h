// The v1alpha2 adapters: each v1alpha2 call is served by the v1 call of the same name on the
// service in use. Both API versions share one message schema, so requests and responses
// pass through byte for byte; nothing is changed, logged or checked here.
#pragma once

#include "base/cri_api.h"

namespace vozava::inbound {

class oldRuntimeServer final : public RuntimeApi {
 public:
  explicit oldRuntimeServer(RuntimeApi& v1) : current(v1) {}
#define VOZAVA_DELEGATE_CRI_METHOD(M)                                                            \
  Result<runtime::v1::M##Response> M(const CallContext& ctx, const runtime::v1::M##Request& req) \
      override {                                                                                 \
    return current.M(ctx, req);                                                                  \
  }
#define VOZAVA_DELEGATE_CRI_ASYNC_METHOD(M)                                 \
  void M##Async(const CallContext& ctx, const runtime::v1::M##Request& req, \
                Done<runtime::v1::M##Response> done) override {             \
    current.M##Async(ctx, req, std::move(done));                            \
  }
  VOZAVA_CRI_RUNTIME_METHODS(VOZAVA_DELEGATE_CRI_METHOD)
  VOZAVA_CRI_RUNTIME_ASYNC_METHODS(VOZAVA_DELEGATE_CRI_ASYNC_METHOD)
  // Never called through v1alpha2, which lacks them; delegated all the same.
  VOZAVA_CRI_RUNTIME_V1_METHODS(VOZAVA_DELEGATE_CRI_METHOD)
  VOZAVA_CRI_RUNTIME_V1_ASYNC_METHODS(VOZAVA_DELEGATE_CRI_ASYNC_METHOD)

  RuntimeApi& current;
};

class oldImageServer final : public ImageApi {
 public:
  explicit oldImageServer(ImageApi& v1) : current(v1) {}
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DELEGATE_CRI_METHOD)
  VOZAVA_CRI_IMAGE_METHODS(VOZAVA_DELEGATE_CRI_ASYNC_METHOD)
#undef VOZAVA_DELEGATE_CRI_METHOD
#undef VOZAVA_DELEGATE_CRI_ASYNC_METHOD

  ImageApi& current;
};

}  // namespace vozava::inbound
