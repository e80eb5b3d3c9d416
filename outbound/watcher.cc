/*
 * Renders pod references as `namespace/name` strings for logging, in input order and with
 * duplicates kept; UID is left out.
 */
#include "outbound/watcher.h"

#include <fmt/format.h>

namespace vozava::outbound {

std::vector<std::string> ObjectsField(const std::vector<ObjectMeta>& objs) {
  std::vector<std::string> items;
  items.reserve(objs.size());
  for (const auto& o : objs) items.push_back(fmt::format("{}/{}", o.Namespace, o.Name));
  return items;
}

}  // namespace vozava::outbound
