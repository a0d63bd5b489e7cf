/*
 * Exercises the phone's file routes end to end: each test sends a request through a router filled
 * by add_routes and compares status, headers and the exact body text. The fixture gives the routes
 * a temporary home, a fake app on the other end of the app link, a clock moved by hand and a
 * captured log, and its SetUp must have run before a request is made. Requests go from call
 * through call_with into the router, which drains a streamed answer into a plain string. Tests
 * then look at what was left behind in Downloads, the clipboard folder, the settings file, the log
 * or the fake app's request record.
 */
#include "daemon/src/files/file_routes.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/http/testing/whole_body.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/security/security.h"
#include "daemon/src/state/settings_store.h"
#include "platform/power/power.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlod::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavlo::testing::eventually;
using tavlo::testing::FakeApp;
using tavlo::testing::FakeReply;

// Given both to the fake app and to the link, so the two must stay the same constant.
constexpr const char* kCode = "access-code-for-the-file-tests";
// The id of the paired device in the store and of the caller the layer attaches. The grant routes
// pass the caller's id to the store, so the two must match for a grant to land on the device the
// tests read back.
constexpr const char* kDeviceId = "d1";

using tavlo::testing::readText;
using tavlo::testing::writeText;

using http::testing::WholeBody;

// A request body that arrives in the given pieces and then ends, or breaks off when `cut`.
class PiecesBody : public http::BodyStream {
 public:
  PiecesBody(std::vector<std::string> pieces, bool cut) : pieces_(std::move(pieces)), cut_(cut) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    // One piece per call, in order, so the upload route goes through its write loop once for each.
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    // The break comes after the pieces were handed over, so a cut upload has already written bytes
    // to its file by the time it fails.
    if (cut_) co_return tavlo::Error{"the connection was closed"};
    // An empty string is how a body stream says it has ended; receive_into leaves its loop on it.
    co_return std::string();
  }

 private:
  std::vector<std::string> pieces_;
  bool cut_;
  std::size_t next_ = 0;
};

// An answer with its stream already drained, so that tests compare a file sent in pieces and a
// short JSON reply in the same way.
struct Received {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

// The file routes behind a layer that names the calling device, as authentication does.
class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", (home() / "tmp").c_str(), 1);
    ::setenv("TAVLO_TOOLS_DIR", tools().c_str(), 1);
    // Grants take their expiry from this clock. It moves when a test advances it, which is what
    // lets expiry times be compared for equality.
    tavlo::Clock::set_for_testing(&clock_);
    core::log::install_for_testing(&log_);
    state::Settings settings;
    state::PairedDevice device;
    device.id = kDeviceId;
    // The newline is deliberate: the grant test checks that the name is escaped in the log and so
    // cannot split a record in two.
    device.name = "Anna's\niPhone";
    settings.paired.push_back(device);
    settings_ = std::make_shared<state::SettingsStore>(settings, *power_, write_refusal_);
    link_->access_code = kCode;
    link_->client = app_link::AppClient({10s, std::nullopt}, app_.port());
    add_routes(router_, FileServices{link_, settings_});
    // The grant and revoke handlers take the caller from the request's extensions and answer 500
    // "Missing request extension" without one, so this layer has to run before them.
    router_.layer([](http::Request& request, const http::Handler& next) {
      state::PairedDevice caller;
      caller.id = kDeviceId;
      caller.name = "Anna's\niPhone";
      request.extensions.insert(security::Caller{caller});
      return next(request);
    });
  }
  // The log and the clock are members of the fixture, destroyed after this runs. The global
  // pointers to them have to be cleared first, or they would dangle between tests.
  void TearDown() override {
    core::log::install_for_testing(nullptr);
    tavlo::Clock::set_for_testing(nullptr);
    ::unsetenv("TAVLO_TOOLS_DIR");
    ::unsetenv("TMPDIR");
  }

  fs::path home() const { return home_.path(); }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path tools() const { return home() / "tools"; }

  // Puts an executable script into the folder named by TAVLO_TOOLS_DIR. The permissions are set
  // separately because a newly written file has no execute bit.
  void tool(const std::string& name, const std::string& script) {
    writeText(tools() / name, "#!/bin/sh\n" + script);
    fs::permissions(tools() / name, fs::perms::owner_all);
  }

  // Adds no Content-Length of its own: unless a test passes one in the headers, the upload route
  // sees a body of undeclared length and can judge its size only as it arrives.
  Received call(std::string method, std::string target, std::string body = {},
                http::Headers headers = {}) {
    return call_with(std::move(method), std::move(target),
                     std::make_shared<WholeBody>(std::move(body)), std::move(headers));
  }
  Received call_with(std::string method, std::string target, std::shared_ptr<http::BodyStream> body,
                     http::Headers headers = {}) {
    http::Request request;
    request.method = std::move(method);
    // Copied rather than moved, since split_target still reads the target on the next line. The
    // relay routes use the full target, the others the parsed query.
    request.target = target;
    http::split_target(target, request.path, request.query);
    request.headers = std::move(headers);
    request.body_stream = std::move(body);
    // The coroutine refers to its closure and, through it, to the local request. Both outlive it
    // because run_to_end finishes it within this one statement.
    return testing::run_to_end([&]() -> asio::awaitable<Received> {
      auto response = co_await router_.handle(request);
      Received received{response.status, response.headers, response.body};
      while (response.body_stream) {
        auto piece = co_await response.body_stream->read();
        if (!piece) {
          // A stream that fails midway leaves a mark in the body, so a truncated file cannot pass
          // for a complete one in a comparison.
          received.body += "<broken>";
          break;
        }
        if (piece->empty()) break;
        received.body += *piece;
      }
      co_return received;
    }());
  }

  std::vector<std::string> downloads_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  tavlo::testing::TempHome home_{false};
  // Empty lets the store save. A test that wants saving to fail fills it and builds a new store,
  // because the store receives it on construction.
  std::optional<tavlo::Error> write_refusal_;
  // Handed to the settings store by reference, so it is declared before settings_ and destroyed
  // after it.
  std::unique_ptr<platform::power::PowerAssertions> power_ = platform::power::create_stand_in();
  tavlo::ManualClock clock_;
  std::ostringstream log_;
  FakeApp app_{kCode, 0};
  std::shared_ptr<app_link::AppLink> link_ = std::make_shared<app_link::AppLink>();
  std::shared_ptr<state::SettingsStore> settings_;
  http::Router router_;
};

TEST_F(FileRoutes, ListsAQuickFolderDownloadsByDefault) {
  writeText(downloads() / "a.txt", "abc");
  auto listed = call("GET", "/api/files");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.headers.get("cache-control"), "no-store");
  // The whole text is matched, which pins the order of the keys as well as their values. The
  // modification time comes from the file system, so any digits will do.
  EXPECT_TRUE(std::regex_match(
      listed.body,
      std::regex(
          R"(\{"folder":"downloads","files":\[\{"name":"a\.txt","size":3,"modified":\d+,"kind":"text"\}\]\})")))
      << listed.body;
  // Folder names are matched exactly: "Downloads" is refused although "downloads" is served.
  for (const char* folder : {"documents", "Downloads"}) {
    auto refused = call("GET", std::string("/api/files?folder=") + folder);
    EXPECT_EQ(refused.status, 404u) << folder;
    EXPECT_EQ(refused.body, R"({"error":"unknown folder"})");
  }
}

TEST_F(FileRoutes, ServesAQuickFolderFileInPiecesByItsName) {
  // Not a multiple of the 256 KiB piece: it goes out as three full pieces, 786,432 bytes, and a
  // last one of 213,571.
  std::string big(1'000'003, 'x');
  // Letters scattered every 997 bytes make the content differ from piece to piece, so a piece that
  // was repeated, skipped or read from a wrong offset would show.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
  writeText(downloads() / "notes.md", big);
  // This file really exists one level above Downloads, so the "../" name and the symlink below are
  // refused for where they lead, not because nothing is there.
  writeText(home() / "secret.txt", "secret");
  fs::create_symlink(home() / "secret.txt", downloads() / "link.txt");

  auto served = call("GET", "/api/files/get?folder=downloads&name=notes.md");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(served.headers.get("content-length"), "1000003");
  EXPECT_EQ(served.headers.get("cache-control"), "no-store");
  EXPECT_EQ(served.body.size(), big.size());
  EXPECT_TRUE(served.body == big);

  // Every refusal reads the same, whether the name leads out, is missing or the folder is unknown.
  // Unlike the listing, this route has no default folder, so leaving it out is refused too.
  for (const char* query : {"folder=downloads&name=..%2Fsecret.txt", "folder=downloads&name=.env",
                            "folder=downloads&name=link.txt", "folder=downloads",
                            "folder=desk&name=notes.md", "name=notes.md"}) {
    auto refused = call("GET", std::string("/api/files/get?") + query);
    EXPECT_EQ(refused.status, 404u) << query;
    EXPECT_EQ(refused.body, R"({"error":"no such file"})") << query;
  }
}

TEST_F(FileRoutes, ThumbnailsComeFromTheThumbnailer) {
  // The script takes the source as its third argument and the output as its fourth. It fails for
  // .txt, which gives a file that exists but has no preview.
  tool("gdk-pixbuf-thumbnailer", "case \"$3\" in *.txt) exit 1;; esac\nprintf PNG > \"$4\"\n");
  writeText(downloads() / "photo.jpg", "jpeg");
  writeText(downloads() / "plain.txt", "text");
  auto thumb = call("GET", "/api/files/thumb?folder=downloads&name=photo.jpg");
  EXPECT_EQ(thumb.status, 200u);
  EXPECT_EQ(thumb.headers.get("content-type"), "image/png");
  EXPECT_EQ(thumb.body, "PNG");
  EXPECT_EQ(call("GET", "/api/files/thumb?folder=downloads&name=plain.txt").body,
            R"({"error":"no preview"})");
  // A missing file is caught when the name is resolved, before the thumbnailer is run, hence the
  // different message.
  EXPECT_EQ(call("GET", "/api/files/thumb?folder=downloads&name=gone.jpg").body,
            R"({"error":"no such file"})");
}

TEST_F(FileRoutes, RevealsAFileThroughTheDesktopAndSaysWhenThereIsNoFileManager) {
  writeText(downloads() / "report.pdf", "pdf");
  std::string body = R"({"folder":"downloads","name":"report.pdf"})";
  // No session bus with a file manager, and no xdg-open on the way.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", home().c_str(), 1);
  // Kept so that PATH can be put back: it is a setting of the whole process and later tests share
  // it.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", tools().c_str(), 1);
  auto missing = call("POST", "/api/files/reveal", body);
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, R"({"error":"no file manager on this Mac"})");

  // Once this script is in the folder PATH points to, the same request succeeds. It needs no other
  // program, as echo is built into sh.
  tool("xdg-open", "echo \"$@\" >> '" + (home() / "opened").string() + "'\n");
  auto shown = call("POST", "/api/files/reveal", body);
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(shown.body, R"({"ok":true})");
  // xdg-open runs detached: its record is waited for.
  EXPECT_TRUE(eventually([&] { return !readText(home() / "opened").empty(); }));
  // The desktop is asked to open the folder that holds the file, not the file itself.
  EXPECT_EQ(readText(home() / "opened"), downloads().string() + "\n");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  // Text that isn't JSON, an array, a name of the wrong type and an empty body all count as
  // missing fields, so they end in the ordinary 404 rather than an error of their own.
  for (const char* refused :
       {"not json", R"(["downloads","report.pdf"])", R"({"folder":"downloads","name":7})", ""}) {
    auto reply = call("POST", "/api/files/reveal", refused);
    EXPECT_EQ(reply.status, 404u) << refused;
    EXPECT_EQ(reply.body, R"({"error":"no such file"})");
  }
}

TEST_F(FileRoutes, GrantsReplaceEachOtherAndRevokeClearsThem) {
  auto first = call("POST", "/api/fs/grant");
  // Sets the two expiry times five seconds apart, so the checks below can tell the second grant
  // from the first.
  clock_.advance(5s);
  auto second = call("POST", "/api/fs/grant");
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  auto grant = json::parse(second.body);
  std::string token = grant["grant"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(json::parse(first.body)["grant"], token);
  // 2,592,000 seconds is 30 × 24 × 3600. Written out here so that a change to kFilesGrantLifetime
  // doesn't pass unnoticed.
  EXPECT_EQ(grant["expires"], int64_t(tavlo::unix_now()) + 2'592'000);
  EXPECT_EQ(second.body, R"({"grant":")" + token + R"(","expires":)" +
                             std::to_string(tavlo::unix_now() + 2'592'000) + "}");

  auto stored = state::settings_snapshot(*settings_).paired.front();
  // The store holds the hash of the token; the token itself is in the answer to the phone.
  EXPECT_EQ(stored.files_grant, security::token_hash(token));
  EXPECT_EQ(stored.files_grant_expires, int64_t(tavlo::unix_now()) + 2'592'000);
  // Reads the file on disk as well as the store's memory, since the file is what the next start
  // goes by.
  auto saved = state::parse_settings(readText(state::settings_path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->paired.front().files_grant, security::token_hash(token));
  EXPECT_NE(log_.str().find(R"(INFO Files app grant issued for 'Anna's\niPhone')"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find(token), std::string::npos) << "the token is never logged";

  // The second round finds no grant left to clear and is still answered as done, so a phone may
  // repeat a revoke.
  for (int i = 0; i < 2; ++i) {
    auto revoked = call("POST", "/api/fs/grant/revoke");
    EXPECT_EQ(revoked.status, 200u);
    EXPECT_EQ(revoked.body, R"({"ok":true})");
  }
  EXPECT_FALSE(state::parse_settings(readText(state::settings_path()))->paired.front().files_grant);
}

TEST_F(FileRoutes, AGrantOrRevokeThatCouldNotBeSavedIsAnswered500) {
  write_refusal_ = tavlo::Error{"server.json could not be read"};
  // The snapshot carries the paired device over into the new store, so what fails here is the
  // saving and not the lookup of the device.
  settings_ = std::make_shared<state::SettingsStore>(state::settings_snapshot(*settings_), *power_,
                                                     write_refusal_);
  // Registers the routes again, now bound to the store that refuses to save. The router still has
  // the caller layer from SetUp.
  add_routes(router_, FileServices{link_, settings_});
  auto refused = call("POST", "/api/fs/grant");
  EXPECT_EQ(refused.status, 500u);
  // The text matters here: a request without a caller is also answered 500, but with another
  // message.
  EXPECT_EQ(refused.body, R"({"error":"couldn't save the grant"})");
  // Nor is a revoke answered as done when the next start would undo it.
  auto revoke = call("POST", "/api/fs/grant/revoke");
  EXPECT_EQ(revoke.status, 500u);
  EXPECT_EQ(revoke.body, R"({"error":"couldn't save the change, so nothing was changed"})");
}

TEST_F(FileRoutes, UploadsLandInDownloadsUnderAFreeName) {
  fs::create_directories(downloads());
  struct Case {
    std::string query;
    std::string saved;
  };
  // The cases build on each other, because each saved file stays and takes its name. The number
  // goes before the extension, the default name counts up over three cases, and "Clipboard" with a
  // capital is not the clipboard target, so that upload goes to Downloads.
  for (const auto& c :
       {Case{"name=photo.jpg", "photo.jpg"}, Case{"name=photo.jpg", "photo 2.jpg"},
        Case{"", "From iPhone"}, Case{"name=", "From iPhone 2"},
        Case{"name=a%2Fb", "From iPhone 3"}, Case{"name=note.txt&to=Clipboard", "note.txt"}}) {
    auto reply = call("POST", "/api/upload?" + c.query, "bytes of " + c.saved);
    EXPECT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(reply.body, R"({"ok":true,"to":"downloads","name":")" + c.saved + R"("})");
    EXPECT_EQ(readText(downloads() / c.saved), "bytes of " + c.saved);
  }
  // Sizes are logged in whole kilobytes rounded down, so these 20 bytes show as 0 KB.
  EXPECT_NE(log_.str().find("INFO Downloads ← photo 2.jpg (0 KB)"), std::string::npos);

  // No length is declared here, so the emptiness is noticed after the body has been read, from the
  // size of the received file.
  for (const char* query : {"", "?to=clipboard&name=x.jpg"}) {
    auto empty = call("POST", std::string("/api/upload") + query);
    EXPECT_EQ(empty.status, 400u);
    EXPECT_EQ(empty.body, R"({"error":"nothing to save"})");
  }
  // Uploading does not create Downloads. Without it the upload fails, and the phone gets the
  // system's own text for the errno.
  fs::remove_all(downloads());
  auto failed = call("POST", "/api/upload?name=x.txt", "data");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"couldn't save: No such file or directory"})");
}

// A name the phone gets wrong is its mistake, never a failure of the Mac: an unusable one saves
// under the default name, and a free name for a long one stays within the file system's limit.
TEST_F(FileRoutes, BadOrOverLongNamesStillSaveUnderAFreeName) {
  fs::create_directories(downloads());
  // Counts over the whole loop, since every one of these names falls back to the same default: the
  // first saves as "From iPhone", the fourteenth as "From iPhone 14".
  int unnamed = 0;
  for (const std::string name : {"", "%20", "..", ".", "../x", "..%2F..%2Fx", "%2F", "a%2Fb",
                                 "a%00b", "%00", ".hidden", "a%5Cb", "%0A", "%09%20"}) {
    auto reply = call("POST", "/api/upload?name=" + name, "data");
    EXPECT_EQ(reply.status, 200u) << name;
    std::string saved = ++unnamed == 1 ? "From iPhone" : "From iPhone " + std::to_string(unnamed);
    EXPECT_EQ(reply.body, R"({"ok":true,"to":"downloads","name":")" + saved + R"("})") << name;
  }
  // Two bytes in UTF-8 but one character, to show that the limit is counted in bytes and that a
  // character is not split.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::vector<std::string> saved;
  };
  // Each name is exactly 255 bytes. The two bytes of " 2" are won by shortening the stem: 251 b's
  // become 249 before " 2.txt". The 253 e's after "d." are not kept as an extension, so the number
  // goes at the very end. In the last case the two bytes given up are the whole é.
  for (const auto& c :
       {Case{std::string(255, 'a'),
             {std::string(255, 'a'), std::string(253, 'a') + " 2", std::string(253, 'a') + " 3"}},
        Case{std::string(251, 'b') + ".txt",
             {std::string(251, 'b') + ".txt", std::string(249, 'b') + " 2.txt"}},
        Case{"c" + e_acute + std::string(252, 'c'),
             {"c" + e_acute + std::string(252, 'c'), "c" + e_acute + std::string(250, 'c') + " 2"}},
        Case{"d." + std::string(253, 'e'),
             {"d." + std::string(253, 'e'), "d." + std::string(251, 'e') + " 2"}},
        Case{std::string(253, 'f') + e_acute,
             {std::string(253, 'f') + e_acute, std::string(253, 'f') + " 2"}}}) {
    // The same name is sent each time; the list holds the names it should be saved under, in
    // order.
    for (const auto& saved : c.saved) {
      auto reply = call("POST", "/api/upload?name=" + tavlo::percent_encode(c.name), "data");
      EXPECT_EQ(reply.status, 200u) << reply.body;
      EXPECT_EQ(json::parse(reply.body).value("name", ""), saved);
      EXPECT_EQ(readText(downloads() / saved), "data");
    }
  }
}

TEST_F(FileRoutes, UploadsAreWrittenAsTheyArriveAndACutOneLeavesNothing) {
  fs::create_directories(downloads());
  // Beyond the default limit of the other routes, in pieces as a transport hands them over.
  const std::vector<std::string> pieces{std::string(2 * 1024 * 1024, 'a'),
                                        std::string(1024 * 1024, 'b')};
  auto accepted =
      call_with("POST", "/api/upload?name=big.bin", std::make_shared<PiecesBody>(pieces, false));
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(readText(downloads() / "big.bin"), pieces[0] + pieces[1]);
  // 2 MiB and 1 MiB make 3,145,728 bytes, which is 3072 KB.
  EXPECT_NE(log_.str().find("INFO Downloads ← big.bin (3072 KB)"), std::string::npos);

  for (const char* to : {"", "&to=clipboard"}) {
    auto cut = call_with("POST", std::string("/api/upload?name=cut.bin") + to,
                         std::make_shared<PiecesBody>(pieces, true));
    EXPECT_EQ(cut.status, 400u) << to;
    EXPECT_EQ(cut.body, R"({"error":"the upload was cut short"})");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), {}), 1) << "only big.bin";
  // Either state will do: the clipboard folder may not have been made yet, or may be there with
  // nothing in it.
  EXPECT_TRUE(!fs::exists(home() / "tmp/tavlod-clip") || fs::is_empty(home() / "tmp/tavlod-clip"));
  EXPECT_TRUE(app_.requests().empty()) << "a cut clipboard upload is not handed to the app";

  // A length of 0 is refused before anything is made.
  http::Headers none;
  none.add("content-length", "0");
  auto empty = call("POST", "/api/upload?name=x", "", none);
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"error":"nothing to save"})");
}

// A body that counts how often it is read and breaks off at once.
class CountedBody : public http::BodyStream {
 public:
  asio::awaitable<tavlo::Result<std::string>> read() override {
    // Counted before failing, so a single attempt to read is enough to show.
    ++reads;
    co_return tavlo::Error{"the connection was closed"};
  }
  int reads = 0;
};

TEST_F(FileRoutes, AnUploadDeclaredOverTheLimitIsRefusedBeforeItsBodyIsRead) {
  fs::create_directories(downloads());
  struct Case {
    uint64_t length;
    const char* to;
    unsigned status;
  };
  // The limit itself is allowed: 536,870,912 bytes pass the length check and 536,870,913 do not.
  // The header alone decides, so no such amount of data is needed.
  for (const auto& c : std::vector<Case>{
           {kUploadLimit + 1, "", 413},
           {kUploadLimit + 1, "&to=clipboard", 413},
           {uint64_t(1) << 40, "", 413},
           // At the limit the body is read: this one breaks off.
           {kUploadLimit, "", 400},
       }) {
    SCOPED_TRACE(std::to_string(c.length) + c.to);
    auto body = std::make_shared<CountedBody>();
    http::Headers headers;
    headers.add("content-length", std::to_string(c.length));
    auto reply = call_with("POST", std::string("/api/upload?name=big.bin") + c.to, body, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 413) {
      EXPECT_EQ(reply.body,
                R"({"error":"That file is too large: uploads are limited to 512 MiB."})");
      // No read at all: the refusal comes from the declared length, ahead of opening a file or
      // touching the body.
      EXPECT_EQ(body->reads, 0);
    } else {
      EXPECT_EQ(body->reads, 1);
    }
  }
  EXPECT_TRUE(fs::is_empty(downloads()));
  EXPECT_TRUE(!fs::exists(home() / "tmp/tavlod-clip") || fs::is_empty(home() / "tmp/tavlod-clip"));
  EXPECT_TRUE(app_.requests().empty());
}

TEST_F(FileRoutes, ClipboardUploadsAreHandedToTheApp) {
  // The default reply has to be a success, since the upload route takes a status outside 200 to
  // 299 as a refusal by the app.
  app_.route("POST", "/internal/clipboard-file", FakeReply{});
  for (const auto& [name, image] : {std::pair{"shot.jpg", true}, std::pair{"notes.txt", false}}) {
    auto reply = call("POST", std::string("/api/upload?to=clipboard&name=") + name, "data");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true,"to":"clipboard"})");
    auto sent = app_.requests().back();
    std::string path = (home() / "tmp/tavlod-clip" / name).string();
    // The app is sent the path of the saved file, not its bytes, with a flag for images that is
    // derived from the name.
    EXPECT_EQ(sent.body,
              R"({"path":")" + path + R"(","image":)" + (image ? "true" : "false") + "}");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(readText(path), "data");
  }
  EXPECT_FALSE(fs::exists(home() / "tmp/tavlod-clip/shot.jpg")) << "only the newest stays";
  EXPECT_NE(log_.str().find("INFO clipboard ← notes.txt (0 KB)"), std::string::npos);

  FakeReply failing;
  failing.status = 500;
  app_.route("POST", "/internal/clipboard-file", failing);
  auto refused = call("POST", "/api/upload?to=clipboard", "data");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body,
            R"({"error":"The Mac couldn't use the clipboard. Is Tavlo running on the Mac?"})");
  // The file is stored before the app is asked, and a refusal does not remove it. With no name
  // given, it has the default one.
  EXPECT_EQ(readText(home() / "tmp/tavlod-clip/From iPhone"), "data") << "the saved file stays";
}

}  // namespace
}  // namespace tavlod::files
