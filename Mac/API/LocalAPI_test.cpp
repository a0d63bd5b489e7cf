/*
 * Drives a LocalAPI over real loopback sockets and compares its answers, often byte for byte, so
 * that header order and lengths are pinned along with the status. The base fixture registers the
 * routes; one derived fixture starts the server with the ordinary idle limit, another with a short
 * one. Requests go through roundTrip or over a socket held open by hand, and log lines are read
 * back through TempHome. The servers share one fixed port, so two server tests cannot run at once
 * on the same machine. The closing tests call APIResponse and APIRequest directly, with no server.
 */
#include "Mac/API/LocalAPI.h"

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/Runtime.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::roundTrip;
using testing::TempHome;
// Near misses are cut from this code: its first 10 characters ("right-code") and the whole code
// with an "x" added must both be refused.
constexpr const char* kCode = "right-code-0123456789abcdefghijk";

// The lengths in these fixed replies are counted by hand: {"error":"forbidden"} is 21 bytes. A
// change to the text must change the number too.
std::string forbidden() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
         "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"forbidden\"}";
}

std::string loopbackOnly() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 25\r\n"
         "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"loopback only\"}";
}

std::string notFound() {
  return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
         "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"not found\"}";
}

// Takes what follows the first blank line; the 4 skips CR LF CR LF. A reply with no complete head
// gives an empty string, so it fails a comparison with an expected body.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Echoes what the handler was given, so the parsing rules show in the response.
APIResponse echo(const APIRequest& request) {
  // ordered_json keeps keys in the order they are added, where plain json sorts them. The tests
  // compare the dumped text, so the order here is part of the expectation.
  nlohmann::ordered_json out;
  out["method"] = request.method;
  out["path"] = request.path;
  out["query"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.query) out["query"][name] = value;
  out["body"] = request.body;
  // The key is looked up in lower case because the head parser lowers header names. It is left out
  // when the header is absent, so that other expectations need not mention it.
  if (auto thing = request.headers.find("x-thing"); thing != request.headers.end()) {
    out["thing"] = thing->second;
  }
  return APIResponse::json(out);
}

// Builds the server with its routes but does not start it, so that a test can first take the port
// or otherwise prepare the ground. The derived fixtures call start() in their constructors, after
// the routes are in place.
class LocalAPITest : public ::testing::Test {
 protected:
  // The app's own idle limit unless a test of silence asks for a short one: a client that is
  // sending must never meet it, however slowly a loaded machine lets it start.
  explicit LocalAPITest(std::chrono::milliseconds idleLimit = LocalAPI::Options{}.idleLimit)
      : api_(options(idleLimit)) {
    api_.route("POST", "/echo", echo);
    api_.route("GET", "/ok", [](const APIRequest&) { return APIResponse::json({{"ok", true}}); });
    api_.route("GET", "/image", [](const APIRequest&) {
      APIResponse response;
      // The same status as the partial download but on a whole response, where the expected status
      // line reads "206 Status" and not "206 Partial Content".
      response.status = 206;
      response.contentType = "image/png";
      response.headers = {{"ETag", "\"7\""}, {"Cache-Control", "no-store"}};
      return response;
    });
    // The return type is spelled out because a lambda that does nothing but throw would be deduced
    // to return void.
    api_.route("GET", "/throws",
               [](const APIRequest&) -> APIResponse { throw std::runtime_error("boom"); });
    api_.streamRoute("GET", "/download",
                     [](const APIRequest& request, std::shared_ptr<APIStream> stream) {
                       int status = request.query.count("partial") ? 206 : 200;
                       // The head promises 10 bytes, which the two 5-byte chunks below fill
                       // exactly.
                       stream->head(status, {{"Content-Type", "text/plain"}}, 10);
                       // The second chunk is sent from the first one's callback, which keeps them
                       // in order. The callbacks hold the shared pointer, so the stream outlives
                       // this handler; a failed send ends the chain there.
                       stream->send("01234", [stream](bool sent) {
                         if (!sent) return;
                         stream->send("56789", [stream](bool) { stream->finish(); });
                       });
                     });
    api_.streamRoute("PUT", "/upload",
                     [this](const APIRequest&, std::shared_ptr<APIStream> stream) {
                       uploads_++;
                       // Bytes that arrived together with the head are in `initial` and must go in
                       // first, or the size and hash would miss the start of the body. The string
                       // is shared because the reads go on after this handler returns.
                       auto body = std::make_shared<std::string>(stream->initial);
                       readUpload(stream, body);
                     });
  }

  static LocalAPI::Options options(std::chrono::milliseconds idleLimit) {
    LocalAPI::Options options;
    options.port = loopback::kLocalApiPort;
    // The code is supplied through a callable, not as a fixed string.
    options.accessCode = [] { return std::string(kCode); };
    options.idleLimit = idleLimit;
    // Short enough for the listener's retry to fall well inside the 5 s that the port test allows
    // for connecting.
    options.restartDelay = 1s;
    return options;
  }

  // Reads the body as a chain: a chunk is appended and the next read requested from its callback,
  // until an empty optional marks the end and the answer is sent. The size and hash in that answer
  // let a test check the whole body without sending it back.
  void readUpload(std::shared_ptr<APIStream> stream, std::shared_ptr<std::string> body) {
    stream->readBody([this, stream, body](std::optional<std::string> chunk) {
      if (chunk) {
        body->append(*chunk);
        readUpload(stream, body);
        return;
      }
      api_.respond(*stream, APIResponse::json({{"bytes", body->size()},
                                               {"declared", stream->length},
                                               {"sha", sha256_hex(*body)}}));
    });
  }

  // Drops the socket error that roundTrip also reports; tests that care how the connection ended
  // call roundTrip themselves.
  std::string request(const std::string& bytes) {
    return roundTrip(loopback::kLocalApiPort, bytes).bytes;
  }

  // Declared before api_, so the home and the counter are built first and destroyed last: the
  // server logs to the one and its upload handler writes the other through `this`.
  TempHome home_;
  // Atomic because the upload handler raises it away from the test's thread, which reads it.
  std::atomic<int> uploads_ = 0;
  LocalAPI api_;
};

class StartedLocalAPITest : public LocalAPITest {
 protected:
  StartedLocalAPITest() { api_.start(); }
};

// With 300 ms a client that goes silent is dropped quickly enough to test. Tests that send in
// steps stay with the ordinary limit, since a slow machine could pause longer than this.
class QuicklyIdleLocalAPITest : public LocalAPITest {
 protected:
  QuicklyIdleLocalAPITest() : LocalAPITest(300ms) { api_.start(); }
};

// Comparing the whole reply fixes the order of the headers as well as their values. Host is given
// without a port here, which is accepted like the form with one.
TEST_F(StartedLocalAPITest, AnswersARouteByteForByteAndLogsThatItListens) {
  std::string code = kCode;
  EXPECT_EQ(request("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + code + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(countOf(home_.logText(), "  local API listening on 127.0.0.1:8781\n"), 1);
}

// A bad code on an unknown path must give 403 and not 404, so the answer does not tell a caller
// without the code which routes exist. With the right code the same path gives 404.
TEST_F(StartedLocalAPITest, ChecksTheAccessCodeBeforeLookingUpTheRoute) {
  struct Case {
    std::string head;
    std::string expected;
  };
  std::string code = kCode;
  // The repeated-code cases depend on counting the header lines: the parsed head keeps the last
  // value, so "wrong" followed by the right code would otherwise pass. Even the right code sent
  // twice is refused.
  const Case cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n", forbidden()},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\n", forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code.substr(0, 10) + "\r\n",
       forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "x\r\n", forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: \r\n", forbidden()},
      {"GET /download HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\n", forbidden()},
      // Refused from the head alone: the declared body never comes.
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\nContent-Length: "
       "100\r\n",
       forbidden()},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n",
       notFound()},
      // Method and path match exactly.
      {"get /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n", notFound()},
      {"GET /ok/ HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n", notFound()},
      {"POST /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n", notFound()},
      // As on the daemon's loopback router: one Host that names this machine, no Origin, one
      // code.
      {"GET /ok HTTP/1.1\r\nX-Access-Code: " + code + "\r\n", loopbackOnly()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781@evil.com\r\nX-Access-Code: " + code + "\r\n",
       loopbackOnly()},
      {"GET /ok HTTP/1.1\r\nHost: evil.com\r\nX-Access-Code: " + code + "\r\n", loopbackOnly()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nHost: evil.com\r\nX-Access-Code: " + code +
           "\r\n",
       loopbackOnly()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nOrigin: http://localhost:8080\r\n"
       "X-Access-Code: " +
           code + "\r\n",
       forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\nX-Access-Code: " +
           code + "\r\n",
       forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
           "\r\nX-Access-Code: " + code + "\r\n",
       forbidden()},
      {"GET /ok HTTP/1.1\r\nHost: localhost\r\nX-Access-Code: " + code + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"ok\":true}"},
      // Header names match in any case.
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-ACCESS-CODE: " + code + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    // The heads above stop after their last header line, so this CR LF forms the blank line that
    // ends them.
    auto received = roundTrip(loopback::kLocalApiPort, c.head + "\r\n");
    EXPECT_EQ(received.bytes, c.expected) << c.head;
    // Zero means that reading ended without a socket error, so the refusal closed the connection
    // in an orderly way.
    EXPECT_EQ(received.error, 0) << c.head;
  }
}

TEST_F(StartedLocalAPITest, WhilePausedRefusesThePhonesRoutesBeforeTheirHandlersOrBodies) {
  // Atomic because the server's threads read the flag and raise the counter while the test changes
  // the one and checks the other.
  std::atomic<bool> paused = true;
  std::atomic<int> ran = 0;
  api_.route("POST", "/api/apps/launch", [&](const APIRequest&) {
    ++ran;
    return APIResponse::json({{"ok", true}});
  });
  api_.streamRoute("GET", "/api/fs/get", [&](const APIRequest&, std::shared_ptr<APIStream> stream) {
    ++ran;
    api_.respond(*stream, APIResponse::json({{"ok", true}}));
  });
  api_.route("GET", "/internal/capabilities", [](const APIRequest&) {
    return APIResponse::json({{"ok", true}});
  });
  // The server is given a question to ask, not a state, which is why flipping the flag below takes
  // effect without a restart.
  api_.refuseWhilePaused([&] { return paused.load(); });

  const std::string code = kCode;
  const std::string pausedReply =
      "HTTP/1.1 423 Locked\r\nContent-Type: application/json\r\nContent-Length: 47\r\n"
      "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n"
      "{\"error\":\"Remote access is paused on the Mac.\"}";
  // By default only the blank line follows the code. A caller with a body passes its
  // Content-Length line, the blank line and the body as `rest`.
  auto send = [&](const std::string& line, const std::string& rest = "\r\n") {
    return request(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + code + "\r\n" + rest);
  };
  // The declared body never comes: the refusal does not wait for it.
  EXPECT_EQ(send("POST /api/apps/launch", "Content-Length: 100\r\n\r\n"), pausedReply);
  EXPECT_EQ(send("GET /api/fs/get?path=%2Fetc%2Fhostname"), pausedReply);
  // %66 is "f", so this is /api/fs/get once decoded. The pause has to be judged on the decoded
  // path, or an escape would get round it.
  EXPECT_EQ(send("GET /api/%66s/get"), pausedReply);
  // The daemon's own routes, routes outside the phone's paths, and unknown paths as ever.
  EXPECT_EQ(bodyOf(send("GET /internal/capabilities")), R"({"ok":true})");
  EXPECT_EQ(bodyOf(send("GET /ok")), R"({"ok":true})");
  // The pause does not hide a missing route: a path under /api with nothing registered still gives
  // 404, not 423.
  EXPECT_EQ(send("GET /api/nowhere"), notFound());
  EXPECT_EQ(ran, 0);

  paused = false;
  EXPECT_EQ(bodyOf(send("POST /api/apps/launch", "Content-Length: 2\r\n\r\n{}")), R"({"ok":true})");
  EXPECT_EQ(bodyOf(send("GET /api/fs/get")), R"({"ok":true})");
  // One run for each of the two phone routes, both after the pause was lifted.
  EXPECT_EQ(ran, 2);
}

// With no code configured nothing may get in, whatever the request carries. The second request
// sends the header without a value, which a bare comparison with the configured code would take
// for a match.
TEST(LocalAPIWithoutCode, RefusesEveryRequest) {
  TempHome home;
  // The port is left at its default, which the requests below expect to be kLocalApiPort.
  LocalAPI::Options options;
  options.accessCode = [] { return std::string(); };
  LocalAPI api(options);
  api.route("GET", "/ok", [](const APIRequest&) { return APIResponse::json({{"ok", true}}); });
  api.start();
  EXPECT_EQ(roundTrip(loopback::kLocalApiPort,
                      "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: anything\r\n\r\n")
                .bytes,
            forbidden());
  EXPECT_EQ(roundTrip(loopback::kLocalApiPort,
                      "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code:\r\n\r\n")
                .bytes,
            forbidden());
}

TEST_F(StartedLocalAPITest, ReadsTheRequestAsTheDaemonSendsIt) {
  struct Case {
    std::string name;
    std::string bytes;  // the head without the access code, CR LF CR LF and any body
    nlohmann::ordered_json expected;
  };
  using J = nlohmann::ordered_json;
  // Builds the expected reply with its keys in the order that `echo` adds them. A null `thing`
  // means the key is absent, not that it is present as null.
  auto echoed = [](std::string path, J query, std::string body, J thing = nullptr) {
    J out = {{"method", "POST"}, {"path", path}, {"query", query}, {"body", body}};
    if (!thing.is_null()) out["thing"] = thing;
    return out;
  };
  const Case cases[] = {
      {"plus is a blank, escapes decode, no value is empty",
       "POST /echo?a=b+c&d=%2B&e HTTP/1.1\r\n\r\n",
       echoed("/echo", {{"a", "b c"}, {"d", "+"}, {"e", ""}}, "")},
      {"the last of equal names wins", "POST /echo?a=1&a=2 HTTP/1.1\r\n\r\n",
       echoed("/echo", {{"a", "2"}}, "")},
      {"query text that does not decode to UTF-8 stays as sent",
       "POST /echo?x=%FF+1&%C3%A9=%C3%A9 HTTP/1.1\r\n\r\n",
       echoed("/echo", {{"x", "%FF+1"}, {"\u00e9", "\u00e9"}}, "")},
      {"the path is percent-decoded", "POST /ec%68o HTTP/1.1\r\n\r\n",
       echoed("/echo", J::object(), "")},
      {"several blanks in the request line", "POST   /echo    HTTP/1.1\r\n\r\n",
       echoed("/echo", J::object(), "")},
      {"no protocol version", "POST /echo\r\n\r\n", echoed("/echo", J::object(), "")},
      {"the body is content-length bytes; the rest is ignored",
       "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello, and more",
       echoed("/echo", J::object(), "hello")},
      {"the later content-length counts",
       "POST /echo HTTP/1.1\r\nContent-Length: 100\r\ncontent-length: 3\r\n\r\nabcdef",
       echoed("/echo", J::object(), "abc")},
      {"a negative content-length is no body",
       "POST /echo HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", echoed("/echo", J::object(), "")},
      {"a content-length that is no number is no body",
       "POST /echo HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", echoed("/echo", J::object(), "")},
      {"names in lower case, values trimmed, lines without a colon skipped",
       "POST /echo HTTP/1.1\r\nnonsense\r\nX-Thing: \t one: two \t\r\n\r\n",
       echoed("/echo", J::object(), "", "one: two")},
      {"a later header line replaces an earlier one",
       "POST /echo HTTP/1.1\r\nx-thing: 1\r\nX-THING: 2\r\n\r\n",
       echoed("/echo", J::object(), "", "2")},
  };
  std::string code = kCode;
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    // The first CR LF ends the request line, so the two headers go in directly after it. This also
    // works for "POST /echo" followed by a blank line: the insertion lands between the two line
    // ends.
    bytes.insert(bytes.find("\r\n") + 2, "Host: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n");
    std::string response = request(bytes);
    // 15 characters cover the status line up to "OK"; the rest of the head is pinned by other
    // tests.
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(bodyOf(response), c.expected.dump()) << c.name;
  }
}

// The echo handler treats its body as plain text, so the 400 has to come from the server before
// the handler runs. It is the depth that is refused: the echo test sends "hello", which is not
// JSON, and gets 200.
TEST_F(StartedLocalAPITest, RefusesABodyNestedTooDeepAndServesOn) {
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // The first body closes its 100,000 objects and is well-formed apart from its depth. The second
  // is 200,000 opening brackets with no end, so the depth must be noticed without relying on a
  // complete document.
  objects += "0" + std::string(100'000, '}');
  std::string code = kCode;
  for (const std::string& body : {objects, std::string(200'000, '[')}) {
    EXPECT_EQ(request("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
              "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"invalid JSON\"}");
  }
  EXPECT_EQ(countOf(home_.logText(),
                    "  local API: refused a JSON body nested deeper than 256 levels: POST /echo\n"),
            2);
  // A further request shows that the two deep bodies did not bring the server down.
  EXPECT_EQ(bodyOf(request("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                           "\r\n\r\n")),
            R"({"ok":true})");
}

TEST_F(StartedLocalAPITest, AssemblesAHeadAndBodyThatArriveInPieces) {
  std::string code = kCode;
  // The cuts fall where a reader could lose its place: inside the path, between the CR and LF of a
  // header line, inside the CR LF CR LF that ends the head, and inside the body.
  const std::string pieces[] = {
      "POST /ec", "ho HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r",
      "\nContent-Length: 6\r\n\r", "\nab", "cdef"};
  int fd = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(fd, 0);
  for (const auto& piece : pieces) {
    ASSERT_TRUE(testing::sendAll(fd, piece));
    // Waits until the piece has been taken before sending the next; otherwise several could pile
    // up in the socket buffer and arrive as one.
    ASSERT_TRUE(testing::waitUntilTaken(fd));
  }
  auto received = testing::receiveAll(fd);
  ::close(fd);
  EXPECT_EQ(bodyOf(received.bytes),
            R"({"method":"POST","path":"/echo","query":{},"body":"abcdef"})");
}

TEST_F(QuicklyIdleLocalAPITest, ClosesWithoutAnswerWhenNoWholeRequestComes) {
  std::string code = kCode;
  struct Case {
    std::string name;
    std::string bytes;
    bool finishSending;  // else the client goes silent and the idle limit ends the connection
  };
  // The first case fails in the head parser, which needs a method and a target; the next two run
  // out of bytes before the head or the body is complete. None gets an error reply, just a closed
  // connection.
  const Case cases[] = {
      {"a request line with only a method", "GET\r\nX-Access-Code: " + code + "\r\n\r\n", true},
      {"a head that never ends",
       "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n", true},
      {"a body shorter than declared",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
           "\r\nContent-Length: 9\r\n\r\nabc",
       true},
      {"a silent client", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n", false},
  };
  for (const auto& c : cases) {
    int fd = testing::connectLoopback(loopback::kLocalApiPort);
    ASSERT_GE(fd, 0);
    testing::sendAll(fd, c.bytes);
    // Closing the sending side tells the server that no more will come while replies can still be
    // read. The silent client skips this, so its connection has to end through the 300 ms limit.
    if (c.finishSending) ::shutdown(fd, SHUT_WR);
    auto received = testing::receiveAll(fd);
    ::close(fd);
    EXPECT_EQ(received.bytes, "") << c.name;
    // EAGAIN is what a receive reports when its timeout passes, so here it would mean that the
    // connection was still open.
    EXPECT_NE(received.error, EAGAIN) << c.name << ": the server never closed";
  }
}

TEST_F(StartedLocalAPITest, DropsARequestThatOutgrowsTheBufferLimit) {
  // A head that never ends: the server keeps reading only up to 64 MiB, then drops the
  // connection, so the client cannot send all of it (the rest is far more than socket buffers
  // hold).
  std::string code = kCode;
  std::string bytes =
      "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\nX-Long: ";
  // 96 MiB goes 32 MiB past the limit, so the send must fail part way.
  bytes.append(96 * 1024 * 1024, 'a');
  int fd = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(testing::sendAll(fd, bytes));
  EXPECT_EQ(testing::receiveAll(fd).bytes, "");
  ::close(fd);
}

// The fixed headers come first and the handler's own follow in the order given. An empty body
// still gets a Content-Length of 0.
TEST_F(StartedLocalAPITest, WritesWholeResponsesInTheFixedLayout) {
  std::string code = kCode;
  EXPECT_EQ(
      request("GET /image HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n\r\n"),
      "HTTP/1.1 206 Status\r\nContent-Type: image/png\r\nContent-Length: 0\r\n"
      "X-Served-By: Tavlo\r\nConnection: close\r\nETag: \"7\"\r\nCache-Control: no-store\r\n"
      "\r\n");
}

TEST_F(StartedLocalAPITest, AHandlerThatThrowsGetsAnInternalError) {
  std::string code = kCode;
  std::string response = request(
      "GET /throws HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n\r\n");
  // 35 characters include the CR after the reason phrase, which shows that nothing follows it on
  // the line.
  EXPECT_EQ(response.substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
  EXPECT_EQ(bodyOf(response), R"({"error":"internal error"})");
  // The exception's text goes to the log; the reply carries just the general error.
  EXPECT_EQ(countOf(home_.logText(), "local API: GET /throws failed: boom\n"), 1);
}

TEST_F(StartedLocalAPITest, StreamsADownload) {
  std::string code = kCode;
  // A streamed head has its own layout: Content-Length comes first, and the content type is among
  // the handler's headers at the end.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Served-By: Tavlo\r\n"
      "Connection: close\r\nContent-Type: text/plain\r\n\r\n0123456789";
  EXPECT_EQ(request("GET /download HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                    "\r\n\r\n"),
            head);
  // A query name without "=" is stored with an empty value, so the handler's count("partial")
  // finds it.
  EXPECT_EQ(request("GET /download?partial HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " +
                    code + "\r\n\r\n")
                .substr(0, 30),
            "HTTP/1.1 206 Partial Content\r\n");
}

TEST_F(StartedLocalAPITest, StreamsAnUploadWithoutBufferingIt) {
  std::string code = kCode;
  // An odd size leaves a partial last chunk for reads of an even size, and random bytes make the
  // hash show a lost, repeated or swapped chunk.
  std::string body = random_bytes(3 * 1024 * 1024 + 17);
  std::string head = "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  int fd = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(fd, 0);
  // Part of the body arrives with the head (the stream's `initial`), the rest in later receives.
  ASSERT_TRUE(testing::sendAll(fd, head + body.substr(0, 1000)));
  ASSERT_TRUE(testing::waitUntilTaken(fd));
  ASSERT_TRUE(testing::sendAll(fd, body.substr(1000)));
  ::shutdown(fd, SHUT_WR);
  auto received = testing::receiveAll(fd);
  ::close(fd);
  nlohmann::json expected = {
      {"bytes", body.size()}, {"declared", body.size()}, {"sha", sha256_hex(body)}};
  // With exceptions turned off, a reply that is not JSON parses to a discarded value and fails the
  // comparison instead of throwing. Comparing parsed values also leaves the key order free.
  EXPECT_EQ(nlohmann::json::parse(bodyOf(received.bytes), nullptr, false), expected);
}

TEST_F(StartedLocalAPITest, RefusesABadCodeBeforeTheBodyAndTheAnswerSurvives) {
  // The client is still sending a large body when the 403 comes: the server reads on until the
  // client is done rather than resetting the connection under it, the answer reaches it whole,
  // and no handler sees the request.
  const std::string heads[] = {
      "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\n",
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\n"};
  std::string body(4 * 1024 * 1024, 'x');
  for (const auto& head : heads) {
    int fd = testing::connectLoopback(loopback::kLocalApiPort);
    ASSERT_GE(fd, 0);
    std::string bytes = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Sending all 4 MiB succeeds only if the server goes on reading after it has decided to
    // refuse.
    EXPECT_TRUE(testing::sendAll(fd, bytes + body)) << head;
    ::shutdown(fd, SHUT_WR);
    auto received = testing::receiveAll(fd);
    ::close(fd);
    EXPECT_EQ(received.bytes, forbidden()) << head;
    EXPECT_EQ(received.error, 0) << head;
  }
  EXPECT_EQ(uploads_, 0);
}

TEST_F(StartedLocalAPITest, RunsHandlersOffTheServerQueue) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the handler, where a plain future could only be moved.
  auto released = release.get_future().share();
  api_.route("GET", "/slow", [&entered, released](const APIRequest&) {
    entered.set_value();
    released.wait();
    return APIResponse::json({{"slow", true}});
  });
  std::string code = kCode;
  auto slow = std::async(std::launch::async, [&] {
    return request("GET /slow HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                   "\r\n\r\n");
  });
  // Waits until the slow handler is really running, so that the next request overlaps with it. If
  // handlers held up the server, that request would get no answer.
  entered.get_future().wait();
  // A route added while the server runs is served too.
  EXPECT_EQ(bodyOf(request("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                           "\r\n\r\n")),
            R"({"ok":true})");
  // Must come before slow.get(), which waits for a reply that the handler holds back until now.
  release.set_value();
  EXPECT_EQ(bodyOf(slow.get()), R"({"slow":true})");
}

TEST_F(StartedLocalAPITest, StreamsStuckOnTheDiskHoldUpNothingElse) {
  // Downloads from a stuck disk: opening the file and reading its second chunk block until the
  // test lets them go. Meanwhile every one of them has got that far, another request is served,
  // and none of the stuck work holds one of the runtime's I/O threads, which the app's other
  // servers share. Once let go, each download ends whole.
  constexpr int kStuck = 3;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Declared before letGo and so destroyed after it. A future from std::async waits in its
  // destructor, which would hang if the stuck work had not been released by then.
  std::vector<std::future<std::string>> downloads;
  // Lets the stuck work go on however the test ends, before the downloads are waited for.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // A promise can be set once and throws the second time; the flag lets the test release early
      // and the destructor run afterwards.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { now(); }
  } letGo{release};
  std::atomic<int> stuck = 0;
  std::atomic<int> onIOThread = 0;
  auto stuckDisk = [&stuck, &onIOThread, released] {
    // True when the calling thread is running the shared io_context, that is, when the blocked
    // work would be occupying an I/O thread.
    if (Runtime::shared().io().get_executor().running_in_this_thread()) onIOThread++;
    // Counted before the wait, so a count of 3 means that the three downloads have reached the
    // block together.
    stuck++;
    released.wait();
  };
  api_.streamRoute("GET", "/stuck",
                   [stuckDisk](const APIRequest&, std::shared_ptr<APIStream> stream) {
                     stuckDisk();
                     stream->head(200, {}, 2);
                     // The second block sits in a send callback, so callbacks are checked for
                     // their thread as well as the handler.
                     stream->send("a", [stuckDisk, stream](bool) {
                       stuckDisk();
                       stream->send("b", [stream](bool) { stream->finish(); });
                     });
                   });
  std::string code = kCode;
  for (int i = 0; i < kStuck; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] {
      return request("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                     "\r\n\r\n");
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return stuck == kStuck; }));
  EXPECT_EQ(bodyOf(request("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                           "\r\n\r\n")),
            R"({"ok":true})");
  EXPECT_EQ(onIOThread, 0);
  letGo.now();
  for (auto& download : downloads) EXPECT_EQ(bodyOf(download.get()), "ab");
  // Each of the 3 downloads passes the block twice, once before its head and once between its
  // chunks, which makes 6.
  EXPECT_EQ(stuck, 2 * kStuck);
  EXPECT_EQ(onIOThread, 0);
}

TEST_F(LocalAPITest, ListensAgainAfterTheListenerFails) {
  // Another socket holds the port: the listener fails, logs it once, and listens again with the
  // same routes after the restart delay.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(loopback::kLocalApiPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  api_.start();
  // The port is given up only after the failure shows in the log; closing the blocker sooner could
  // let the first attempt succeed.
  testing::eventually([&] { return countOf(home_.logText(), "local API failed: ") > 0; }, 5s);
  ::close(blocker);

  std::string code = kCode;
  // The new listener comes up about 1 s after the failure, so connecting is given up to 5 s.
  int fd = testing::connectLoopback(loopback::kLocalApiPort, 5s);
  ASSERT_GE(fd, 0);
  testing::sendAll(
      fd, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code + "\r\n\r\n");
  EXPECT_EQ(bodyOf(testing::receiveAll(fd).bytes), R"({"ok":true})");
  ::close(fd);

  std::string log = home_.logText();
  // Exactly one failure line: the retry waits for its delay, and by then the blocker is closed.
  EXPECT_EQ(countOf(log, "  local API failed: Address already in use; retrying\n"), 1) << log;
  EXPECT_EQ(countOf(log, "  local API listening on 127.0.0.1:8781\n"), 1) << log;
}

TEST(APIResponseJSON, WritesCompactJSON) {
  auto response = APIResponse::json({{"error", "not found"}}, 404);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body, R"({"error":"not found"})");
}

TEST(APIResponseJSON, ReplacesInvalidUTF8InsteadOfFailing) {
  // The byte E9 followed by "." is not valid UTF-8, and nlohmann's dump throws on such text by
  // default. The expected body holds EF BF BD in its place, the UTF-8 form of U+FFFD.
  auto response = APIResponse::json({{"name", std::string("caf\xe9.txt")}}, 200);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"name\":\"caf\xef\xbf\xbd.txt\"}");
}

TEST(APIRequestBody, IsAnObjectOrEmpty) {
  struct Case {
    std::string body;
    nlohmann::json expected;
  };
  // Anything but an object reads as an empty object, whether it is valid JSON of another kind,
  // broken text or nothing. The last case is a well-formed array 100,000 levels deep, which must
  // not bring the process down.
  const Case cases[] = {
      {R"({"a":1})", {{"a", 1}}},
      {"", nlohmann::json::object()},
      {"[1,2]", nlohmann::json::object()},
      {"\"text\"", nlohmann::json::object()},
      {"{not json", nlohmann::json::object()},
      {std::string(100'000, '[') + std::string(100'000, ']'), nlohmann::json::object()}};
  for (const auto& c : cases) {
    APIRequest request;
    request.body = c.body;
    EXPECT_EQ(request.bodyObject(), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace tavlo
