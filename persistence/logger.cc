// The store's diagnostic messages in the process log.
#include "persistence/logger.h"

#include "cli/log.h"

namespace vozava::persistence {
namespace {

std::string Trimmed(std::string msg) {
  // The empty check must come first, since back() on an empty string is undefined. Just one break
  // goes: "a\n\n" becomes "a\n".
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

// Fetches the logger anew for each message, so StoreLogger holds no state of its own.
log::Entry Base() {
  return log::StandardLogger().NewEntry();
}

}  // namespace

// Declared [[noreturn]], so the entry's Fatal must end the process or throw; coming back from it
// would be undefined behaviour.
void StoreLogger::Fatal(std::string msg) const {
  Base().Fatal(Trimmed(std::move(msg)));
}
void StoreLogger::Error(std::string msg) const {
  Base().Error(Trimmed(std::move(msg)));
}
void StoreLogger::Warn(std::string msg) const {
  Base().Warn(Trimmed(std::move(msg)));
}
void StoreLogger::Info(std::string msg) const {
  Base().Info(Trimmed(std::move(msg)));
}
void StoreLogger::Debug(std::string msg) const {
  Base().Debug(Trimmed(std::move(msg)));
}
void StoreLogger::Trace(std::string msg) const {
  Base().Trace(Trimmed(std::move(msg)));
}

}  // namespace vozava::persistence
