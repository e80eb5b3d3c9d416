// Enumerates the CRI methods from the generated descriptors.
#include "test/fuzz/cri_methods.h"

#include <memory>

#include "runtime/v1/api.pb.h"
#include "runtime/v1alpha2/api.pb.h"

namespace vozava::testing {

namespace {

std::unique_ptr<google::protobuf::Message> NewOf(const google::protobuf::Descriptor* type) {
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

}  // namespace

std::unique_ptr<google::protobuf::Message> CriMethod::NewRequest() const {
  return NewOf(descriptor->input_type());
}

std::unique_ptr<google::protobuf::Message> CriMethod::NewResponse() const {
  return NewOf(descriptor->output_type());
}

std::vector<CriMethod> CriMethods() {
  // The v1alpha2 file declares services only (its methods take the v1 messages): nothing but
  // its descriptor table names it, and taking that table's address keeps its registration in
  // the program.
  const void* volatile v1alpha2_table = &descriptor_table_runtime_2fv1alpha2_2fapi_2eproto;
  (void)v1alpha2_table;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* files[] = {
      runtime::v1::VersionRequest::descriptor()->file(),
      pool->FindFileByName("runtime/v1alpha2/api.proto"),
  };
  std::vector<CriMethod> methods;
  for (const auto* file : files) {
    if (file == nullptr) continue;
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        methods.push_back({
            .path = "/" + service->full_name() + "/" + method->name(),
            .service = service->full_name(),
            .name = method->name(),
            .descriptor = method,
            .server_streaming = method->server_streaming(),
            .client_streaming = method->client_streaming(),
        });
      }
    }
  }
  return methods;
}

}  // namespace vozava::testing
