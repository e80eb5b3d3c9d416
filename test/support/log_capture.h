// A capture of the process log for tests: every entry at every level, with its fields as
// text, while the logger's own output is silenced.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/log.h"

namespace vozava::testing {

// Records every entry of the process logger at every level while it lives; the logger's own
// output is silenced meanwhile.
class LogCapture : public log::Hook {
 public:
  struct Line {
    log::Level level;
    std::string msg;
    std::map<std::string, std::string> fields;
  };

  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    auto& logger = log::StandardLogger();
    logger.ClearHooks();
    logger.SetOutput(nullptr);
    logger.SetLevel(log::Level::Trace);
    logger.AddHook(c);
    return c;
  }
  static void Uninstall() {
    log::StandardLogger().ClearHooks();
    log::StandardLogger().SetLevel(log::Level::Warning);
  }

  std::vector<log::Level> Levels() const override {
    return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
            log::Level::Info,  log::Level::Debug, log::Level::Trace};
  }
  Result<void> Fire(const log::EntryData& e) override {
    Line l{e.level, e.msg, {}};
    for (const auto& [k, v] : e.fields) l.fields[k] = v.Text();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
    return {};
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines with this message.
  std::vector<Line> With(const std::string& msg) const {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }
  bool Has(const std::string& msg) const { return !With(msg).empty(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace vozava::testing
