// The profiling server on a free loopback port: its endpoints over real HTTP, a real CPU
// profile from gperftools, toggling, autostart and an address already in use.
#include "cli/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>

#include "test/cli/frame_fixture.h"

namespace vozava::cli {
namespace {

using testing::Capture;

// A port that was free a moment ago.
int FreePort() {
  // sin_port is still 0 from the value-initialisation, so bind makes the kernel pick an unused
  // port and getsockname reads the choice back. Nothing holds the number after the close; it stays
  // free just until some process binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A refused connection leaves status at 0 and fills connect_errno. After a connection was made
// connect_errno is 0, and status is 0 if the answer did not begin with an HTTP/1.1 status line.
struct Reply {
  int connect_errno = 0;
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request with "Connection: close", read to the end.
Reply Request(int port, const std::string& target, const std::string& method = "GET",
              const std::string& body = "") {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may overwrite errno.
    reply.connect_errno = errno;
    ::close(fd);
    return reply;
  }
  // The server has to close the connection after its answer, because the read loop below takes end
  // of stream as the end of the reply and does not look at the reply's own length.
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program.
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[65536];
  // There is no timeout: the call lasts as long as the server keeps the connection open, which is
  // a full second for a one-second profile.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "HTTP/1.1 " is 9 characters long, so atoi starts at the code and stops at the next space:
  // "HTTP/1.1 200 OK" gives 200.
  if (raw.starts_with("HTTP/1.1 ")) reply.status = std::atoi(raw.c_str() + 9);
  // The 4 skips the blank line that ends the headers. The rest is kept byte for byte with no
  // chunked decoding, so the exact comparisons below need a body sent in one piece.
  if (const size_t end = raw.find("\r\n\r\n"); end != std::string::npos) {
    reply.body = raw.substr(end + 4);
  }
  return reply;
}

// The kernel ends every argument with a NUL. The last one is dropped and those between arguments
// stay, which is the form the cmdline endpoint has to return. The server runs inside this process,
// so both describe the same command line.
std::string OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class PProfTest : public ::testing::Test {
 protected:
  // port has its value before this body runs, since default member initialisers come first. gtest
  // builds a new fixture for each test, so each one asks for its own port.
  PProfTest() {
    logger.SetOutput(log::NewFdWriter(logs.fd()));
    config.Set("debug-address", fmt::format("127.0.0.1:{}", port));
  }

  Capture logs;
  log::Logger logger;
  Registry config;
  int port = FreePort();
};

TEST_F(PProfTest, ToggleServesTheEndpointsAndStops) {
  PProf pprof(config, logger);
  pprof.togglePProf();
  ASSERT_TRUE(pprof.started());
  // The log is read right after the toggle without waiting, so the start line has to be written
  // before togglePProf returns.
  EXPECT_NE(logs.Text().find("starting pprof server"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find(fmt::format("127.0.0.1:{}", port)), std::string::npos);

  const Reply index = Request(port, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  // The pattern leaves out the closing quote, so a link may go on with a query string.
  for (const char* offered : {"profile", "cmdline", "symbol"}) {
    EXPECT_NE(index.body.find(fmt::format("href=\"{}", offered)), std::string::npos) << offered;
  }

  const Reply cmdline = Request(port, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_EQ(cmdline.body, OwnCommandLine());

  // The programs export their symbols, so a function of ours is named.
  const auto fn = reinterpret_cast<uintptr_t>(&initPProf);
  // The address goes out in hex with its 0x prefix and must come back in the same form, followed
  // by a space and the name. The name is searched as a substring, so a mangled one passes too.
  const Reply sym_get = Request(port, fmt::format("/debug/pprof/symbol?{:#x}", fn));
  EXPECT_EQ(sym_get.status, 200);
  EXPECT_TRUE(sym_get.body.starts_with(fmt::format("num_symbols: 1\n{:#x} ", fn))) << sym_get.body;
  EXPECT_NE(sym_get.body.find("initPProf"), std::string::npos) << sym_get.body;
  // POST carries the addresses in the body, joined by '+'. Neither 0x0 nor "junk" may add a line,
  // so the answer equals that of the GET for the one good address.
  const Reply sym_post =
      Request(port, "/debug/pprof/symbol", "POST", fmt::format("0x0+{:#x}+junk", fn));
  EXPECT_EQ(sym_post.body, sym_get.body);
  // With no address at all the first line still says 1: it is not a count of the addresses
  // resolved.
  EXPECT_EQ(Request(port, "/debug/pprof/symbol").body, "num_symbols: 1\n");

  const Reply profile = Request(port, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  // gperftools' CPU profile: header words 0, 3 (header size), 0 (version), the sampling
  // period, 0; the process's memory map follows the samples.
  ASSERT_GE(profile.body.size(), 5 * sizeof(uintptr_t));
  // Copied out with memcpy because the string's bytes need not be aligned for uintptr_t and may
  // not be read through such a pointer.
  uintptr_t header[5];
  std::memcpy(header, profile.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // "r-xp" is how a memory map shows a private executable mapping, so finding it proves the map
  // was appended.
  EXPECT_NE(profile.body.find("r-xp"), std::string::npos);

  // These paths are known but not offered, hence 501 with an explanation in the body; unknown
  // paths below get 404.
  for (const char* unavailable : {"/debug/pprof/trace?seconds=1", "/debug/pprof/heap"}) {
    const Reply r = Request(port, unavailable);
    EXPECT_EQ(r.status, 501) << unavailable;
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(Request(port, "/debug/pprof/nonesuch").status, 404);
  EXPECT_EQ(Request(port, "/elsewhere").status, 404);

  pprof.togglePProf();
  EXPECT_FALSE(pprof.started());
  EXPECT_NE(logs.Text().find("stopped pprof server"), std::string::npos);
  EXPECT_EQ(Request(port, "/debug/pprof/").connect_errno, ECONNREFUSED);

  // And on again.
  pprof.togglePProf();
  // The answer matters more than started(), which is also true when the address could not be
  // bound. The port must be usable again straight after the stop.
  EXPECT_EQ(Request(port, "/debug/pprof/").status, 200);
  pprof.stopPProf();
  EXPECT_EQ(Request(port, "/debug/pprof/").connect_errno, ECONNREFUSED);
}

TEST_F(PProfTest, StopEndsARunningProfile) {
  PProf pprof(config, logger);
  pprof.startPProf();
  Reply profile;
  // 600 seconds is far longer than the test should take, so the request has to be ended by
  // stopPProf. The client thread writes profile and the test reads it after join, so no lock is
  // needed.
  std::thread client([&] { profile = Request(port, "/debug/pprof/profile?seconds=600"); });
  // Without this wait the one-second request could reach the profiler first, and the long one
  // would be refused instead.
  while (ProfilingIsEnabledForAllThreads() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A second profile meanwhile is refused.
  EXPECT_EQ(Request(port, "/debug/pprof/profile?seconds=1").status, 500);
  pprof.stopPProf();
  client.join();
  // The interrupted request still gets a proper reply holding at least the five header words, not
  // a broken connection.
  EXPECT_EQ(profile.status, 200);
  EXPECT_GE(profile.body.size(), 5 * sizeof(uintptr_t));
}

// On Linux two listeners that both set SO_REUSEPORT can bind one address and split its
// connections. The second server must fail to bind instead.
TEST_F(PProfTest, ASecondServerOnTheSameAddressDoesNotShareThePort) {
  PProf first(config, logger);
  first.togglePProf();
  ASSERT_TRUE(first.started());
  // Both servers write to the same log, so the failure line must be absent here for the later
  // match to belong to the second.
  ASSERT_EQ(logs.Text().find("unable to start pprof server"), std::string::npos) << logs.Text();

  PProf second(config, logger);
  second.togglePProf();
  EXPECT_NE(logs.Text().find("unable to start pprof server"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("address already in use"), std::string::npos) << logs.Text();
  // The first one still answers every request.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(port, "/debug/pprof/cmdline").status, 200);
  second.togglePProf();
  first.togglePProf();
}

// A plain listening socket holds the port for the whole test. The failed bind is logged but
// started() turns true, so the next toggle is a stop and not another attempt to start.
TEST_F(PProfTest, AddressInUseIsLoggedAndStillCountsAsStarted) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  PProf pprof(config, logger);
  pprof.togglePProf();
  EXPECT_TRUE(pprof.started());
  EXPECT_NE(logs.Text().find("unable to start pprof server"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("address already in use"), std::string::npos) << logs.Text();
  pprof.togglePProf();
  EXPECT_FALSE(pprof.started());
  ::close(holder);
}

TEST_F(PProfTest, AutostartFollowsTheSetting) {
  for (const bool on : {false, true}) {
    config.Set("debug-autostart", on);
    PProf pprof(config, logger);
    pprof.autostartPProf();
    EXPECT_EQ(pprof.started(), on);
    // With the setting off nothing listens, the connection fails and status keeps its initial 0.
    // The PProf of each round is destroyed at the end of the loop body, which frees the port.
    EXPECT_EQ(Request(port, "/debug/pprof/").status, on ? 200 : 0);
  }
  // The server of the last round was stopped with its owner.
  EXPECT_EQ(Request(port, "/debug/pprof/").connect_errno, ECONNREFUSED);
}

TEST(PProfOptionsTest, OnlyServicesHaveTheProfilingOptions) {
  testing::TestProgram service;
  auto address = service.root().PersistentFlags().Lookup("debug-address");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->GetString(), "localhost:10001");
  auto autostart = service.root().PersistentFlags().Lookup("debug-autostart");
  ASSERT_NE(autostart, nullptr);
  EXPECT_FALSE(autostart->GetBool());

  testing::TestProgram tool(testing::TestProgram::Tool());
  EXPECT_EQ(tool.root().PersistentFlags().Lookup("debug-address"), nullptr);
  EXPECT_EQ(tool.root().PersistentFlags().Lookup("debug-autostart"), nullptr);

  // The delimiter is part of the option names: with "." debug-address becomes debug.address.
  testing::TestProgram::Options dotted;
  dotted.key_delimiter = ".";
  testing::TestProgram with_delimiter(dotted);
  EXPECT_NE(with_delimiter.root().PersistentFlags().Lookup("debug.address"), nullptr);

  // The environment reaches the setting like any other key.
  service.env["DEBUG_ADDRESS"] = "127.0.0.1:1";
  service.watch = {"debug-address"};
  ASSERT_TRUE(service.Execute({}));
  EXPECT_EQ(service.seen["debug-address"], "127.0.0.1:1");
}

}  // namespace
}  // namespace vozava::cli
