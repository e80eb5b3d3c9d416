// The store's diagnostic messages, handed to the process logger at the same level with one
// trailing line break removed from the text.
#pragma once

#include <string>

namespace vozava::persistence {

class StoreLogger {
 public:
  [[noreturn]] void Fatal(std::string msg) const;
  void Error(std::string msg) const;
  void Warn(std::string msg) const;
  void Info(std::string msg) const;
  void Debug(std::string msg) const;
  void Trace(std::string msg) const;
};

}  // namespace vozava::persistence
