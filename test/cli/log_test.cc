// Tests of the structured logger: the three line formats byte for byte, levels, values, the
// writer hook, the append-only log file and the logger's write path.
#include "cli/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vozava::log {
namespace {

using namespace std::chrono_literals;
namespace ch = std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2026-06-30 19:51:52.123456789 UTC
const ch::system_clock::time_point kTime =
    ch::system_clock::time_point(ch::duration_cast<ch::system_clock::duration>(
        ch::sys_days(2026y / 6 / 30).time_since_epoch() + 19h + 51min + 52s + 123456789ns));

// The two stamps the formatters make from kTime. Both show milliseconds, so 123456789 ns appears
// as .123; the short one leaves out the year.
constexpr char kIso[] = "2026-06-30T19:51:52.123Z";
constexpr char kStamp[] = "06-30|19:51:52.123";

// Collects every write; not thread-safe on purpose (the logger serialises writes).
class MemWriter final : public Writer {
 public:
  Result<void> Write(std::string_view bytes) override {
    // Each call becomes one element with its own copy of the bytes, so tests can count the writes
    // as well as compare the text.
    writes.emplace_back(bytes);
    return {};
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
};

class FailingWriter final : public Writer {
 public:
  // Fails every time, which lets tests follow an error from the writer through the hook to the
  // logger.
  Result<void> Write(std::string_view) override { return Fail(Error("disk full")); }
};

// Writes each entry in two halves with a pause between them, so entries written concurrently
// would interleave unless the logger serialises them.
class SlowWriter final : public Writer {
 public:
  Result<void> Write(std::string_view bytes) override {
    const size_t half = bytes.size() / 2;
    out.append(bytes.substr(0, half));
    // The pause leaves the entry half written for long enough that another thread would get in
    // between if the logger did not hold it off.
    std::this_thread::sleep_for(50us);
    out.append(bytes.substr(half));
    return {};
  }
  std::string out;
};

// Redirects standard error to a temporary file for the scope of the object.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/vozava-log-stderr-XXXXXX";
    // The name is removed right after creation. The open descriptor keeps the file usable, and
    // nothing is left on disk once it is closed.
    fd_ = ::mkstemp(path);
    ::unlink(path);
    // Keeps a duplicate of the real standard error, without which it could not be put back after
    // the redirection. A non-negative saved_ also means that the capture is still active.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before reading, so output that follows goes to the real standard error again.
  // The rewind is needed because descriptor 2 shared the file offset, which the writes have moved
  // to the end.
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    // Makes a second call harmless: Text() restores early, and the destructor calls this again.
    // The destructor alone covers a test that leaves before it reaches Text().
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// Formats in UTC so that the golden lines hold on any machine.
class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept as an optional, so TearDown can tell a variable that was unset from
    // one that was set to an empty text. tzset() makes the C library take over the changed
    // variable.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Gives each entry the fixed time and leaves the caller empty; tests that want the caller in the
  // line set it afterwards.
  static EntryData Entry(Level level, std::string msg, Fields fields = {}) {
    EntryData e;
    e.time = kTime;
    e.level = level;
    e.msg = std::move(msg);
    e.fields = std::move(fields);
    return e;
  }
  static std::string Format(const std::shared_ptr<Formatter>& f, const EntryData& e) {
    auto out = f->Format(e);
    EXPECT_TRUE(out.has_value());
    // A failed format is recorded as a test failure and gives an empty text, so the comparison
    // that follows fails as well instead of reading a missing value.
    return out ? *out : std::string();
  }
  static std::string Pad(const std::string& msg, size_t runes) {
    return msg + std::string(runes < 44 ? 44 - runes : 0, ' ');
  }

  std::optional<std::string> old_tz_;
};

// Key=value form ------------------------------------------------------------------------------

TEST_F(LogFormatTest, KeyValueStartLine) {
  EXPECT_EQ(
      Format(NewKeyValueFormatter(),
             Entry(Level::Warning, "starting daemon", {{"version", "0.15.6"}})),
      std::string("time=\"") + kIso + "\" level=warning msg=\"starting daemon\" version=0.15.6\n");
}

TEST_F(LogFormatTest, KeyValueQuotesOnlyWhatNeedsIt) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {"a:b", R"("a:b")"},
      {"a,b", R"("a,b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u00a0", R"("\u00a0")"},
      {"bad\xff", R"("bad\xff")"},
      {42, "42"},
      {-7L, "-7"},
      {18446744073709551615UL, "18446744073709551615"},
      {true, "true"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {Error("dial unix /run/x.sock: connect: no such file"),
       R"("dial unix /run/x.sock: connect: no such file")"},
      {Value(), R"("<nil>")"},
      {std::vector<std::string>{"a", "b"}, R"("[a b]")"},
      {std::vector<std::string>{"a"}, R"("[a]")"},
      {[] { return std::string("lazy"); }, "lazy"},
  };
  for (const auto& c : cases) {
    const std::string line =
        Format(NewKeyValueFormatter(), Entry(Level::Info, "m", {{"v", c.value}}));
    EXPECT_EQ(line, std::string("time=\"") + kIso + "\" level=info msg=m v=" + c.want + "\n");
  }
}

TEST_F(LogFormatTest, KeyValueOrderClashesAndEmptyMessage) {
  // Keys that clash with the logger's own get the prefix "fields." before sorting, which is why
  // fields.level stands between alpha and file. The logger's own time, level and msg come first,
  // and an empty message is left out altogether.
  const Fields fields = {{"zeta", 1},   {"alpha", "x"}, {"msg", "m2"}, {"level", "l"},
                         {"time", "t"}, {"func", "f"},  {"file", "g"}};
  // Without caller reporting, func and file are ordinary fields.
  EXPECT_EQ(Format(NewKeyValueFormatter(), Entry(Level::Info, "", fields)),
            std::string("time=\"") + kIso +
                "\" level=info alpha=x fields.level=l fields.msg=m2 fields.time=t file=g func=f "
                "zeta=1\n");

  EntryData e = Entry(Level::Error, "failed", fields);
  // With a caller present, func and file become the logger's own keys, so the fields of those
  // names now need the prefix too.
  e.caller = Caller{"void vozava::Run(int)", "/src/cmd/main.cc", 42};
  EXPECT_EQ(Format(NewKeyValueFormatter(), e),
            std::string("time=\"") + kIso +
                "\" level=error msg=failed func=\"void vozava::Run(int)\" "
                "file=\"/src/cmd/main.cc:42\" alpha=x fields.file=g fields.func=f fields.level=l "
                "fields.msg=m2 fields.time=t zeta=1\n");
}

// Coloured form -------------------------------------------------------------------------------

TEST_F(LogFormatTest, PrettyStartLine) {
  // The message has 15 characters, so 29 blanks follow it, then two more before the first field.
  // The field's key takes the colour of the level and its value has none.
  EXPECT_EQ(Format(NewPrettyFormatter(),
                   Entry(Level::Warning, "starting daemon", {{"version", "0.15.6"}})),
            std::string("\x1b[33mWARNING\x1b[0m[") + kStamp + "] " + Pad("starting daemon", 15) +
                "  \x1b[33mversion\x1b[0m=0.15.6\n");
}

TEST_F(LogFormatTest, PrettyLevelsColoursAndPadding) {
  struct Case {
    Level level;
    std::string prefix;
  };
  const Case cases[] = {
      {Level::Panic, "\x1b[31mPANIC  \x1b[0m"}, {Level::Fatal, "\x1b[31mFATAL  \x1b[0m"},
      {Level::Error, "\x1b[31mERROR  \x1b[0m"}, {Level::Warning, "\x1b[33mWARNING\x1b[0m"},
      {Level::Info, "\x1b[36mINFO   \x1b[0m"},  {Level::Debug, "\x1b[37mDEBUG  \x1b[0m"},
      {Level::Trace, "\x1b[37mTRACE  \x1b[0m"},
  };
  for (const auto& c : cases) {
    // Level names are padded to seven characters, the length of WARNING, so the stamps line up.
    // The first five bytes of the prefix are the colour code, which must be used again for the
    // field's key.
    EXPECT_EQ(Format(NewPrettyFormatter(), Entry(c.level, "x", {{"id", "abc"}})),
              c.prefix + "[" + kStamp + "] " + Pad("x", 1) + "  " + c.prefix.substr(0, 5) +
                  "id\x1b[0m=abc\n");
  }
}

TEST_F(LogFormatTest, PrettyMessageAndFields) {
  auto pretty = NewPrettyFormatter();
  const std::string head = std::string("\x1b[36mINFO   \x1b[0m[") + kStamp + "]";
  // One trailing line break is removed; the message is padded by characters, not bytes.
  EXPECT_EQ(Format(pretty, Entry(Level::Info, "line\n")), head + " " + Pad("line", 4) + " \n");
  // Of two line breaks one stays, and it counts as a character: "two" and the break make 4, so 40
  // blanks follow.
  EXPECT_EQ(Format(pretty, Entry(Level::Info, "two\n\n")), head + " " + Pad("two\n", 4) + " \n");
  EXPECT_EQ(Format(pretty, Entry(Level::Info, "h\u00e9llo")),
            head + " " + Pad("h\u00e9llo", 5) + " \n");
  EXPECT_EQ(Format(pretty, Entry(Level::Info, "")), head + " " + Pad("", 0) + " \n");
  // A long message is not cut.
  const std::string long_msg(50, 'm');
  // At 50 characters the message is beyond the column of 44, so it gets no padding, only the blank
  // that ends each message.
  EXPECT_EQ(Format(pretty, Entry(Level::Info, long_msg)), head + " " + long_msg + " \n");
  // Fields sorted, quoted as in key=value, clashing keys prefixed.
  EXPECT_EQ(Format(pretty, Entry(Level::Info, "m", {{"b", "two words"}, {"a", 1}, {"msg", "x"}})),
            head + " " + Pad("m", 1) + "  \x1b[36ma\x1b[0m=1 \x1b[36mb\x1b[0m=\"two words\" " +
                "\x1b[36mfields.msg\x1b[0m=x\n");
  // With the caller: file:line, a blank and the function with "()" right after the stamp.
  EntryData e = Entry(Level::Info, "m");
  // The function text already shows its parameter list, and the formatter still appends "()", so
  // the line reads "(int)()".
  e.caller = Caller{"void vozava::Run(int)", "/src/cmd/main.cc", 42};
  EXPECT_EQ(Format(pretty, e),
            head + "/src/cmd/main.cc:42 void vozava::Run(int)() " + Pad("m", 1) + " \n");
}

TEST_F(LogFormatTest, InitialFormatter) {
  const EntryData e = Entry(Level::Warning, "bad option", {{"name", "x"}});
  // Off a terminal it is the key=value form.
  EXPECT_EQ(Format(NewInitialFormatter(false), e), Format(NewKeyValueFormatter(), e));
  // On a terminal: coloured, ISO 8601 stamp, level cut to four characters.
  EXPECT_EQ(Format(NewInitialFormatter(true), e), std::string("\x1b[33mWARN\x1b[0m[") + kIso +
                                                      "] " + Pad("bad option", 10) +
                                                      "  \x1b[33mname\x1b[0m=x\n");
  // Warning was checked above as WARN. The cut at four characters leaves INFO whole and shortens
  // the others.
  const std::pair<Level, std::string> levels[] = {
      {Level::Panic, "PANI"}, {Level::Fatal, "FATA"}, {Level::Error, "ERRO"},
      {Level::Info, "INFO"},  {Level::Debug, "DEBU"}, {Level::Trace, "TRAC"},
  };
  // The "m" searched for before the level is the last byte of the colour code, so the name must
  // follow the code directly and be exactly four characters long.
  for (const auto& [level, text] : levels) {
    EXPECT_THAT(Format(NewInitialFormatter(true), Entry(level, "m")),
                HasSubstr("m" + text + "\x1b[0m[" + kIso + "]"));
  }
}

// JSON form -----------------------------------------------------------------------------------

TEST_F(LogFormatTest, JsonStartLine) {
  EXPECT_EQ(
      Format(NewJsonFormatter(), Entry(Level::Warning, "starting daemon", {{"version", "0.15.6"}})),
      std::string(R"({"level":"warning","msg":"starting daemon","time":")") + kIso +
          R"(","version":"0.15.6"})" + "\n");
}

TEST_F(LogFormatTest, JsonValuesClashesAndCaller) {
  // The msg field clashes with the message, and func clashes because a caller is set, so both get
  // the prefix. The error holds '<', '>' and '&', which this form leaves as they are, and the last
  // field holds characters that must be escaped, U+2028 among them.
  const Fields fields = {
      {"attempt", 3},
      {"ok", false},
      {"ratio", 0.25},
      {"error", Error("open /x: <denied> & gone")},
      {"remoteids", std::vector<std::string>{"a", "b"}},
      {"none", Value()},
      {"msg", "clash"},
      {"func", "f"},
      {"text", "q\"\\\n\t\x01\u2028"},
  };
  EntryData e = Entry(Level::Error, "line\n", fields);
  e.caller = Caller{"void vozava::Run()", "/src/a.cc", 7};
  // All keys, the logger's own included, are sorted together. Numbers, booleans, lists and null
  // keep their JSON types, and unlike the pretty form the message keeps its trailing line break.
  // The delimiter j is needed because the function text contains a parenthesis followed by a
  // quote.
  EXPECT_EQ(Format(NewJsonFormatter(), e),
            std::string(R"({"attempt":3,"error":"open /x: <denied> & gone",)") +
                R"("fields.func":"f","fields.msg":"clash","file":"/src/a.cc:7",)" +
                R"j("func":"void vozava::Run()","level":"error","msg":"line\n","none":null,)j" +
                R"("ok":false,"ratio":0.25,"remoteids":["a","b"],)" +
                R"("text":"q\"\\\n\t\u0001\u2028","time":")" + kIso + "\"}\n");
  // The message is present even when empty.
  EXPECT_EQ(Format(NewJsonFormatter(), Entry(Level::Info, "")),
            std::string(R"({"level":"info","msg":"","time":")") + kIso + "\"}\n");
}

// Levels and values ---------------------------------------------------------------------------

TEST(Level, ParseAndText) {
  const std::pair<std::string, Level> ok[] = {
      {"panic", Level::Panic},  {"FATAL", Level::Fatal},  {"Error", Level::Error},
      {"warn", Level::Warning}, {"WARN", Level::Warning}, {"warning", Level::Warning},
      {"info", Level::Info},    {"DeBuG", Level::Debug},  {"trace", Level::Trace},
  };
  for (const auto& [text, level] : ok) {
    auto parsed = ParseLevel(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  // The text must match a whole name: nothing is trimmed, so the leading blank in " info" is an
  // error, and so is a longer word such as "warnings".
  for (const char* bad : {"xyz", "", "warnings", " info"}) {
    auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().text(), std::string("not a valid log level: \"") + bad + "\"");
  }
  EXPECT_EQ(LogLevels(), (std::vector<std::string>{"panic", "fatal", "error", "warning", "info",
                                                   "debug", "trace"}));
  // Every listed name must survive parsing and printing unchanged. "warn" is missing from the list
  // because it is accepted as input but printed as "warning".
  for (const auto& text : LogLevels()) EXPECT_EQ(LevelText(*ParseLevel(text)), text);
}

TEST(Value, TextAndJson) {
  EXPECT_EQ(Value("s").Text(), "s");
  EXPECT_EQ(Value(std::string_view("sv")).JsonText(), R"("sv")");
  EXPECT_EQ(Value(-5).Text(), "-5");
  EXPECT_EQ(Value(std::numeric_limits<int64_t>::min()).JsonText(), "-9223372036854775808");
  EXPECT_EQ(Value(true).JsonText(), "true");
  EXPECT_EQ(Value(0.1).Text(), "0.1");
  // JSON writes the number out in full, whereas the key=value form shows the same value as 1e+06.
  EXPECT_EQ(Value(1e6).JsonText(), "1000000");
  // JSON has no number for this value, so it is written as a quoted text to keep the line valid.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).JsonText(), R"("NaN")");
  EXPECT_EQ(Value(Error("boom")).JsonText(), R"("boom")");
  EXPECT_EQ(Value(std::optional<Error>()).Text(), "<nil>");
  EXPECT_EQ(Value(std::optional<Error>(Error("e"))).Text(), "e");
  EXPECT_EQ(Value(nullptr).JsonText(), "null");
  EXPECT_EQ(Value(std::vector<std::string>{}).Text(), "[]");
  EXPECT_EQ(Value(std::vector<std::string>{}).JsonText(), "[]");
  // An exception from a callable value must not escape into the code that logs; its message
  // becomes part of the text instead.
  EXPECT_EQ(Value([]() -> std::string { throw std::runtime_error("no"); }).Text(), "%!v(PANIC=no)");
}

// A value of megabytes (an ID a peer sent) makes a bounded field, cut at a character boundary.
TEST(Value, LongTextsAreCutWithTheirRemainingSize) {
  const std::string id = "\u00e9" + std::string(4 << 20, 'a');
  // The limit is 4096 bytes. The first character takes 2 and 4094 letters follow, and the rest is
  // given as a count: 4194306 - 4096 = 4190210 more bytes.
  const std::string want =
      "\u00e9" + std::string(4094, 'a') + fmt::format("... ({} more bytes)", id.size() - 4096);
  EXPECT_EQ(Value(id).Text(), want);
  EXPECT_EQ(Value(Error(id)).Text(), want);
  EXPECT_EQ(Value(id).JsonText(), "\"" + want + "\"");
  // A cut never splits a character: the two bytes of \u00e9 straddle the limit here.
  const std::string straddling = std::string(4095, 'a') + "\u00e9" + "b";
  // The text has 4095 + 2 + 1 = 4098 bytes, and a cut at 4096 would fall inside the two-byte
  // character. The cut moves back to 4095, so 3 bytes are reported as left out.
  EXPECT_EQ(Value(straddling).Text(), std::string(4095, 'a') + "... (3 more bytes)");
  // Whole messages in trace lines have a larger bound.
  const std::string message(100'000, 'm');
  // A callable's result of 100000 bytes passes uncut, although a plain text of that size would be
  // shortened.
  EXPECT_EQ(Value([&] { return message; }).Text(), message);
}

// Writers and the writer hook -----------------------------------------------------------------

// A fresh directory under $TMPDIR or /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp() writes the chosen name over the X
    // characters, so it needs the string's own writable buffer and not a literal.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vozava-log-XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the file byte for byte; a file that cannot be opened gives an empty text, which then
// fails the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Writer, AppendFileAppendsAndCreatesWithMode) {
  TempDir dir;
  const std::string existing = dir.Path("existing.log");
  { std::ofstream(existing) << "old line\n"; }
  {
    auto w = OpenAppendWriter(existing, 0660);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    ASSERT_TRUE((*w)->Write("new line\n").has_value());
    ASSERT_TRUE((*w)->Write("another\n").has_value());
  }
  EXPECT_EQ(ReadFile(existing), "old line\nnew line\nanother\n");

  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string fresh = dir.Path("fresh.log");
  auto w = OpenAppendWriter(fresh, 0660);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The expected mode is 0660 less the mask. Testing with 07777 also shows that no set-ID or
  // sticky bit is on.
  EXPECT_EQ(st.st_mode & 07777, 0660u & ~mask);
  // Reopening does not truncate what the first writer wrote.
  ASSERT_TRUE((*w)->Write("one\n").has_value());
  auto again = OpenAppendWriter(fresh, 0660);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Write("two\n").has_value());
  // Both writers are still open here, so each text must have reached the file by the time its
  // Write returned, and the second writer must have started at the end.
  EXPECT_EQ(ReadFile(fresh), "one\ntwo\n");

  auto missing = OpenAppendWriter(dir.Path("no/such/dir.log"), 0660);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message names the operation and the path, then the system's reason. Only the first part is
  // compared, as the wording of the reason belongs to the platform.
  EXPECT_THAT(missing.error().text(), StartsWith("open " + dir.Path("no/such/dir.log") + ": "));
}

TEST(WriterHook, LevelsAndFire) {
  auto mem = std::make_shared<MemWriter>();
  WriterHook hook(mem, NewKeyValueFormatter(), Level::Info);
  // The level given to the hook is a threshold: it stands for itself and all graver levels, so
  // Info gives five levels and Panic just one.
  EXPECT_EQ(hook.Levels(), (std::vector<Level>{Level::Panic, Level::Fatal, Level::Error,
                                               Level::Warning, Level::Info}));
  EXPECT_EQ(WriterHook(mem, NewJsonFormatter(), Level::Panic).Levels(),
            std::vector<Level>{Level::Panic});

  EntryData e;
  e.level = Level::Info;
  e.msg = "hello";
  ASSERT_TRUE(hook.Fire(e).has_value());
  ASSERT_EQ(mem->writes.size(), 1u);  // one write per entry
  // The entry's time was not set, so only the part of the line behind the stamp is compared.
  EXPECT_THAT(mem->writes[0], HasSubstr(" level=info msg=hello\n"));

  WriterHook failing(std::make_shared<FailingWriter>(), NewKeyValueFormatter(), Level::Info);
  // Fire hands the writer's error back and does not report it itself; reporting is the logger's
  // part, tested further down.
  auto fired = failing.Fire(e);
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().text(), "disk full");
}

// The logger ----------------------------------------------------------------------------------

// A logger writing key=value lines without caller into memory at a fixed time.
class LoggerTest : public LogFormatTest {
 protected:
  void SetUp() override {
    // The base step has to run as well, since it saves TZ and switches to UTC; the inherited
    // TearDown relies on the saved value, and the expected stamps on the zone.
    LogFormatTest::SetUp();
    logger_.SetFormatter(NewKeyValueFormatter());
    logger_.SetOutput(out_);
    // Caller reporting is turned off because the lines would otherwise contain source paths and
    // line numbers, and could not be compared as a whole.
    logger_.SetReportCaller(false);
    logger_.SetClock([] { return kTime; });
  }

  // Builds a complete expected line. The rest must begin with its own blank, as in " msg=kept
  // id=abc", because none is put in after the level.
  static std::string Line(std::string_view level, std::string_view rest) {
    return std::string("time=\"") + kIso + "\" level=" + std::string(level) + std::string(rest) +
           "\n";
  }

  Logger logger_;
  // Shared with the logger, so the test can still read what was written after the logger has been
  // given another output.
  std::shared_ptr<MemWriter> out_ = std::make_shared<MemWriter>();
};

TEST_F(LoggerTest, DefaultsAndStandardLogger) {
  Logger fresh;
  EXPECT_EQ(fresh.GetLevel(), Level::Warning);
  EXPECT_TRUE(fresh.IsLevelEnabled(Level::Warning));
  EXPECT_FALSE(fresh.IsLevelEnabled(Level::Info));
  EXPECT_EQ(&StandardLogger(), &StandardLogger());
  EXPECT_EQ(StandardLogger().GetLevel(), Level::Warning);
}

TEST_F(LoggerTest, LevelFilterAndEntries) {
  int rendered = 0;
  // A callable value that counts how often it is turned into text, which makes needless rendering
  // visible.
  const Value lazy = [&rendered] {
    ++rendered;
    return std::string("req");
  };
  auto base = logger_.WithField("id", "abc");
  base.Info("dropped", std::source_location::current());
  base.WithField("req", lazy).Debug("dropped too");
  EXPECT_EQ(rendered, 0);  // lazy values are not rendered for disabled levels
  base.Warn("kept");
  base.WithError(Error("boom")).Error("failed");
  logger_.SetLevel(Level::Trace);
  base.WithField("req", lazy).Trace("call");
  // Debug was disabled and Trace is now enabled, so out of two entries carrying the value exactly
  // one rendered it.
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(out_->All(), Line("warning", " msg=kept id=abc") +
                             Line("error", " msg=failed error=boom id=abc") +
                             Line("trace", " msg=call id=abc req=req"));
  // With* never change the entry they are called on.
  auto more = base.WithFields({{"a", 1}, {"id", "override"}});
  // Fields were added through base several times by now, yet it still holds just its id. In the
  // new entry the later value for the same key wins.
  EXPECT_EQ(base.fields().size(), 1u);
  EXPECT_EQ(more.fields().at("id").Text(), "override");
}

TEST_F(LoggerTest, ReportsCaller) {
  logger_.SetReportCaller(true);
  // Holds the number of the line directly below, so the logging call must stay right after this
  // one; a line put between them breaks the expected file text.
  const unsigned line = __LINE__ + 1;
  logger_.NewEntry().Warn("here");
  EXPECT_THAT(out_->All(),
              HasSubstr(std::string(" file=\"") + __FILE__ + ":" + std::to_string(line) + "\""));
  // TestBody is the method into which GoogleTest puts a test's body, so it has to appear in the
  // reported function.
  EXPECT_THAT(out_->All(), HasSubstr("TestBody"));
}

TEST_F(LoggerTest, HooksFireForTheirLevelsOnly) {
  auto hooked = std::make_shared<MemWriter>();
  logger_.SetLevel(Level::Trace);
  // The logger lets all levels through while the hook starts at Warning, so the missing info entry
  // is the work of the hook's own levels.
  logger_.AddHook(std::make_shared<WriterHook>(hooked, NewJsonFormatter(), Level::Warning));
  logger_.SetOutput(nullptr);  // own output discarded, hooks still fire
  logger_.NewEntry().Info("info entry");
  logger_.NewEntry().Warn("warning entry");
  logger_.NewEntry().Error("error entry");
  // Stops the test here if the count is wrong, because the next lines index into the list.
  ASSERT_EQ(hooked->writes.size(), 2u);
  EXPECT_THAT(hooked->writes[0], HasSubstr(R"("msg":"warning entry")"));
  EXPECT_THAT(hooked->writes[1], HasSubstr(R"("msg":"error entry")"));
  EXPECT_TRUE(out_->writes.empty());

  logger_.ClearHooks();
  logger_.NewEntry().Error("after clear");
  EXPECT_EQ(hooked->writes.size(), 2u);
}

TEST_F(LoggerTest, FailingHookIsReportedAndLoggingGoesOn) {
  auto second = std::make_shared<MemWriter>();
  // The failing hook is added first, so the entry in the second hook shows that the error does not
  // keep later hooks or the logger's own output from being served.
  logger_.AddHook(std::make_shared<WriterHook>(std::make_shared<FailingWriter>(),
                                               NewKeyValueFormatter(), Level::Trace));
  logger_.AddHook(std::make_shared<WriterHook>(second, NewKeyValueFormatter(), Level::Trace));
  StderrCapture err;
  logger_.NewEntry().Warn("still written");
  // Compared as a whole: one line per failure, and no copy of the entry, since the logger's output
  // goes to memory.
  EXPECT_EQ(err.Text(), "Failed to fire hook: disk full\n");
  EXPECT_EQ(second->All(), Line("warning", " msg=\"still written\""));
  EXPECT_EQ(out_->All(), Line("warning", " msg=\"still written\""));
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  auto slow = std::make_shared<SlowWriter>();
  logger_.SetOutput(slow);
  constexpr int kThreads = 4;
  constexpr int kEntries = 100;
  {
    // These threads join when the vector is destroyed at the end of the block, so all entries are
    // complete before the output is read without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied, as the loop variable goes on changing while the thread runs.
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEntries; ++i) {
          logger_.WithField("thread", t).WithField("i", i).Warn("concurrent entry");
        }
      });
    }
  }
  std::istringstream lines(slow->out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Each line must match from start to end, so one half of an entry inside another would fail.
    // The fields are sorted, which puts i before thread.
    ASSERT_THAT(line, ::testing::MatchesRegex(
                          "time=\"[^\"]+\" level=warning msg=\"concurrent entry\" i=[0-9]+ "
                          "thread=[0-9]"));
  }
  // Four threads with 100 entries each must give 400 lines; a lost or merged entry would show in
  // the count even if each line is well formed.
  EXPECT_EQ(count, kThreads * kEntries);
}

// Thrown by the replaced exit function, which lets the test leave Fatal and go on in the same
// process while still learning the exit code.
struct ExitCalled {
  int code;
};

TEST_F(LoggerTest, FatalWritesThenExits) {
  logger_.SetExitFunc([](int code) { throw ExitCalled{code}; });
  try {
    logger_.WithField("path", "/x").Fatal("cannot start");
    // Reached only if Fatal comes back normally, which it must not do even with a replaced exit
    // function that throws.
    FAIL() << "Fatal returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  // The entry is already in the output when the exit function is called, so the reason for the
  // exit is not lost.
  EXPECT_EQ(out_->All(), Line("fatal", " msg=\"cannot start\" path=/x"));
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneAndPanicAborts) {
  // Uses a new Logger with its real exit function and default output, and so has to run in a child
  // process. The expected text is searched for in that child's standard error.
  auto fatal = [] {
    Logger logger;
    logger.SetFormatter(NewKeyValueFormatter());
    logger.NewEntry().Fatal("fatal entry");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "level=fatal msg=\"fatal entry\"");
  auto panic = [] {
    Logger logger;
    logger.SetFormatter(NewKeyValueFormatter());
    logger.NewEntry().Panic("panic entry");
  };
  // A death test accepts any end other than a normal exit with status 0, so an abort by signal
  // satisfies it.
  EXPECT_DEATH(panic(), "level=panic msg=\"panic entry\"");
}

// Writes to standard error when the process runs its static destructors.
struct DestructorWitness {
  ~DestructorWitness() { std::fputs("static destructor ran\n", stderr); }
};

TEST(LoggerDeathTest, FatalFromAWorkerThreadEndsTheProcessWithoutStaticDestructors) {
  auto fatal_from_worker = [] {
    // A static object inside the function is created when this line is first reached, which
    // registers its destructor for a normal exit. If Fatal ended the process that way, the witness
    // would print its text.
    static DestructorWitness witness;
    Logger logger;
    logger.SetFormatter(NewKeyValueFormatter());
    // Fatal is called away from the main thread, which meanwhile waits in join(). The process ends
    // from the worker, so the wait does not return.
    std::thread worker([&] { logger.NewEntry().Fatal("fatal in worker"); });
    worker.join();
  };
  // Both conditions apply to the same captured output: the entry has to be there, and the
  // witness's text has to be missing.
  EXPECT_EXIT(fatal_from_worker(), ::testing::ExitedWithCode(1),
              ::testing::AllOf(::testing::HasSubstr("level=fatal msg=\"fatal in worker\""),
                               ::testing::Not(::testing::HasSubstr("static destructor ran"))));
}

}  // namespace
}  // namespace vozava::log
