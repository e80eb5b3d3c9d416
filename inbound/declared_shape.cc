// Declared shapes: a canonical message of the parts that count, serialised deterministically
// and hashed.
#include "inbound/declared_shape.h"

#include <openssl/evp.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <fmt/format.h>

namespace vozava::inbound {
namespace {

std::string HexSha256(const google::protobuf::Message& shape) {
  std::string bytes;
  {
    // The inner block matters: the coded stream buffers its output and hands it over when
    // destroyed, before the string stream it writes to. Only after the closing brace does bytes
    // hold the whole message.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Map fields, such as a pod's sysctls, have no fixed order by default. Without this, equal
    // shapes could serialise differently and get different digests.
    out.SetSerializationDeterministic(true);
    shape.SerializeToCodedStream(&out);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string MountShapePath(std::string_view host_path, std::string_view kubelet_root) {
  while (kubelet_root.size() > 1 && kubelet_root.back() == '/') kubelet_root.remove_suffix(1);
  // The closing slash makes the prefix match whole path components: with the root
  // /var/lib/kubelet, a path below /var/lib/kubelet/pods-old is returned unchanged.
  const std::string pods = fmt::format("{}/pods/", kubelet_root);
  if (kubelet_root.empty() || !host_path.starts_with(pods)) return std::string(host_path);
  std::string_view rest = host_path.substr(pods.size());
  // The pod's UID: a new pod object of the same name (a re-created static pod) has another.
  const size_t uid_end = rest.find('/');
  // The path is the pod's own directory, with nothing after the UID.
  if (uid_end == std::string_view::npos) return "pods/*";
  rest.remove_prefix(uid_end + 1);
  // containers/<name>/<file>: the termination-log file, named anew for every attempt.
  if (rest.starts_with("containers/")) {
    const size_t name_end = rest.find('/', sizeof("containers/") - 1);
    if (name_end != std::string_view::npos) rest = rest.substr(0, name_end);
  }
  return fmt::format("pods/*/{}", rest);
}

std::string ContainerShape(const runtime::v1::ContainerConfig& config,
                           std::string_view kubelet_root) {
  // The shape starts empty and takes over chosen fields, so a field not copied here has no effect
  // on the digest. Copying one more changes the digest of each config that sets it, which then no
  // longer matches a digest taken before.
  runtime::v1::ContainerConfig shape;
  const auto& image = config.image();
  shape.mutable_image()->set_image(
      image.user_specified_image().empty() ? image.image() : image.user_specified_image());
  *shape.mutable_command() = config.command();
  *shape.mutable_args() = config.args();
  shape.set_working_dir(config.working_dir());
  *shape.mutable_envs() = config.envs();
  // Mounts keep their order, so the same mounts listed in another order give another digest.
  for (const auto& m : config.mounts()) {
    auto& out = *shape.add_mounts();
    out = m;
    out.set_host_path(MountShapePath(m.host_path(), kubelet_root));
  }
  *shape.mutable_devices() = config.devices();
  shape.set_stdin(config.stdin());
  shape.set_stdin_once(config.stdin_once());
  shape.set_tty(config.tty());
  // Only the security context is taken from the Linux part. The check keeps linux unset in the
  // shape when there is none, since an empty submessage would still add its tag and length to the
  // hashed bytes.
  if (config.linux().has_security_context()) {
    auto& security = *shape.mutable_linux()->mutable_security_context();
    security = config.linux().security_context();
    // The sandbox or container whose namespaces are joined: an ID kubelet's runtime chose.
    if (security.has_namespace_options()) {
      security.mutable_namespace_options()->clear_target_id();
      // Options that held only a target ID are now empty but still count as present. Clearing them
      // gives the same digest as a config that never had any.
      if (security.namespace_options().ByteSizeLong() == 0) security.clear_namespace_options();
    }
  }
  *shape.mutable_cdi_devices() = config.cdi_devices();
  shape.set_stop_signal(config.stop_signal());
  return HexSha256(shape);
}

std::string PodShape(const runtime::v1::PodSandboxConfig& config,
                     std::string_view runtime_handler) {
  runtime::v1::PodSandboxConfig shape;
  shape.set_hostname(config.hostname());
  if (config.has_dns_config()) *shape.mutable_dns_config() = config.dns_config();
  *shape.mutable_port_mappings() = config.port_mappings();
  // When linux is unset this is the default instance, and the shape's own linux is created below
  // either way. A config without a Linux part therefore hashes like one with an empty part.
  const auto& linux = config.linux();
  *shape.mutable_linux()->mutable_sysctls() = linux.sysctls();
  if (linux.security_context().has_namespace_options()) {
    auto& ns = *shape.mutable_linux()->mutable_security_context()->mutable_namespace_options();
    ns = linux.security_context().namespace_options();
    ns.clear_target_id();
    // The namespace options are all that the shape's security context holds, so it goes as a whole
    // when they are empty.
    if (ns.ByteSizeLong() == 0) shape.mutable_linux()->clear_security_context();
  }
  // The handler rides in the metadata's place: the message has no field of its own for it.
  shape.mutable_metadata()->set_name(std::string(runtime_handler));
  return HexSha256(shape);
}

}  // namespace vozava::inbound
