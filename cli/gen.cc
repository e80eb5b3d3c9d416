// The hidden `generate` command tree: documentation (manual pages, markdown) and
// configuration templates, plus the JSON usage description of the program.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/go_time.h"
#include "base/gotext.h"
#include "cli/cli.h"
#include "cli/conf_gen.h"
#include "cli/doc_gen.h"

namespace vozava::cli {
namespace {

// Each handler here turns a subcommand's flags and arguments into a call on a generator that walks
// the tree from the root command. Frame::initGen hangs the subcommands on the root and gives each
// a closure over the frame, so the tree and configuration are read when a command runs, not when
// it is registered. The documentation commands write files into an existing directory, while the
// configuration commands send their text through the frame's output. The frame has to outlive the
// command tree, because the closures hold its address.
int CurrentYear() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// The copyright holder named in the manual pages.
constexpr std::string_view kDocOrganisation = "The vozava Authors";

// The directory argument made absolute; it must be an existing directory.
Result<std::string> DocDirectory(const std::string& arg) {
  // The error_code overload reports a failure through ec, so it becomes a Result and not an
  // exception.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(arg, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "absolute path of " + arg));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. A missing path fails here,
  // before a generator has written anything.
  if (::stat(abs.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + abs.string()));
  if (!S_ISDIR(st.st_mode)) {
    // stat succeeded, so errno says nothing about this case and ENOTDIR is supplied by hand.
    return Fail(Error::WithErrno(ENOTDIR, fmt::format("{} is not a directory", abs.string())));
  }
  return abs.string();
}

// The help command is borrowed by address from the frame, so the options must not outlive it. The
// date stays at the time of the call unless the caller replaces it.
DocOptions DocSelection(Frame& frame) {
  DocOptions opts;
  opts.skip = {&frame.help_cmd()};
  return opts;
}

Result<void> genDocManCmdRunE(Frame& frame, const Command& cmd, const Args& args) {
  auto dir = DocDirectory(args[0]);
  if (!dir) return Fail(dir.error());
  const int year = static_cast<int>(cmd.Flags().Lookup("year")->GetInt());
  const std::string year_text = YearText(year, CurrentYear());
  auto date = ParseRFC2822Z(cmd.Flags().Lookup("current-date")->GetString());
  if (!date) return Fail(date.error());

  ManHeader header;
  header.title = frame.root().Name();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : header.title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  header.section = "1";
  header.date = *date;
  header.source = fmt::format("Copyright (c) {} {}", year_text, kDocOrganisation);
  header.manual = "System Manager's Manual";
  DocOptions opts = DocSelection(frame);
  // The generation note takes the same date as the header, so a fixed --current-date fixes both.
  opts.now = *date;
  return GenManTree(frame.root(), header, *dir, opts);
}

Result<void> genDocMdCmdRunE(Frame& frame, const Args& args) {
  auto dir = DocDirectory(args[0]);
  if (!dir) return Fail(dir.error());
  return GenMarkdownTree(frame.root(), *dir, DocSelection(frame));
}

// A piece of generated output that could not be written is reported on the process's
// standard output, and the generator goes on.
void ReportUnprintable() {
  // It writes to the descriptor itself, bypassing the frame whose output has just failed. If this
  // write fails too it gives up silently, as there is nowhere left to report to.
  static constexpr std::string_view kLine = "unable to output print\n";
  for (std::string_view rest = kLine; !rest.empty();) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The closure keeps a reference to the frame, so the returned writer is valid only as long as the
// frame is.
PieceWriter GeneratorOutput(const Frame& frame) {
  return PieceWriter([&frame](std::string_view piece) { return frame.WriteOut(piece); },
                     ReportUnprintable);
}

// Success is returned whatever happened to single pieces; the YAML command differs in passing on
// its generator's own result.
Result<void> genConfEnvCmdRunE(Frame& frame, const Command& cmd) {
  GenerateEnvConfig(frame.root(), frame.config(), cmd.Flags().Lookup("only-config")->GetBool(),
                    GeneratorOutput(frame));
  return {};
}

Result<void> genConfYamlCmdRunE(Frame& frame) {
  return GenerateYAMLConfig(frame.root(), frame.config(), GeneratorOutput(frame));
}

Result<void> genConfTomlCmdRunE(Frame& frame) {
  GenerateTOMLConfig(frame.root(), frame.config(), GeneratorOutput(frame));
  return {};
}

}  // namespace

void Frame::initGen() {
  Command& gen = root_->AddCommand("generate");
  gen.AddAlias("gen");
  gen.SetShort("Generate resource based on current available commands and parameters");
  // Hidden commands do not count as available, which keeps this tree out of the pages it
  // generates.
  gen.SetHidden(true);
  gen.SetArgs(NoArgs());
  // The address is kept, so the command must stay in place in the tree after this.
  generate_ = &gen;

  Command& doc = gen.AddCommand("doc");
  doc.SetShort("Generate a documentation resource, command reference or any other api reference");
  doc.SetHidden(true);
  doc.SetArgs(NoArgs());

  Command& man = doc.AddCommand("manpage <directory>");
  man.AddAlias("man");
  man.SetShort("generate the command reference for manpage");
  man.SetHidden(true);
  // The handler reads args[0] without a check of its own and relies on this rule; the markdown
  // command does the same.
  man.SetArgs(ExactArgs(1));
  // The default is fixed when the tree is built. It equals the current year, so without the flag a
  // single year is shown.
  man.Flags().Int("year", "", CurrentYear(), "The year this work was created");
  // The default is text in the form ParseRFC2822Z reads back, so the handler has one path for
  // given and default dates.
  man.Flags().String("current-date", "", gotext::FormatRFC2822Z(std::chrono::system_clock::now()),
                     "Date of the current version in RFC 2822");
  man.SetRunE(
      [this](Command& cmd, const Args& args) { return genDocManCmdRunE(*this, cmd, args); });

  Command& md = doc.AddCommand("markdown <directory>");
  md.AddAlias("md");
  md.SetShort("generate the command reference in markdown");
  md.SetHidden(true);
  md.SetArgs(ExactArgs(1));
  md.SetRunE([this](Command&, const Args& args) { return genDocMdCmdRunE(*this, args); });

  Command& conf = gen.AddCommand("config");
  conf.AddAlias("conf");
  conf.SetShort("Generate a configuration file");
  conf.SetHidden(true);
  conf.SetArgs(NoArgs());

  Command& env = conf.AddCommand("env");
  env.SetShort("generate an environment config file");
  env.SetHidden(true);
  env.SetArgs(NoArgs());
  env.Flags().Bool("only-config", "", false, "Only output the config field");
  env.SetRunE([this](Command& cmd, const Args&) { return genConfEnvCmdRunE(*this, cmd); });

  Command& yaml = conf.AddCommand("yaml");
  yaml.SetShort("generate a yaml configuration file");
  yaml.SetHidden(true);
  yaml.SetArgs(NoArgs());
  yaml.SetRunE([this](Command&, const Args&) { return genConfYamlCmdRunE(*this); });

  Command& toml = conf.AddCommand("toml");
  toml.SetShort("generate a toml config file");
  toml.SetHidden(true);
  toml.SetArgs(NoArgs());
  toml.SetRunE([this](Command&, const Args&) { return genConfTomlCmdRunE(*this); });

  Command& usage = conf.AddCommand("usage <extension>");
  usage.SetShort("Output the usage fields in specified format");
  usage.SetHidden(true);
  usage.SetValidArgs({"json"});
  usage.SetArgs([](const Command& cmd, const Args& args) -> Result<void> {
    // The count is checked first because the next test reads args[0].
    VZ_CHECK(ExactArgs(1)(cmd, args));
    if (args[0] != "json") {
      // The message names the refused format, and the wrapped error lets callers still recognise
      // the kind of failure.
      return Fail(Error::WrapText(fmt::format("{} {}", ErrUnsupportedFormat().text(), args[0]),
                                  ErrUnsupportedFormat()));
    }
    return {};
  });
  usage.SetRunE([this](Command&, const Args&) -> Result<void> {
    const Command& root = *root_;
    // The root must carry a "primary" annotation that reads as a boolean, whereas "type" may be
    // absent.
    auto primary = ParseBoolText(root.annotations().at("primary"));
    if (!primary) {
      return Fail(Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax",
                                    gotext::Quote(root.annotations().at("primary")))));
    }
    auto str = [](std::string_view s) { return gotext::JSONString(s, true); };
    const std::string type =
        root.annotations().contains("type") ? root.annotations().at("type") : "";
    // The keys are written by hand in alphabetical order. Doubled braces are fmt's escape for
    // single ones, and primary goes out as a bare JSON boolean while the other values are quoted
    // by str.
    return WriteOut(
        fmt::format("{{\n  \"long\": {},\n  \"name\": {},\n  \"primary\": {},\n  \"short\": {},\n"
                    "  \"type\": {},\n  \"use\": {}\n}}\n",
                    str(root.long_help()), str(root.Name()), *primary ? "true" : "false",
                    str(root.short_help()), str(type), str(root.use())));
  });
}

}  // namespace vozava::cli
