// The phone's file routes against the running daemon, over HTTP/2 and HTTP/1.1: transfers
// relayed to the stand-in app as they stream (with flat memory in the daemon), ranges, uploads
// into Downloads and their limit. Paired phones come from a server.json written before the start.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/h2_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using phone::HeaderList;
using phone::Http2Client;
using phone::HttpReply;
using testing::Daemon;
using testing::EnvChanges;
using testing::fake_body_byte;
using testing::FakeApp;
using testing::FakeReply;
using testing::FakeRequest;
using testing::Finished;
using testing::run;
using testing::TempDir;

// SetUp stores these three strings in the home folder and the header lists below send them, so
// both sides must keep using the same constants.
constexpr const char* kToken = "tOkEn-of-the-phone-that-moves-files-000000";
constexpr const char* kElevation = "elevation-of-the-files-phone-0";
constexpr const char* kFilesGrant = "files-grant-of-the-files-phone";
// 1 GiB is sixteen times kPeakMemoryLimit, so a daemon that gathered a whole body before passing
// it on would go far over the limit.
constexpr uint64_t kTransferBytes = 1024ull * 1024 * 1024;
// An upload into Downloads just under that route's limit of 512 MiB.
constexpr uint64_t kUploadBytes = 500ull * 1024 * 1024;
// What the daemon may hold at its peak while it moves a large file each way.
constexpr uint64_t kPeakMemoryLimit = 64ull * 1024 * 1024;
// AddressSanitizer keeps freed memory aside before reusing it, so a sanitizer build's peak says
// nothing about what the daemon holds; there the peak is not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakIsMeaningful = false;
#else
// Being a constant and not an #if around the checks, it keeps them compiled in both builds, and
// the peak must still be readable in each.
constexpr bool kPeakIsMeaningful = true;
#endif

// The three lists stand for rising rights: the pairing token alone is enough for /api/upload but
// gets 403 from /api/files, which wants kElevated, while the /api/fs/get and /api/fs/put transfers
// carry kWithGrant.
const HeaderList kBearer{{"authorization", std::string("Bearer ") + kToken}};
const HeaderList kElevated{{"authorization", std::string("Bearer ") + kToken},
                           {"x-elevation", kElevation}};
const HeaderList kWithGrant{{"authorization", std::string("Bearer ") + kToken},
                            {"x-files-grant", kFilesGrant}};

// The daemon's peak resident memory in bytes (VmHWM).
uint64_t peak_memory(pid_t pid) {
  // The kernel keeps VmHWM as a high-water mark, so one reading after the transfers covers the
  // whole life of the process. The figure is in kB: a line "VmHWM:   20480 kB" gives 20480 * 1024
  // = 20971520, since stoull skips the leading blanks and stops at the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // Zero means that no reading was found. It would pass any upper bound, which is why the tests
  // also require a peak above zero.
  return 0;
}

// A file of `length` zero bytes that takes no room on the disk.
void sparse_file(const std::string& path, uint64_t length) {
  // truncate needs an existing file, so an empty one is created first; growing it then leaves a
  // hole that reads back as zeros.
  std::ofstream(path).close();
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
  // file as it is.
  ASSERT_EQ(::truncate(path.c_str(), off_t(length)), 0);
}

// An HTTP/2 request with a body of `length` bytes of the fake body's pattern, generated piece by
// piece.
Http2Client::Request generated_upload(std::string method, std::string target, HeaderList headers,
                                      uint64_t length) {
  Http2Client::Request upload;
  upload.method = std::move(method);
  upload.target = std::move(target);
  upload.headers = std::move(headers);
  // The length has to be announced here because the daemon answers 411 to a PUT on /api/fs/put
  // that lacks it.
  upload.headers.emplace_back("content-length", std::to_string(length));
  upload.generated_length = length;
  // `offset` counts from the start of the body, so the bytes come out the same however the client
  // cuts it into pieces, and a receiver can check them by position alone.
  upload.fill = [](uint64_t offset, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = fake_body_byte(offset + i);
  };
  return upload;
}

// A home folder with one paired phone holding an elevation grant and a files grant, the daemon
// serving it, and the stand-in app on its real address.
class FilesMac : public ::testing::Test {
 protected:
  // Pairing and grants are on disk before start() launches the daemon. The id 0000000000f1 ties
  // the elevation grant to the paired phone and must match in both calls.
  void SetUp() override {
    int64_t now = int64_t(unix_now());
    write_paired_phones(home(),
                        {{"0000000000f1", kToken, true, now, kFilesGrant, now + 3600, "", ""}});
    write_elevation_grants(home(), {{kElevation, "0000000000f1", now + 3600, now}});
    fs::create_directories(fs::path(home()) / "Downloads");
    code_ = access_code_of(home());
  }

  // The app is created before the daemon, so it is there when the daemon comes up. Without it app_
  // stays null and a test must not touch it. A failed ASSERT in here ends start() and not the
  // test.
  void start(bool with_app = true, EnvChanges env = {}) {
    if (with_app) app_ = std::make_unique<FakeApp>(code_);
    daemon_ = std::make_unique<Daemon>(home(), std::move(env));
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().err();
  }

  // A function that returns a value can't use ASSERT, so a failed connection is recorded and null
  // comes back; callers assert on the pointer before using it. The ALPN check makes sure that
  // HTTP/2 was really negotiated.
  std::unique_ptr<Http2Client> h2() {
    auto client = Http2Client::connect(loopback::kDefaultPhonePort);
    EXPECT_TRUE(client) << client.error().message;
    if (!client) return nullptr;
    EXPECT_EQ((*client)->alpn(), "h2");
    return std::move(*client);
  }

  // Runs curl against the daemon; "-w" output and the body go to standard output.
  Finished curl(const std::string& arguments) {
    // The arguments go through a shell, which lets callers use redirections but obliges them to
    // quote any URL holding "&". With -k curl accepts the daemon's certificate without verifying
    // it.
    return run("/bin/sh", {"-c", "curl -sk " + arguments}, {}, std::chrono::minutes(4));
  }
  static std::string curl_headers(const HeaderList& headers) {
    std::string out;
    // Each header brings its own leading space, so the result can be appended straight after
    // another option. The values sit in single quotes and must not contain one.
    for (const auto& [name, value] : headers) out += " -H '" + name + ": " + value + "'";
    return out;
  }

  const std::string& home() const { return home_.path(); }
  fs::path downloads() const { return fs::path(home()) / "Downloads"; }

  // Members are destroyed in reverse order of declaration: the daemon goes first, then the app,
  // and the home folder outlives both.
  TempDir home_;
  std::string code_;
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<Daemon> daemon_;
};

// The HTTP/2 upload and download share one connection and run together; the HTTP/1.1 pair follows
// one after the other. The peak is read once at the end and so covers all four transfers.
TEST_F(FilesMac, AGigabyteStreamsBothWaysOnBothProtocolsWithFlatMemory) {
  start();
  app_->discard_bodies();
  FakeReply stored;
  stored.body = R"({"ok":true})";
  app_->route("PUT", "/api/fs/put", stored);
  FakeReply big;
  big.content_type = "application/octet-stream";
  big.stream_length = kTransferBytes;
  big.stream_piece = 1024 * 1024;
  app_->route("GET", "/api/fs/get", big);

  auto client = h2();
  ASSERT_TRUE(client);
  Http2Client::Request upload =
      generated_upload("PUT", "/api/fs/put?dir=%2Ftmp&name=big.bin", kWithGrant, kTransferBytes);
  Http2Client::Request download;
  download.target = "/api/fs/get?path=%2Fbig.bin";
  download.headers = kWithGrant;
  uint64_t received = 0;
  bool intact = true;
  // `received` is the position of the piece within the body, so it may grow only after the
  // comparison. The first mismatch leaves `intact` false for good, while counting goes on so that
  // the length is checked separately.
  download.sink = [&](std::string_view piece) {
    for (std::size_t i = 0; i < piece.size() && intact; ++i) {
      intact = piece[i] == fake_body_byte(received + i);
    }
    received += piece.size();
  };
  // Replies are read back by the position of their request: 0 is the upload, 1 the download.
  std::vector<Http2Client::Request> both;
  both.push_back(std::move(upload));
  both.push_back(std::move(download));
  auto replies = client->exchange(std::move(both), std::chrono::minutes(5));
  ASSERT_TRUE(replies[0]) << replies[0].error().message;
  EXPECT_EQ(replies[0]->status, 200u);
  EXPECT_EQ(replies[0]->body, R"({"ok":true})");
  ASSERT_TRUE(replies[1]) << replies[1].error().message;
  EXPECT_EQ(replies[1]->status, 200u);
  // The length matters beside `intact`, which would still be true had no bytes arrived.
  EXPECT_EQ(received, kTransferBytes);
  EXPECT_TRUE(intact);

  // The same over HTTP/1.1, from a sparse file.
  std::string file = (fs::path(home()) / "sparse.bin").string();
  sparse_file(file, kTransferBytes);
  // With -T curl sends a PUT and takes the content-length from the file's size. The body goes to
  // /dev/null, leaving just the -w text to compare.
  auto put =
      curl("--http1.1 -o /dev/null -w '%{http_code} %{http_version}'" + curl_headers(kWithGrant) +
           " -T " + file + " 'https://127.0.0.1:8777/api/fs/put?name=sparse.bin'");
  EXPECT_EQ(put.out, "200 1.1");
  auto get = curl("--http1.1 -o /dev/null -w '%{http_code} %{http_version} %{size_download}'" +
                  curl_headers(kWithGrant) + " https://127.0.0.1:8777/api/fs/get?path=x");
  EXPECT_EQ(get.out, "200 1.1 " + std::to_string(kTransferBytes));

  // The daemon's own polls of the app's state are no part of the transfers.
  auto requests = app_->requests();
  std::erase_if(requests,
                [](const FakeRequest& request) { return request.target == "/api/state"; });
  // Two transfers on each protocol. Stopping here on another count also protects the indexing
  // below.
  ASSERT_EQ(requests.size(), 4u);
  for (const FakeRequest& request : requests) {
    if (request.method != "PUT") continue;
    EXPECT_EQ(request.body_length, kTransferBytes) << request.target;
    EXPECT_EQ(request.header("content-length"), std::to_string(kTransferBytes));
  }
  // The two HTTP/2 requests ran together, so either may have been recorded first; the PUT among
  // them must carry the pattern. The HTTP/1.1 upload isn't held to this, as its sparse file is all
  // zeros.
  EXPECT_TRUE(requests[0].method == "PUT" ? requests[0].body_is_pattern
                                          : requests[1].body_is_pattern);
  uint64_t peak = peak_memory(daemon_->process().pid());
  EXPECT_GT(peak, 0u);
  if (kPeakIsMeaningful) {
    EXPECT_LT(peak, kPeakMemoryLimit) << "the daemon held " << peak << " bytes at its peak";
  }
}

TEST_F(FilesMac, ARangeIsPassedOnAndTheAppsPartialAnswerRelayed) {
  start();
  // The app answers in part only if the range arrives word for word. Were the daemon to drop it,
  // the phone would get 1000 bytes and no 206. Both ends of a range count, so 0-99 is 100 bytes.
  app_->route("GET", "/api/fs/get", [](const FakeRequest& request) {
    FakeReply reply;
    reply.content_type = "application/octet-stream";
    if (request.header("range") == "bytes=0-99") {
      reply.status = 206;
      // Cache-Control is sent so the test can see the daemon leave it out, while the two range
      // headers must come through.
      reply.headers = {{"Content-Range", "bytes 0-99/1000"},
                       {"Accept-Ranges", "bytes"},
                       {"Cache-Control", "max-age=9"}};
      reply.body = std::string(100, 'r');
    } else {
      reply.body = std::string(1000, 'r');
    }
    return reply;
  });
  HeaderList ranged = kWithGrant;
  ranged.emplace_back("range", "bytes=0-99");
  // Offering gzip gives the later check for a missing content-encoding its meaning: without the
  // offer, no compression would be expected anyway.
  ranged.emplace_back("accept-encoding", "gzip");

  auto client = h2();
  ASSERT_TRUE(client);
  auto h2_reply = client->request("GET", "/api/fs/get?path=%2Fa.bin", ranged);
  ASSERT_TRUE(h2_reply) << h2_reply.error().message;
  // -D - puts the reply's headers on standard output while the body is thrown away, so the status
  // line must be the very start of the output.
  auto h1 = curl("--http1.1 -D - -o /dev/null" + curl_headers(ranged) +
                 " 'https://127.0.0.1:8777/api/fs/get?path=%2Fa.bin'");
  EXPECT_EQ(h1.out.rfind("HTTP/1.1 206", 0), 0u) << h1.out;
  EXPECT_NE(h1.out.find("content-range: bytes 0-99/1000"), std::string::npos) << h1.out;

  EXPECT_EQ(h2_reply->status, 206u);
  EXPECT_EQ(h2_reply->header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(h2_reply->header("accept-ranges"), "bytes");
  EXPECT_EQ(h2_reply->header("x-served-by"), "Tavlo");
  EXPECT_FALSE(h2_reply->header("cache-control"));
  EXPECT_FALSE(h2_reply->header("content-encoding")) << "a range is never compressed";
  EXPECT_EQ(h2_reply->body, std::string(100, 'r'));
  auto requests = app_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both protocols must lead to the same request at the app, with the path still percent-encoded
  // as the phone wrote it.
  for (const FakeRequest& request : requests) {
    EXPECT_EQ(request.target, "/api/fs/get?path=%2Fa.bin");
    EXPECT_EQ(request.header("range"), "bytes=0-99");
    EXPECT_EQ(request.header("x-access-code"), code_);
    EXPECT_FALSE(request.header("authorization")) << "nothing else of the phone's is passed on";
    EXPECT_FALSE(request.header("x-files-grant"));
  }
}

TEST_F(FilesMac, AnUploadWithoutALengthNeverReachesTheApp) {
  start();
  // curl can't know the length of standard input, so it sends the upload chunked. The -w text
  // follows the body, which is why the status comes after the JSON.
  auto chunked = curl("--http1.1 -w ' %{http_code}' -T -" + curl_headers(kWithGrant) +
                      " 'https://127.0.0.1:8777/api/fs/put?name=a' < /dev/null");
  EXPECT_EQ(chunked.out, R"({"error":"Content-Length required"} 411)");
  auto client = h2();
  ASSERT_TRUE(client);
  // HTTP/2 marks the end of a body in its frames, so a request without content-length is well
  // formed and the 411 is the route's own rule.
  Http2Client::Request unsized;
  unsized.method = "PUT";
  unsized.target = "/api/fs/put?name=a";
  unsized.headers = kWithGrant;
  unsized.body = "no length announced";
  std::vector<Http2Client::Request> one;
  one.push_back(std::move(unsized));
  auto reply = client->exchange(std::move(one));
  ASSERT_TRUE(reply[0]) << reply[0].error().message;
  EXPECT_EQ(reply[0]->status, 411u);
  EXPECT_EQ(reply[0]->body, R"({"error":"Content-Length required"})");
  EXPECT_TRUE(app_->requests().empty());
}

TEST_F(FilesMac, TransfersAnswer502WhenTheAppIsDown) {
  start(/*with_app=*/false);
  auto client = h2();
  ASSERT_TRUE(client);
  auto download = client->request("GET", "/api/fs/get?path=%2Fa", kWithGrant);
  HeaderList sized = kWithGrant;
  // The length matches the four bytes of "data". Without it the upload would be refused with 411
  // and would not show what happens when the app is down.
  sized.emplace_back("content-length", "4");
  auto upload = client->request("PUT", "/api/fs/put?name=a", sized, "data");
  for (const auto* reply : {&download, &upload}) {
    ASSERT_TRUE(*reply) << reply->error().message;
    EXPECT_EQ((*reply)->status, 502u);
    EXPECT_EQ((*reply)->body, R"({"error":"Tavlo on the Mac isn't answering"})");
  }
  // The daemon may log a failure just after its reply has gone out.
  EXPECT_TRUE(daemon_->process().wait_for_out("file download failed: "));
  EXPECT_TRUE(daemon_->process().wait_for_out("file upload failed: "));
  // The log is copied after both waits, so both failures are in it when the patterns are tried.
  std::string log = daemon_->process().out();
  EXPECT_TRUE(std::regex_search(log, std::regex(" WARN file download failed: .*could not connect")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(" WARN file upload failed: "))) << log;
}

TEST_F(FilesMac, UploadsCollideIntoTheNextNameAndStreamToTheDiskWithFlatMemory) {
  start();
  auto client = h2();
  ASSERT_TRUE(client);
  // The same name is sent twice: the first upload keeps it and the second gets a number before the
  // extension.
  for (const char* saved : {"photo.jpg", "photo 2.jpg"}) {
    auto reply = client->request("POST", "/api/upload?name=photo.jpg", kBearer, "jpeg bytes");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, std::string(R"({"ok":true,"to":"downloads","name":")") + saved + "\"}");
  }
  EXPECT_TRUE(fs::exists(downloads() / "photo 2.jpg"));

  // Just under the limit each way the phone sends one: over HTTP/1.1 from a sparse file, and over
  // HTTP/2 from a body generated piece by piece.
  std::string file = (fs::path(home()) / "upload.bin").string();
  sparse_file(file, kUploadBytes);
  // -T alone would make curl send a PUT; -X POST changes the method while the file is still read
  // from the disk as it is sent.
  auto posted = curl("--http1.1 -o /dev/null -w '%{http_code}' -X POST" + curl_headers(kBearer) +
                     " -T " + file + " 'https://127.0.0.1:8777/api/upload?name=big.bin'");
  EXPECT_EQ(posted.out, "200");
  Http2Client::Request upload =
      generated_upload("POST", "/api/upload?name=big.bin", kBearer, kUploadBytes);
  std::vector<Http2Client::Request> one;
  one.push_back(std::move(upload));
  auto replies = client->exchange(std::move(one), std::chrono::minutes(5));
  ASSERT_TRUE(replies[0]) << replies[0].error().message;
  EXPECT_EQ(replies[0]->body, R"({"ok":true,"to":"downloads","name":"big 2.bin"})");
  EXPECT_EQ(fs::file_size(downloads() / "big.bin"), kUploadBytes);
  EXPECT_EQ(fs::file_size(downloads() / "big 2.bin"), kUploadBytes);
  // "big 2.bin" is the HTTP/2 upload, whose bytes follow the pattern; "big.bin" came from the
  // sparse file. The first 4096 bytes are compared.
  std::ifstream stored(downloads() / "big 2.bin", std::ios::binary);
  std::string head(4096, '\0');
  stored.read(head.data(), std::streamsize(head.size()));
  for (std::size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], fake_body_byte(i)) << i;
  uint64_t peak = peak_memory(daemon_->process().pid());
  EXPECT_GT(peak, 0u);
  if (kPeakIsMeaningful) {
    EXPECT_LT(peak, kPeakMemoryLimit) << "the daemon held " << peak << " bytes at its peak";
  }
  // Both big files go so that the listing at the end of the test has to show the two photos and
  // nothing else.
  fs::remove(downloads() / "big.bin");
  fs::remove(downloads() / "big 2.bin");

  // An upload that stops half-way leaves nothing: once the daemon has let go of its file, the
  // folder holds what it held before.
  auto cut = run("/bin/sh",
                 {"-c", "head -c 3000000 /dev/zero | curl -sk --http1.1 -m 3 -o /dev/null -X POST" +
                            curl_headers(kBearer) +
                            " -H 'content-length: 9000000' --data-binary @- "
                            "'https://127.0.0.1:8777/api/upload?name=cut.bin'"},
                 {}, std::chrono::minutes(1));
  (void)cut;
  // curl announced 9000000 bytes, sent 3000000 and gave up after three seconds, and the daemon
  // notices that in its own time. The wait's result isn't used: the check after it decides, and
  // names any file still open.
  tavlo::testing::eventually(
      [&] { return testing::openIn(daemon_->process().pid(), downloads()).empty(); },
      std::chrono::seconds(20));
  EXPECT_EQ(testing::openIn(daemon_->process().pid(), downloads()), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no set order. Once sorted, "photo 2.jpg" comes first because a space
  // sorts before a dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photo 2.jpg", "photo.jpg"}));
}

TEST_F(FilesMac, EveryFileRouteAnswersOverHttp2) {
  // No file manager and no desktop opener: the daemon finds no programs at all.
  TempDir noPrograms;
  // PATH names an empty folder, so the reveal case gets its 500 whatever the machine has
  // installed.
  start(true, {{"PATH", noPrograms.path()}});
  FakeReply listing;
  listing.body = R"({"items":[]})";
  app_->route("GET", "/api/fs/list", listing);
  app_->route("POST", "/internal/clipboard-file", FakeReply{});
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // first request.
  std::ofstream(downloads() / "notes.md") << "# notes\n";

  struct Case {
    std::string method;
    std::string target;
    // A reference is enough, as the header lists live at namespace level and outlast the table.
    const HeaderList& headers;
    std::string body;
    std::string expected;  // status and the start of the body
  };
  // The cases run in this order against one daemon. `expected` is compared as a prefix, so values
  // that change from run to run, such as the new grant, can stay out of it. The last case repeats
  // the first route without elevation.
  const std::vector<Case> cases{
      {"GET", "/api/files", kElevated, "", "200 {\"folder\":\"downloads\",\"files\":[{\"name\""},
      {"GET", "/api/files/get?folder=downloads&name=notes.md", kElevated, "", "200 # notes"},
      {"HEAD", "/api/files/get?folder=downloads&name=notes.md", kElevated, "", "200 "},
      {"GET", "/api/files/thumb?folder=downloads&name=gone.png", kElevated, "",
       "404 {\"error\":\"no such file\"}"},
      // No file manager and no xdg-open on a test machine.
      {"POST", "/api/files/reveal", kElevated, R"({"folder":"downloads","name":"notes.md"})",
       "500 {\"error\":\"no file manager on this Mac\"}"},
      {"POST", "/api/upload?name=n.txt", kBearer, "text", "200 {\"ok\":true,\"to\":\"downloads\""},
      {"POST", "/api/upload?name=n.txt&to=clipboard", kBearer, "text",
       "200 {\"ok\":true,\"to\":\"clipboard\"}"},
      {"POST", "/api/fs/grant", kElevated, "", "200 {\"grant\":\""},
      {"POST", "/api/fs/grant/revoke", kElevated, "", "200 {\"ok\":true}"},
      {"GET", "/api/fs/list?path=%2F", kElevated, "", "200 {\"items\":[]}"},
      {"GET", "/api/files", kBearer, "", "403 {\"error\":\"elevation required\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string data = c.body.empty() ? "" : " --data-binary '" + c.body + "'";
    // -I makes curl expect no body; with -X HEAD it would wait for the bytes that content-length
    // promises.
    std::string method = c.method == "HEAD" ? " -I" : " -X " + c.method;
    auto reply = curl("--http2 -w '\n%{http_version} %{http_code}'" + method + data +
                      curl_headers(c.headers) + " 'https://127.0.0.1:8777" + c.target + "'");
    // The -w text begins with a newline, so the last one in the output divides body from status
    // even when the body has its own, as "# notes\n" does.
    auto end = reply.out.rfind('\n');
    ASSERT_NE(end, std::string::npos) << reply.out;
    std::string tail = reply.out.substr(end + 1);
    // With -I curl prints the reply's headers where a body would be, so they are left out of the
    // comparison.
    std::string body = c.method == "HEAD" ? "" : reply.out.substr(0, end);
    EXPECT_EQ(tail.substr(0, 2), "2 ") << reply.out;
    // A tail of "2 200" is the HTTP version and the status; dropping the first two characters and
    // adding the body gives, for instance, "200 # notes".
    std::string seen = tail.substr(2) + " " + body;
    EXPECT_EQ(seen.substr(0, c.expected.size()), c.expected) << seen;
  }
  // Compressed as on HTTP/1.1: a JSON listing of more than 32 bytes to a phone that takes gzip.
  auto compressed = curl("--http2 --compressed -D -" + curl_headers(kElevated) +
                         " https://127.0.0.1:8777/api/files");
  EXPECT_NE(compressed.out.find("content-encoding: gzip\r\n"), std::string::npos) << compressed.out;
  EXPECT_NE(compressed.out.find("{\"folder\":\"downloads\",\"files\":["), std::string::npos)
      << compressed.out;
  // A second HTTP/2 client, independent of curl and the test's own, must get exactly the bytes of
  // the file.
  auto nghttp = run("/usr/bin/nghttp",
                    {"-H", std::string("authorization: Bearer ") + kToken, "-H",
                     std::string("x-elevation: ") + kElevation,
                     "https://127.0.0.1:8777/api/files/get?folder=downloads&name=notes.md"},
                    {});
  EXPECT_EQ(nghttp.out, "# notes\n");
}

}  // namespace
}  // namespace tavlo::e2e
