// The daemon's start: its one-shot sub-commands, its log lines, its TLS listener and port, and the
// loopback listener, run as the real program from the bundle.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using phone::HttpsClient;
using testing::Daemon;
using testing::Finished;
using testing::pin_in;
using testing::run;
using testing::tavlod_path;
using testing::TempDir;
using testing::wait_for_port;

// A log line of the daemon: UTC time with microseconds, the level in five characters, the text.
std::regex log_line(const std::string& level, const std::string& text) {
  // Both arguments go into the pattern as they are. Callers therefore pad the level themselves ("
  // INFO" but "ERROR") and escape dots and parentheses in the text. The group at the front and the
  // newline at the end make it match a whole line, not a piece of one.
  return std::regex("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z " + level + " " +
                    text + "\n");
}

// A listening socket held by the test, as another program would hold it; -1 when it cannot bind.
int occupy(uint32_t address, uint16_t port) {
  // Close-on-exec keeps the daemon, started later by this process, from inheriting the socket. On
  // success the caller owns the descriptor and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  // The address comes in host byte order, as INADDR_LOOPBACK is defined, and is turned round here
  // like the port.
  endpoint.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder of the daemon's secret store under `home` ("" before the daemon made it).
std::filesystem::path secret_store(const std::string& home) {
  namespace fs = std::filesystem;
  // With an error code the walk over a missing folder is simply empty instead of throwing, and the
  // function returns an empty path.
  std::error_code ec;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(home) / "Library/Keychains/tavlo", ec)) {
    // The store is recognised by an item it holds, so the tests needn't know what the folders in
    // between are called.
    if (entry.path().filename() == "tls-key") return entry.path().parent_path();
  }
  return {};
}

// Writes `text` to `path` as a save that a kill cut off an hour ago left it.
void write_hour_old(const std::filesystem::path& path, const std::string& text) {
  // The unnamed stream is flushed and closed at the end of this statement. Were it still open
  // below, its late write would set the modification time back to now.
  std::ofstream(path) << text;
  // Access time first, then modification time, both 3600 seconds in the past.
  struct timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), an_hour_ago, 0);
}

// Each call is a new process, so a code that comes back the same was read from what is stored
// under `home`.
Finished access_code(const std::string& home, std::vector<std::string> args = {"access-code"}) {
  return run(tavlod_path(), args, {{"HOME", home}});
}

TEST(AccessCode, PrintsOneUrlSafeCodeAndNothingElse) {
  TempDir home;
  auto created = access_code(home.path());
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.err, "");
  EXPECT_TRUE(std::regex_match(created.out, std::regex("[A-Za-z0-9_-]{32}\n"))) << created.out;
  // Further arguments change nothing, and the stored code is printed again.
  auto again = access_code(home.path(), {"access-code", "extra", "words"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, created.out);
}

TEST(AccessCode, TwoRunsAtOnceAgreeOnOneCode) {
  TempDir home;
  // Both processes start in an empty home, so each may find no code and set out to make one. The
  // async policy gives each call its own thread; without it they could run one after the other and
  // no race would be tested.
  auto first = std::async(std::launch::async, [&] { return access_code(home.path()); });
  auto second = std::async(std::launch::async, [&] { return access_code(home.path()); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  // 32 characters and the newline. Without this check two empty outputs would also count as equal.
  EXPECT_EQ(a.out.size(), 33u);
  EXPECT_EQ(a.out, b.out);
}

TEST(AccessCode, UnusableHomeFailsWithStatusOne) {
  TempDir dir;
  // A home folder below a regular file cannot be created, not even by root.
  std::ofstream(dir.path() + "/file") << "x";
  auto result = access_code(dir.path() + "/file/home");
  EXPECT_EQ(result.status, 1);
  // Nothing may reach standard output on failure, where a caller expects the code.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("tavlod: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

TEST(Probe, PrintsEverySectionAndSucceeds) {
  TempDir home;
  // The system root points at the empty home, so the probe finds no hardware there whatever
  // machine runs the test. The missing sources are reported as unavailable and don't make the
  // command fail.
  auto result =
      run(tavlod_path(), {"probe"}, {{"HOME", home.path()}, {"TAVLO_SYSTEM_ROOT", home.path()}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("HID: unavailable\n"), std::string::npos);
  EXPECT_NE(result.out.find("SMC: unavailable\n"), std::string::npos);
  EXPECT_NE(result.out.find("IOReport: unavailable\n"), std::string::npos);
  EXPECT_NE(result.out.find("Combined: "), std::string::npos);
}

TEST(Server, LogsItsPinAndServesHttpsOverTls13And12) {
  TempDir home;
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort))
      << daemon.process().out() << daemon.process().err();
  std::string log = daemon.process().out();
  EXPECT_TRUE(std::regex_search(log, log_line(" INFO", "TLS certificate pin [0-9a-f]{64}")));
  EXPECT_TRUE(
      std::regex_search(log, log_line(" INFO", "tavlod 1\\.0\\.0 listening on https://:8777")))
      << log;
  std::string pin = pin_in(log);

  // These are the protocol's own version numbers for TLS 1.3 and TLS 1.2. Setting the minimum and
  // maximum to the same value leaves the client nothing else to negotiate.
  for (int version : {0x0304, 0x0303}) {
    SCOPED_TRACE(version);
    HttpsClient::TlsOptions options;
    options.pin = pin;
    options.min_version = options.max_version = version;
    auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
    ASSERT_TRUE(phone) << phone.error().message;
    EXPECT_EQ((*phone)->tls_version(), version == 0x0304 ? "TLSv1.3" : "TLSv1.2");
    auto reply = (*phone)->request("GET", "/health");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"ok":true,"service":"tavlod","version":"1.0.0","api":1})");
    // The connection stays open for the next request.
    auto second = (*phone)->request("GET", "/health");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->status, 200u);
  }
}

TEST(Server, AnswersCurlAndOpensslClients) {
  TempDir home;
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  struct CurlCase {
    std::string flags;
    std::string expected;
  };
  // The expected text is the status and the HTTP version curl ended up with. Over TLS curl offers
  // HTTP/2 unless told otherwise, so the cases that name just a TLS version also end with 2.
  for (const auto& c :
       {CurlCase{"--tlsv1.2 --tls-max 1.2", "200 2"}, CurlCase{"--tlsv1.3", "200 2"},
        CurlCase{"--http2", "200 2"}, CurlCase{"--http1.1", "200 1.1"}}) {
    SCOPED_TRACE(c.flags);
    // The shell splits the flags into words. -k accepts a certificate that no authority has
    // signed, and -o /dev/null leaves just the -w text in the output.
    auto result = run("/bin/sh",
                      {"-c", "curl -sk -o /dev/null -w '%{http_code} %{http_version}' " + c.flags +
                                 " https://127.0.0.1:8777/health"},
                      {});
    EXPECT_EQ(result.out, c.expected);
  }
  // nghttp speaks HTTP/2 alone and prints the body, so this also checks the content of an HTTP/2
  // answer.
  auto nghttp = run("/usr/bin/nghttp", {"https://127.0.0.1:8777/health"}, {});
  EXPECT_EQ(nghttp.out, R"({"ok":true,"service":"tavlod","version":"1.0.0","api":1})");
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // The input ends as soon as printf has written the request; -ign_eof keeps openssl reading the
    // answer after that. "Connection: close" makes the server end the connection, without which
    // the command would wait on. -quiet leaves out the session details, so the output starts with
    // the status line.
    auto result = run("/bin/sh",
                      {"-c",
                       "printf 'GET /health HTTP/1.1\\r\\nHost: x\\r\\nConnection: "
                       "close\\r\\n\\r\\n' | openssl s_client -quiet -ign_eof " +
                           version + " -connect 127.0.0.1:8777 2>/dev/null"},
                      {});
    EXPECT_EQ(result.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.out;
  }
}

TEST(Server, KeepsItsPinAcrossRestarts) {
  TempDir home;
  std::string first_pin;
  {
    // The inner scope ends the first daemon before the next one starts. Two at once in one home
    // would make the second exit with status 1.
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
    first_pin = pin_in(daemon.process().out());
  }
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  EXPECT_EQ(pin_in(daemon.process().out()), first_pin);
  HttpsClient::TlsOptions options;
  options.pin = first_pin;
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
  EXPECT_TRUE(phone) << phone.error().message;
}

// Help and mistyped commands make nothing: no keys, no settings, no server.
TEST(Commands, HelpPrintsTheUsageAndAnUnknownCommandFailsWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  // Commands are matched by case, so "Probe" is unknown though "probe" exists. An empty argument
  // is not the same as none and is refused too, while words after --help are ignored.
  for (const Case& c : {Case{{"--help"}, 0, true}, Case{{"-h"}, 0, true}, Case{{"help"}, 0, true},
                        Case{{"--help", "serve"}, 0, true}, Case{{"Probe"}, 2, false},
                        Case{{"--port", "8777"}, 2, false}, Case{{""}, 2, false}}) {
    SCOPED_TRACE(c.args.front());
    TempDir home;
    // The time limit is there for a command that wrongly starts the server, which would not end by
    // itself.
    auto finished = run(tavlod_path(), c.args, {{"HOME", home.path()}}, 10s);
    EXPECT_EQ(finished.status, c.status);
    const std::string& usage = c.usage_on_stdout ? finished.out : finished.err;
    EXPECT_NE(usage.find("usage: tavlod [command]\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("access-code"), std::string::npos) << usage;
    if (c.usage_on_stdout) {
      EXPECT_EQ(finished.err, "");
    } else {
      // The message names the first argument alone: "--port 8777" is reported as unknown command
      // "--port".
      EXPECT_EQ(finished.err.rfind("tavlod: unknown command \"" + c.args.front() + "\"\n", 0), 0u)
          << finished.err;
      EXPECT_EQ(finished.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

// A save that a kill cut off leaves its temporary file in the secret store; the next start
// removes it.
TEST(Server, RemovesTheSecretStoresStaleTemporariesAtStart) {
  namespace fs = std::filesystem;
  TempDir home;
  fs::path items;
  {
    // This first run exists to create the secret store, and it has to end before a leftover is put
    // there for the next start to find.
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
    items = secret_store(home.path());
  }
  ASSERT_FALSE(items.empty());
  const fs::path stale = items / "elevations.tmp-0123456789ab";
  write_hour_old(stale, "{\"half\":");

  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  EXPECT_FALSE(fs::exists(stale));
  // The cleanup removes the temporary and leaves the real items in place.
  EXPECT_TRUE(fs::exists(items / "tls-key"));
}

TEST(Server, GoesOnWithoutTheLoopbackListenerWhenItsPortIsTaken) {
  // The port is taken before the daemon starts, and on the loopback address, the one its local
  // listener needs.
  int taken = occupy(INADDR_LOOPBACK, loopback::kDaemonPort);
  ASSERT_GE(taken, 0);
  TempDir home;
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  // The failure is a warning and not an error: the daemon goes on, and the phone's port must still
  // answer below.
  EXPECT_TRUE(daemon.process().wait_for_out(" WARN local listener :8779 failed: ", 5s))
      << daemon.process().out();
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);
  auto reply = (*phone)->request("GET", "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  ::close(taken);
}

TEST(Server, ServesTheLoopbackRouterInPlainHttp) {
  TempDir home;
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  // Readiness above was awaited on the phone's port, so the loopback listener needs a wait of its
  // own.
  ASSERT_TRUE(wait_for_port(loopback::kDaemonPort));
  auto app = HttpsClient::connect_plain(loopback::kDaemonPort);
  ASSERT_TRUE(app);
  std::string code = access_code_of(home.path());
  // The request carries the right access code, so the 404 is about the path and not about
  // permission.
  auto reply = (*app)->request("GET", "/local/nothing-here", {{"X-Access-Code", code}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(daemon.process().out().find("local listener"), std::string::npos);
}

// A second daemon of the same user, as a service manager or a person starts it while one runs,
// ends at once and touches nothing of the first's: not the settings save it has in flight, not
// the secret store's temporaries.
TEST(Server, ASecondDaemonOfTheUserEndsWithStatusOneAndChangesNothing) {
  namespace fs = std::filesystem;
  TempDir home;
  Daemon first(home.path());
  ASSERT_TRUE(first.wait_ready(loopback::kDefaultPhonePort));
  const fs::path settings = fs::path(home.path()) / "Library/Application Support/Tavlo";
  const fs::path saving = settings / "server.json.tmp-0123456789ab";
  std::ofstream(saving) << "{\"paired\":";
  fs::path items = secret_store(home.path());
  ASSERT_FALSE(items.empty());
  const fs::path secret_saving = items / "elevations.tmp-0123456789ab";
  // An hour-old temporary is what a starting daemon clears away. If this one survives, the second
  // daemon stopped before it reached that cleanup.
  write_hour_old(secret_saving, "{");
  const std::string lock = settings / "tavlod.lock";
  EXPECT_EQ(std::filesystem::status(lock).permissions(), fs::perms(0600));

  // By hand in a terminal, and as the service manager runs it, both output streams in its log.
  Daemon second(home.path());
  auto status = second.process().wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string sentence = "another tavlod is already running (pid " +
                               std::to_string(first.process().pid()) +
                               "); this one exits and changes nothing";
  // The comparison covers the whole of standard error, so nothing else may be printed there.
  EXPECT_EQ(second.process().err(), "tavlod: " + sentence + "\n");
  const std::string log = home.path() + "/tavlod.log";
  auto managed = run("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>&1", tavlod_path(), log},
                     {{"HOME", home.path()}});
  EXPECT_EQ(managed.status, 1);
  std::string logged = testing::readText(log);
  // With both streams going to one file, the sentence appears as a log line with time and level
  // instead of the "tavlod: " form.
  EXPECT_TRUE(std::regex_search(
      logged, log_line("ERROR",
                       "another tavlod is already running \\(pid [0-9]+\\); this one "
                       "exits and changes nothing")))
      << logged;
  // One newline means one line: the sentence must not appear once for each stream in the shared
  // file.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

  EXPECT_TRUE(fs::exists(saving));
  EXPECT_TRUE(fs::exists(secret_saving));
  // The second daemon must end before it gets as far as its certificate.
  EXPECT_EQ(second.process().out().find("TLS certificate pin"), std::string::npos);
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone) << phone.error().message;
  EXPECT_EQ((*phone)->request("GET", "/health")->status, 200u);
}

// Another program holds the port: in another user's home here, so that only the port is shared.
TEST(Server, ASecondDaemonSaysThePortIsInUseAndEndsWithStatusOne) {
  TempDir home;
  TempDir other_home;
  Daemon first(home.path());
  ASSERT_TRUE(first.wait_ready(loopback::kDefaultPhonePort));
  // A home of its own means the first daemon's lock file isn't in the way, so this one gets as far
  // as binding the port.
  Daemon second(other_home.path());
  auto status = second.process().wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.process().err(), "tavlod: port 8777 is in use: is another tavlod running?\n");
  // It never claimed to listen.
  EXPECT_EQ(second.process().out().find("listening on"), std::string::npos)
      << second.process().out();

  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone) << phone.error().message;
  auto reply = (*phone)->request("GET", "/health");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u);
}

TEST(Server, ClosesAClientThatNeverStartsTheHandshake) {
  TempDir home;
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  // A bare TCP connection that never sends a byte, so the handshake can't begin.
  int fd = testing::connectLoopback(loopback::kDefaultPhonePort);
  ASSERT_GE(fd, 0);
  // The handshake limit is 10 s; the read gives up well after that.
  timeval timeout{40, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  // recv gives 0 when the daemon closes the connection in order. If it never does, the receive
  // timeout ends the wait after 40 s with -1, and the test fails instead of hanging.
  ssize_t n = ::recv(fd, &byte, 1, 0);
  EXPECT_EQ(n, 0) << "the connection was not closed (errno " << errno << ")";
  ::close(fd);
}

TEST(Routers, AnswerThePhoneAndTheAppOverTheirListeners) {
  TempDir home;
  const std::string token = "e2e-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e2", token, true, 4102444800, "", 0, "", ""}});
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));

  // curl decodes the gzip the phone router sends when asked.
  auto compressed =
      run("/bin/sh", {"-c", "curl -sk --compressed -D - https://127.0.0.1:8777/health"}, {});
  // "-D -" writes the headers to the same output as the decoded body, so one string serves for all
  // three checks.
  EXPECT_NE(compressed.out.find("content-encoding: gzip\r\n"), std::string::npos) << compressed.out;
  EXPECT_NE(compressed.out.find("vary: accept-encoding\r\n"), std::string::npos);
  EXPECT_NE(compressed.out.find(R"({"ok":true,"service":"tavlod","version":"1.0.0","api":1})"),
            std::string::npos);

  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);
  auto head = (*phone)->request("HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // HEAD reports the length that GET's body would have: the health JSON is 56 bytes long. The body
  // itself is left out.
  EXPECT_EQ(head->header("content-length"), "56");
  EXPECT_EQ(head->body, "");
  const phone::HeaderList bearer{{"Authorization", "Bearer " + token}};
  // The same request is sent without and then with the token. It gives 401 first and 405 second,
  // so a stranger is turned away before the method is looked at and doesn't learn which methods
  // the path takes.
  auto unpaired = (*phone)->request("POST", "/api/status");
  ASSERT_TRUE(unpaired);
  EXPECT_EQ(unpaired->status, 401u);
  auto wrong_method = (*phone)->request("POST", "/api/status", bearer);
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405u);
  EXPECT_EQ(wrong_method->header("allow"), "GET,HEAD");
  // 3 << 20 is 3,145,728 bytes, more than the router will buffer. The client must still receive
  // the 413 and its body, not just a broken connection.
  auto too_large = (*phone)->request("POST", "/api/elevate", bearer, std::string(3 << 20, 'x'));
  ASSERT_TRUE(too_large) << too_large.error().message;
  EXPECT_EQ(too_large->status, 413u);
  EXPECT_EQ(too_large->body,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})");

  ASSERT_TRUE(wait_for_port(loopback::kDaemonPort));
  auto app = HttpsClient::connect_plain(loopback::kDaemonPort);
  ASSERT_TRUE(app);
  std::string code = access_code_of(home.path());
  // The connection comes from this machine and the code is right; the Host header alone is
  // foreign, and that is enough for the 403. The next request differs in having a loopback Host,
  // and gets as far as the 404.
  auto foreign =
      (*app)->request("GET", "/local/status", {{"Host", "10.0.0.5:8779"}, {"X-Access-Code", code}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403u);
  EXPECT_EQ(foreign->body, R"({"error":"loopback only"})");
  auto unknown = (*app)->request("GET", "/local/nothing",
                                 {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", code}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
}

// `env` is the raw text given to the daemon, `port` is where the test then connects, with 0 for no
// connection, and `logged` is the port as the log must show it.
struct PortCase {
  const char* env;
  uint16_t port;
  const char* logged;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PortCase. Failures then show the setting instead of raw bytes.
void PrintTo(const PortCase& c, std::ostream* os) {
  *os << "TAVLOD_PORT=" << c.env;
}

class ServerPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ServerPort, ComesFromTavlodPort) {
  TempDir home;
  Daemon daemon(home.path(), {{"TAVLOD_PORT", GetParam().env}});
  ASSERT_TRUE(daemon.process().wait_for_out("listening on https://"));
  // The newline is part of the search, so a longer number that merely begins with the expected
  // digits doesn't match.
  EXPECT_NE(
      daemon.process().out().find(std::string("listening on https://:") + GetParam().logged + "\n"),
      std::string::npos)
      << daemon.process().out();
  // With port 0 the system picks a free port, while the log line still says 0, so the test has no
  // number to connect to.
  if (GetParam().port != 0) {
    ASSERT_TRUE(wait_for_port(GetParam().port));
    auto phone = HttpsClient::connect_tls(GetParam().port);
    ASSERT_TRUE(phone) << phone.error().message;
    EXPECT_EQ((*phone)->request("GET", "/health")->status, 200u);
  }
}

// A leading plus is accepted, so "+8800" means 8800, while text that is no number falls back to
// 8777. The names are built from the index because GoogleTest allows no characters such as "+" in
// them.
INSTANTIATE_TEST_SUITE_P(Cases, ServerPort,
                         ::testing::Values(PortCase{"8800", 8800, "8800"},
                                           PortCase{"+8800", 8800, "8800"},
                                           PortCase{"abc", 8777, "8777"}, PortCase{"0", 0, "0"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace tavlo::e2e
