// Whether a container process reported running has ended: from /proc.
#include "inbound/task_liveness.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vozava::inbound {
namespace {

// The inode of the host's (the initial) PID namespace, fixed by the kernel.
constexpr ino_t kInitPidNamespaceInode = 0xEFFFFFFCU;

bool InInitialPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitPidNamespaceInode;
}

}  // namespace

int64_t VerboseStatusPid(const google::protobuf::Map<std::string, std::string>& info) {
  auto it = info.find("info");
  if (it == info.end()) return 0;
  const auto parsed = nlohmann::json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return 0;
  const auto pid = parsed.find("pid");
  return pid != parsed.end() && pid->is_number_integer() ? pid->get<int64_t>() : 0;
}

bool ProcessEnded(int64_t pid) {
  if (pid <= 0) return false;
  // /proc/<pid>/stat: "<pid> (<comm>) <state> ...", the comm may hold spaces and parentheses.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return InInitialPidNamespace();
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace vozava::inbound
