// The profiling server of a service: an HTTP server offering CPU profiles of the process in
// pprof format (gperftools), its command line and symbol look-up, switched on and off by the
// signal handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/conf.h"
#include "cli/log.h"

namespace vozava::cli {

// Registers the profiling options `debug-address` (default "localhost:10001") and
// `debug-autostart` as persistent options of a service's root command; their parts are
// joined with the key delimiter.
void initPProf(Command& root, std::string_view key_delimiter);

// The configuration keys of the profiling options.
struct PProfKeys {
  std::string address = "debug-address";
  std::string autostart = "debug-autostart";
};

// The process's profiling server. Its operations run on the signal handler's task only, one
// at a time, so the handle needs no lock:
//
//   stopped --startPProf--> started --stopPProf--> stopped
//
// A server whose address could not be bound still counts as started until it is stopped.
class PProf {
 public:
  PProf(const Registry& config, log::Logger& logger, PProfKeys keys = {});
  // Stops a started server.
  ~PProf();
  PProf(const PProf&) = delete;
  PProf& operator=(const PProf&) = delete;

  // Serves the profiling endpoints on the configured address; a failure to listen is logged.
  void startPProf();
  // Closes the server with its open connections, if started; ends a running CPU profile early.
  void stopPProf();
  void togglePProf();
  // Starts the server when `debug-autostart` is on.
  void autostartPProf();

  bool started() const { return server_ != nullptr; }

 private:
  class Server;

  const Registry& config_;
  log::Logger& logger_;
  PProfKeys keys_;
  std::unique_ptr<Server> server_;  // the handle: set while started
};

}  // namespace vozava::cli
