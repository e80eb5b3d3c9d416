// The frame: New's set-up order, the execution order of one command line, the process's one
// frame behind New/Run, and the command-type queries.
#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/pprof.h"
#include "cli/version.h"

namespace vozava::cli {
namespace {

// Runs one command line for the whole process through a single Frame. New keeps that Frame behind
// ProcessFrame, and its constructor prepares the root command and the registry before any parsing
// takes place. Run passes argv to Execute, which lets ParseCommandLine pick the command, loads the
// configuration and calls the hooks around the command's action; a failure goes to Fatal. New has
// to be called once and before Run, and breaking that order aborts the process.
[[noreturn]] void ProgrammingError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// Fields left empty in the options keep the defaults of RegistryOptions. The texts "-", "_", ".",
// "_" become the two pairs ("-", "_") and (".", "_").
RegistryOptions MakeRegistryOptions(const FrameOptions& o) {
  RegistryOptions ro;
  if (!o.replacer_pairs.empty()) {
    // Checked before the loop, which reads element i + 1 and would run past the end of an odd
    // list.
    if (o.replacer_pairs.size() % 2 != 0) {
      ProgrammingError("environment key replacer needs pairs of old and new texts");
    }
    // The given pairs replace the default ones instead of being added to them.
    ro.env_replacer.clear();
    for (size_t i = 0; i < o.replacer_pairs.size(); i += 2) {
      ro.env_replacer.emplace_back(o.replacer_pairs[i], o.replacer_pairs[i + 1]);
    }
  }
  if (!o.key_delimiter.empty()) ro.key_delimiter = o.key_delimiter;
  // The fallback is needed here as well as in the constructor's body, since config_ is built
  // before that body runs.
  ro.getenv = o.getenv ? o.getenv : ProcessEnv();
  return ro;
}

// One write may take only part of the text: of 10 bytes with 4 taken, the next turn offers the
// other 6. Empty text makes no system call.
Result<void> WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns a reference to the pointer so that New can assign it; null means that New has not run
// yet.
Frame*& ProcessFrame() {
  static Frame* frame = nullptr;
  return frame;
}

}  // namespace

const Error& ErrUnsupportedFormat() {
  static const Error kErr("unsupported format");
  return kErr;
}

const Error& ErrUnknownLogTarget() {
  static const Error kErr("unknown log target defined");
  return kErr;
}

const Error& ErrLogFilePathRequired() {
  static const Error kErr("log file path required");
  return kErr;
}

const Error& ErrUnknownLogFormat() {
  static const Error kErr("unknown log format");
  return kErr;
}

// The logger and the registry are initialised from options_, so options_ has to stay declared
// ahead of them in the class.
Frame::Frame(FrameOptions options)
    : options_(std::move(options)),
      logger_(options_.logger != nullptr ? options_.logger : &log::StandardLogger()),
      config_(MakeRegistryOptions(options_)),
      root_(std::make_unique<Command>("")) {
  if (!options_.getenv) options_.getenv = ProcessEnv();
  if (!options_.exit) {
    // _Exit skips static destructors and atexit handlers, so buffered stdio output has to be
    // flushed by hand first.
    options_.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  // With this validator a stray word after the program name fails as an unknown command.
  root_->SetArgs(NoArgs());

  // Execute dereferences help_ and the root's "version" option without a null check, so both must
  // exist once set-up is over.
  initRoot();
  initCmpl();
  initConf();
  initGen();
  initLog();
  initVersion();

  auto& ann = root_->annotations();
  ann["type"] = options_.type;
  ann["primary"] = options_.primary ? "true" : "false";
  ann["commonname"] = options_.common_name;

  // The lambdas hold this, so the frame must outlive every use of its commands.
  if (options_.type == "service") {
    root_->SetPreRunE([this](Command& cmd, const Args&) { return daemonPreRunE(cmd); });
    root_->SetPostRunE([this](Command& cmd, const Args&) { return daemonPostRunE(cmd); });
    initPProf(*root_, config_.key_delimiter());
  }
}

// With delimiter "-", the parts "log" and "level" give "log-level". No delimiter is put in front
// while the result is still empty.
std::string Frame::key(std::initializer_list<std::string_view> parts) const {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += config_.key_delimiter();
    out += p;
  }
  return out;
}

Result<void> Frame::WriteOut(std::string_view text) const {
  return WriteFd(options_.out_fd, text);
}

// Silence set on the root covers every command below it.
void Frame::printUsageOnError(const Command& cmd) const {
  if (cmd.silence_usage() || root_->silence_usage()) return;
  (void)WriteFd(options_.err_fd, cmd.UsageString() + "\n");
}

// Walks down from the root one word at a time; no words gives the root's own help. An unknown
// topic is answered on standard output and is not an error unless the write fails.
Result<void> Frame::helpCommand(const Args& args) {
  Command* target = root_.get();
  for (const std::string& a : args) {
    Command* child = target->FindChild(a);
    if (child == nullptr) {
      std::vector<std::string> quoted;
      for (const auto& x : args) quoted.push_back("`" + x + "`");
      VZ_CHECK(WriteOut(fmt::format("Unknown help topic [{}]\n", fmt::join(quoted, " "))));
      return WriteOut(root_->UsageString());
    }
    target = child;
  }
  return WriteOut(target->HelpString());
}

// Order of one execution: parse the options of the selected command; answer --help and the
// root's --version; print the help of a command without action; load the configuration;
// validate the arguments; root pre-run step; pre-run; run; post-run; persistent post-run.
Result<void> Frame::Execute(const std::vector<std::string>& args) {
  // Binding at execution time includes options that were added to the root after the frame was
  // built.
  for (const auto& o : root_->PersistentFlags().options()) config_.BindFlag(o->name(), o);
  help_->SetLong(
      fmt::format("Help provides help for any command in the application.\n"
                  "Simply type {} help [path to command] for full details.",
                  root_->Name()));

  ParsedLine parsed = ParseCommandLine(*root_, args);
  Command& cmd = *parsed.cmd;
  if (parsed.error) {
    printUsageOnError(cmd);
    return Fail(*parsed.error);
  }
  // Kept on the command because GracefulShutdown takes the arguments from there.
  cmd.set_args(parsed.args);
  const Args& cmd_args = cmd.args();
  // Words the root refuses name an unknown command, whatever else the line asks for: the hint
  // to the help replaces the usage text.
  if (&cmd == root_.get() && !cmd_args.empty()) {
    if (auto valid = cmd.ValidateArgs(cmd_args); !valid) {
      (void)WriteFd(options_.err_fd,
                    fmt::format("Run '{} --help' for usage.\n", cmd.CommandPath()));
      return valid;
    }
  }

  // Help and version are answered before loadConfig, so they work even when the configuration
  // cannot be read.
  if (parsed.help) return WriteOut(cmd.HelpString());
  if (&cmd == help_) return helpCommand(cmd_args);
  if (&cmd == root_.get() && root_->Flags().Lookup("version")->GetBool()) {
    return WriteOut(fmt::format("{} version {}\n", root_->Name(), Build().version));
  }
  // Commands past this point have an action, which the unguarded call of cmd.run() below depends
  // on.
  if (!cmd.Runnable()) return WriteOut(cmd.HelpString());

  VZ_CHECK(loadConfig());

  if (auto valid = cmd.ValidateArgs(cmd_args); !valid) {
    printUsageOnError(cmd);
    return valid;
  }
  // The nearest persistent hook wins: one set on a subcommand hides the root's. It receives the
  // selected command, not the one that owns the hook.
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->persistent_pre_run()) {
      VZ_CHECK(c->persistent_pre_run()(cmd, cmd_args));
      break;
    }
  }
  if (cmd.pre_run()) VZ_CHECK(cmd.pre_run()(cmd, cmd_args));
  // When the action fails, neither kind of post-run step is reached.
  VZ_CHECK(cmd.run()(cmd, cmd_args));
  if (cmd.post_run()) VZ_CHECK(cmd.post_run()(cmd, cmd_args));
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->persistent_post_run()) {
      VZ_CHECK(c->persistent_post_run()(cmd, cmd_args));
      break;
    }
  }
  return {};
}

void Frame::Fatal(const Error& err) {
  // The entry's message becomes the log line and the cause goes into a field; other errors are
  // logged with their full text.
  if (const FatalEntry* fe = err.As<FatalEntry>()) {
    log::Entry entry = logger_->NewEntry();
    if (auto cause = err.cause()) entry = entry.WithError(*cause);
    entry.Fatal(fe->msg);
  }
  logger_->NewEntry().Fatal(err.text());
}

std::tuple<Registry&, Command&> New(std::string_view type, bool primary, log::Logger* logger,
                                    std::string_view key_delimiter,
                                    std::vector<std::string> replacer_pairs,
                                    std::string_view common_name) {
  if (ProcessFrame() != nullptr) ProgrammingError("the application frame was created twice");
  FrameOptions o;
  o.type = std::string(type);
  o.primary = primary;
  o.logger = logger;
  o.key_delimiter = std::string(key_delimiter);
  o.replacer_pairs = std::move(replacer_pairs);
  o.common_name = std::string(common_name);
  // Lives until the process ends: the signal handler and the program's tasks read it.
  ProcessFrame() = new Frame(std::move(o));
  return {ProcessFrame()->config(), ProcessFrame()->root()};
}

void Run(int argc, char** argv) {
  Frame* frame = ProcessFrame();
  if (frame == nullptr) ProgrammingError("Run called before New");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto r = frame->Execute(args); !r) frame->Fatal(r.error());
}

// Works from any command of the tree, since the annotation is read from its root.
bool Is(const Command& cmd, std::string_view type) {
  const auto& ann = cmd.Root().annotations();
  auto it = ann.find("type");
  return it != ann.end() && it->second == type;
}

bool IsOperational(const Command& cmd) {
  // Only the presence of the key counts, not its value.
  return !cmd.Root().annotations().contains("nonoperational");
}

// Reads the arguments Execute stored. If the command's own post-run fails, the persistent one is
// skipped.
Result<void> GracefulShutdown(Command& cmd) {
  const Args& args = cmd.args();
  if (cmd.post_run()) VZ_CHECK(cmd.post_run()(cmd, args));
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->persistent_post_run()) {
      VZ_CHECK(c->persistent_post_run()(cmd, args));
      break;
    }
  }
  return {};
}

}  // namespace vozava::cli
