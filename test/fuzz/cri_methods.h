// The methods the fuzz harness calls: every method of every service in the compiled CRI schemas
// (runtime.v1 and runtime.v1alpha2), read from their descriptors, so that a method added to the
// schema is fuzzed without a change here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vozava::testing {

struct CriMethod {
  std::string path;     // "/runtime.v1.RuntimeService/Version", as gRPC names the call
  std::string service;  // "runtime.v1.RuntimeService"
  std::string name;     // "Version"
  const google::protobuf::MethodDescriptor* descriptor = nullptr;
  bool server_streaming = false;
  bool client_streaming = false;

  // An empty request and response of the method's types (generated classes).
  std::unique_ptr<google::protobuf::Message> NewRequest() const;
  std::unique_ptr<google::protobuf::Message> NewResponse() const;
};

// Every method of every service of the CRI schema files, in schema order: v1 first.
std::vector<CriMethod> CriMethods();

}  // namespace vozava::testing
