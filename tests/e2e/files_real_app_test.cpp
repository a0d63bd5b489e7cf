// The file browser's two transfers end to end: a paired phone with a files grant downloads and
// uploads real files under the home folder through the real daemon and the real app, over
// HTTP/1.1 and HTTP/2.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/real_mac.h"
#include "tests/phone/h2_client.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using phone::HeaderList;
using phone::HttpReply;
using testing::eventually;
using testing::readText;
using testing::run;
using testing::TempDir;
using testing::writeText;

constexpr const char* kUploadPrefix = ".tavlo-upload-";
// Large enough to take many chunks and flow-control windows each way, small enough to hold.
constexpr std::size_t kMidSize = 5 * 1024 * 1024 + 12345;

// Bytes that differ with their offset and `seed`, so a lost, doubled or shifted piece shows.
char byte_at(uint64_t offset, unsigned seed) {
  uint64_t mixed = (offset + seed) * 0x9E3779B97F4A7C15ull;
  return char(mixed >> 56);
}

std::string bytes_of(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = byte_at(i, seed);
  return bytes;
}

// A query value as a phone writes it: everything but unreserved characters and "/" escaped.
std::string query_value(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Every entry under `root` by its relative path: a file's bytes, or "<folder>".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(entry.path(), root).string();
    tree[relative] = entry.is_directory() ? "<folder>" : readText(entry.path());
  }
  return tree;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holds_upload_file(const fs::path& folder) {
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(kUploadPrefix)) return true;
  }
  return false;
}

// One request on either of the phone's protocols.
using Send = std::function<Result<HttpReply>(const std::string& method, const std::string& target,
                                             const HeaderList& headers, const std::string& body)>;

// The real Mac with a phone that paired, was allowed Terminal & Files, elevated once and took a
// files grant, as the phone's Files app does; the file routes are then called with the grant
// alone.
class FilesOnRealMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ready());
    h1_ = mac_.phone();
    ASSERT_TRUE(h1_);
    paired_ = pair_for_terminal_and_files(mac_, *h1_);
    ASSERT_FALSE(paired_.elevation.empty());
    auto granted = h1_->request("POST", "/api/fs/grant", paired_.headers());
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_EQ(granted->status, 200u) << granted->body;
    std::string grant = json::parse(granted->body, nullptr, false).value("grant", "");
    ASSERT_EQ(grant.size(), 64u) << granted->body;
    files_ = {{"authorization", "Bearer " + paired_.token}, {"x-files-grant", grant}};

    phone::Http2Client::Options options;
    options.pin = mac_.pin();
    auto h2 = phone::Http2Client::connect(loopback::kDefaultPhonePort, options);
    ASSERT_TRUE(h2) << h2.error().message;
    ASSERT_EQ((*h2)->alpn(), "h2");
    h2_ = std::move(*h2);
  }

  // Both protocols, each with its name.
  std::vector<std::pair<std::string, Send>> protocols() {
    auto over = [](auto* client) -> Send {
      return [client](const std::string& method, const std::string& target,
                      const HeaderList& headers, const std::string& body) {
        return client->request(method, target, headers, body);
      };
    };
    return {{"HTTP/1.1", over(h1_.get())}, {"HTTP/2", over(h2_.get())}};
  }

  // The grant's headers and, for an upload, the body's length (HTTP/2 does not add it).
  HeaderList upload_headers(std::size_t length) const {
    HeaderList headers = files_;
    headers.emplace_back("content-length", std::to_string(length));
    return headers;
  }

  fs::path documents() const { return fs::path(mac_.home()) / "Documents"; }

  RealMac mac_;
  std::unique_ptr<phone::HttpsClient> h1_;
  std::unique_ptr<phone::Http2Client> h2_;
  PairedPhone paired_;
  HeaderList files_;
};

TEST_F(FilesOnRealMac, DownloadsRelayTheAppsAnswerWithItsHeadersAndRanges) {
  const std::string report = bytes_of(1000, 1);
  writeText(documents() / "report.pdf", report);
  writeText(documents() / "Résumé final.pdf", "cv");
  writeText(documents() / "empty.txt", "");
  const std::string path = query_value((documents() / "report.pdf").string());

  struct Case {
    std::string target;
    std::string range;  // "" sends none
    unsigned status;
    std::optional<std::string> content_range;
    std::string body;
    std::optional<std::string> disposition = std::nullopt;
  };
  const std::string get = "/api/fs/get?path=";
  const std::vector<Case> cases{
      {get + path, "", 200, std::nullopt, report, "attachment; filename*=UTF-8''report%2Epdf"},
      {get + path, "bytes=100-199", 206, "bytes 100-199/1000", report.substr(100, 100)},
      {get + path, "bytes=500-5000", 206, "bytes 500-999/1000", report.substr(500)},
      {get + path, "bytes=-300", 206, "bytes 700-999/1000", report.substr(700)},
      {get + path, "bytes=1000-", 416, "bytes */1000", ""},
      {get + path, "bytes=0-1,5-9", 200, std::nullopt, report},
      {get + query_value((documents() / "Résumé final.pdf").string()), "", 200, std::nullopt, "cv",
       "attachment; filename*=UTF-8''Résumé%20final%2Epdf"},
      {get + query_value((documents() / "empty.txt").string()), "", 200, std::nullopt, ""},
      {get + query_value((documents() / "missing.pdf").string()), "", 404, std::nullopt,
       R"({"error":"not found"})"},
      {"/api/fs/get", "", 400, std::nullopt, R"({"error":"path required"})"},
  };
  for (const auto& [protocol, send] : protocols()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protocol + " " + c.target + " " + c.range);
      HeaderList headers = files_;
      if (!c.range.empty()) headers.emplace_back("range", c.range);
      auto reply = send("GET", c.target, headers, "");
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, c.status) << reply->body;
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->header("content-range"), c.content_range);
      EXPECT_EQ(reply->header("x-served-by"), "Tavlo");
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(reply->header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(reply->header("accept-ranges"), "bytes");
      }
      if (c.disposition) {
        EXPECT_EQ(reply->header("content-disposition"), c.disposition);
      }
    }
    // Without the grant (or an elevation) the daemon refuses before the app is asked.
    auto refused = send("GET", get + path, {files_.front()}, "");
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, R"({"error":"elevation required"})");
  }
}

TEST_F(FilesOnRealMac, AFolderDownloadsAsAZipThatUnpacksToTheSameTree) {
  const fs::path photos = documents() / "Photos";
  writeText(photos / "beach day.jpg", bytes_of(300000, 2));
  writeText(photos / "notes" / "list.txt", "sand\nsun\n");
  writeText(photos / "notes" / "deeper" / "empty.bin", "");
  fs::create_directories(photos / "nothing yet");

  for (const auto& [protocol, send] : protocols()) {
    SCOPED_TRACE(protocol);
    HeaderList headers = files_;
    // A folder is packed afresh each time, so a range is ignored for it.
    headers.emplace_back("range", "bytes=0-9");
    auto reply = send("GET", "/api/fs/get?path=" + query_value(photos.string()), headers, "");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200u) << reply->body;
    EXPECT_EQ(reply->header("content-type"), "application/zip");
    EXPECT_EQ(reply->header("content-disposition"), "attachment; filename*=UTF-8''Photos%2Ezip");
    EXPECT_EQ(reply->header("content-length"), std::to_string(reply->body.size()));

    TempDir unpacked;
    const fs::path archive = fs::path(unpacked.path()) / "Photos.zip";
    writeText(archive, reply->body);
    const fs::path out = fs::path(unpacked.path()) / "out";
    auto unzip = run("/usr/bin/unzip", {"-q", archive.string(), "-d", out.string()}, {});
    ASSERT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"Photos"});
    EXPECT_EQ(tree_of(out / "Photos"), tree_of(photos));
  }
  EXPECT_EQ(names_in(documents()), std::vector<std::string>{"Photos"}) << "no archive left behind";
}

TEST_F(FilesOnRealMac, UploadsLandUnderAFreeNameOrReplaceWithOverwrite) {
  for (const auto& [protocol, send] : protocols()) {
    SCOPED_TRACE(protocol);
    const fs::path folder = documents() / protocol.substr(5);
    writeText(folder / "Photos" / "kept.jpg", "kept");
    const std::string dir = "/api/fs/put?dir=" + query_value(folder.string());

    struct Step {
      std::string target;
      std::string body;
      unsigned status;
      std::string stored;  // the name the reply's item record gives, or the error body
    };
    const std::vector<Step> steps{
        {dir + "&name=report.pdf", "first", 200, "report.pdf"},
        {dir + "&name=report.pdf", "second", 200, "report 2.pdf"},
        {dir + "&name=report.pdf&overwrite=1", "third", 200, "report.pdf"},
        {dir + "&name=Photos&overwrite=1", "not a folder", 409,
         R"({"error":"A folder with that name is already there."})"},
        {dir + "&name=Photos", "beside the folder", 200, "Photos 2"},
        {dir + "&name=empty.txt", "", 200, "empty.txt"},
        {dir + "&name=..%2Fx", "climbing", 400, R"({"error":"A file name can't contain \"/\"."})"},
        {"/api/fs/put?name=x", "no folder", 400, R"({"error":"dir and name required"})"},
        {"/api/fs/put?dir=" + query_value((folder / "missing").string()) + "&name=x", "lost", 403,
         R"({"error":"Can't write to that folder."})"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.target);
      auto reply = send("PUT", step.target, upload_headers(step.body.size()), step.body);
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, step.status) << reply->body;
      EXPECT_EQ(reply->header("x-served-by"), "Tavlo");
      if (step.status != 200) {
        EXPECT_EQ(reply->body, step.stored);
        continue;
      }
      json item = json::parse(reply->body, nullptr, false);
      EXPECT_EQ(item.value("name", ""), step.stored) << reply->body;
      EXPECT_EQ(item.value("path", ""), (folder / step.stored).string());
      EXPECT_EQ(item.value("size", -1), int64_t(step.body.size()));
      EXPECT_EQ(readText(folder / step.stored), step.body);
    }
    EXPECT_EQ(readText(folder / "report.pdf"), "third");
    EXPECT_EQ(readText(folder / "report 2.pdf"), "second");
    EXPECT_EQ(readText(folder / "Photos" / "kept.jpg"), "kept");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"Photos", "Photos 2", "empty.txt",
                                                          "report 2.pdf", "report.pdf"}));
  }
}

// A TLS connection to the daemon that the test writes raw bytes on, to stop an upload half-way.
class RawPhoneConnection {
 public:
  RawPhoneConnection() : context_(SSL_CTX_new(TLS_client_method())) {
    fd_ = testing::connectLoopback(loopback::kDefaultPhonePort);
    if (fd_ < 0 || !context_) return;
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) ssl_.reset();
  }
  ~RawPhoneConnection() { drop(); }

  bool write(const std::string& bytes) {
    if (!ssl_) return false;
    std::size_t written = 0;
    return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 &&
           written == bytes.size();
  }

  // Ends the connection the way a phone that goes away does: without a word.
  void drop() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  int fd_ = -1;
};

TEST_F(FilesOnRealMac, AnUploadCutShortLeavesNothingInTheFolder) {
  fs::create_directories(documents());
  writeText(documents() / "draft.txt", "the old draft");
  const std::size_t announced = 4 * 1024 * 1024;
  // Both a new name and an overwrite: the old file must survive a broken replacement.
  for (const std::string query : {"&name=cut.bin", "&name=draft.txt&overwrite=1"}) {
    SCOPED_TRACE(query);
    RawPhoneConnection connection;
    std::string head = "PUT /api/fs/put?dir=" + query_value(documents().string()) + query +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : upload_headers(announced))
      head += name + ": " + value + "\r\n";
    ASSERT_TRUE(connection.write(head + "\r\n" + bytes_of(announced / 4, 3)));
    // The app has begun writing the body into its temporary file.
    ASSERT_TRUE(eventually([&] { return holds_upload_file(documents()); }));
    connection.drop();
    EXPECT_TRUE(eventually([&] { return !holds_upload_file(documents()); }))
        << "the temporary file stayed: " << ::testing::PrintToString(names_in(documents()));
    EXPECT_EQ(names_in(documents()), std::vector<std::string>{"draft.txt"});
    EXPECT_EQ(readText(documents() / "draft.txt"), "the old draft");
  }
  // Over HTTP/2 a body that ends before its announced length never becomes a file.
  phone::Http2Client::Request short_body;
  short_body.method = "PUT";
  short_body.target = "/api/fs/put?dir=" + query_value(documents().string()) + "&name=cut.bin";
  short_body.headers = upload_headers(announced);
  short_body.body = bytes_of(announced / 4, 3);
  std::vector<phone::Http2Client::Request> one;
  one.push_back(std::move(short_body));
  auto replies = h2_->exchange(std::move(one));
  if (replies[0]) {
    EXPECT_NE(replies[0]->status, 200u) << replies[0]->body;
  }
  EXPECT_TRUE(eventually([&] { return !holds_upload_file(documents()); }));
  EXPECT_EQ(names_in(documents()), std::vector<std::string>{"draft.txt"});

  // The daemon and the app serve the next upload as before.
  auto reply = h1_->request(
      "PUT", "/api/fs/put?dir=" + query_value(documents().string()) + "&name=whole.txt", files_,
      "whole");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u) << reply->body;
  EXPECT_EQ(readText(documents() / "whole.txt"), "whole");
}

TEST_F(FilesOnRealMac, AFewMebibytesMoveEachWayOnBothProtocols) {
  const std::string dir = "/api/fs/put?dir=" + query_value(documents().string());
  fs::create_directories(documents());

  // Up over HTTP/1.1 from memory, and over HTTP/2 from a body generated piece by piece.
  const std::string up = bytes_of(kMidSize, 4);
  auto h1_up = h1_->request("PUT", dir + "&name=up1.bin", files_, up);
  ASSERT_TRUE(h1_up) << h1_up.error().message;
  EXPECT_EQ(h1_up->status, 200u) << h1_up->body;
  phone::Http2Client::Request h2_up;
  h2_up.method = "PUT";
  h2_up.target = dir + "&name=up2.bin";
  h2_up.headers = upload_headers(kMidSize);
  h2_up.generated_length = kMidSize;
  h2_up.fill = [](uint64_t offset, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte_at(offset + i, 4);
  };
  std::vector<phone::Http2Client::Request> one;
  one.push_back(std::move(h2_up));
  auto h2_replies = h2_->exchange(std::move(one));
  ASSERT_TRUE(h2_replies[0]) << h2_replies[0].error().message;
  EXPECT_EQ(h2_replies[0]->status, 200u) << h2_replies[0]->body;
  EXPECT_TRUE(readText(documents() / "up1.bin") == up) << "the HTTP/1.1 upload differs";
  EXPECT_TRUE(readText(documents() / "up2.bin") == up) << "the HTTP/2 upload differs";

  // Down on both, whole and from a resumed offset.
  const std::string down = bytes_of(kMidSize, 5);
  writeText(documents() / "down.bin", down);
  const std::string get = "/api/fs/get?path=" + query_value((documents() / "down.bin").string());
  for (const auto& [protocol, send] : protocols()) {
    SCOPED_TRACE(protocol);
    auto whole = send("GET", get, files_, "");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body.size(), down.size());
    EXPECT_TRUE(whole->body == down) << "the download differs";
    HeaderList resume = files_;
    resume.emplace_back("range", "bytes=3000000-");
    auto rest = send("GET", get, resume, "");
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(rest->status, 206u);
    EXPECT_EQ(rest->header("content-range"),
              "bytes 3000000-" + std::to_string(kMidSize - 1) + "/" + std::to_string(kMidSize));
    EXPECT_TRUE(rest->body == down.substr(3000000)) << "the resumed download differs";
  }
}

TEST_F(FilesOnRealMac, NoFileRouteReachesTheSecretStoreButItsNeighboursStillWork) {
  const fs::path home = mac_.home();
  const fs::path library = home / "Library";
  const fs::path store = library / "Keychains" / "tavlo";
  fs::path key;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.path().filename() == "tls-key") key = entry.path();
  }
  ASSERT_FALSE(key.empty()) << "the daemon keeps its TLS key in the store";
  const std::string key_bytes = readText(key);
  const std::string service = key.parent_path().filename().string();
  writeText(library / "Keychains" / "other" / "login.keychain", "neighbour");
  writeText(library / "Keychains" / "tavlo-old" / "notes.txt", "old");
  writeText(library / "Preferences" / "app.plist", "prefs");
  writeText(documents() / "a.txt", "a");
  fs::create_symlink(store, documents() / "keys");
  fs::create_symlink(library, documents() / "lib");

  // Each way to name an entry of the store: as it is, through a link, and through "..".
  auto spellings = [&](const std::string& inside) {
    std::string tail = inside.empty() ? "" : "/" + inside;
    return std::vector<std::string>{store.string() + tail, (documents() / "keys").string() + tail,
                                    (library / "Keychains/other/..").string() + "/tavlo" + tail};
  };
  // And each way to name a folder that holds it.
  const std::vector<std::string> holders{(library / "Keychains").string(),
                                         (documents() / "lib/Keychains").string(),
                                         (documents() / "../Library").string()};
  const std::string refusal =
      json{{"error", "Tavlo keeps its keys in that folder, so it can't be reached from the phone."}}
          .dump();

  struct Call {
    std::string method;
    std::string target;
    json body = nullptr;  // sent as JSON when not null
  };
  auto q = [](const std::string& path) { return query_value(path); };
  std::vector<Call> refused;
  for (const std::string& entry : spellings(service + "/tls-key")) {
    refused.push_back({"GET", "/api/fs/get?path=" + q(entry)});
    refused.push_back({"GET", "/api/fs/stat?path=" + q(entry)});
    refused.push_back({"GET", "/api/fs/thumb?path=" + q(entry)});
    refused.push_back({"POST", "/api/fs/rename", {{"path", entry}, {"name", "stolen"}}});
    refused.push_back({"POST", "/api/fs/move", {{"paths", {entry}}, {"to", documents().string()}}});
    refused.push_back({"POST", "/api/fs/copy", {{"paths", {entry}}, {"to", documents().string()}}});
    refused.push_back({"POST", "/api/fs/trash", {{"paths", {entry}}}});
    refused.push_back({"POST", "/api/fs/reveal", {{"path", entry}}});
    refused.push_back({"POST", "/api/fs/open", {{"path", entry}}});
  }
  for (const std::string& folder : spellings("")) {
    refused.push_back({"GET", "/api/fs/list?path=" + q(folder)});
    refused.push_back({"GET", "/api/fs/get?path=" + q(folder)});
    refused.push_back({"GET", "/api/fs/search?q=tls&path=" + q(folder)});
    refused.push_back({"POST", "/api/fs/mkdir", {{"dir", folder}, {"name", "x"}}});
    refused.push_back(
        {"POST", "/api/fs/copy", {{"paths", {(documents() / "a.txt").string()}}, {"to", folder}}});
    refused.push_back(
        {"POST", "/api/fs/move", {{"paths", {(documents() / "a.txt").string()}}, {"to", folder}}});
  }
  for (const std::string& folder : spellings(service)) {
    refused.push_back({"PUT", "/api/fs/put?dir=" + q(folder) + "&name=tls-key&overwrite=1"});
    refused.push_back({"PUT", "/api/fs/put?dir=" + q(folder) + "&name=new-item"});
  }
  for (const std::string& holder : holders) {
    refused.push_back({"POST", "/api/fs/rename", {{"path", holder}, {"name", "Moved"}}});
    refused.push_back(
        {"POST", "/api/fs/move", {{"paths", {holder}}, {"to", documents().string()}}});
    refused.push_back(
        {"POST", "/api/fs/copy", {{"paths", {holder}}, {"to", documents().string()}}});
    refused.push_back({"POST", "/api/fs/trash", {{"paths", {holder}}}});
  }
  // A folder may not be made, renamed or moved into the store's place either.
  refused.push_back(
      {"POST", "/api/fs/mkdir", {{"dir", (library / "Keychains").string()}, {"name", "tavlo"}}});
  refused.push_back({"POST",
                     "/api/fs/rename",
                     {{"path", (library / "Keychains/tavlo-old").string()}, {"name", "tavlo"}}});

  HeaderList json_headers = files_;
  json_headers.emplace_back("content-type", "application/json");
  for (const Call& call : refused) {
    SCOPED_TRACE(call.method + " " + call.target + " " +
                 (call.body.is_null() ? "" : call.body.dump()));
    std::string body =
        call.body.is_null() ? (call.method == "PUT" ? "stolen" : "") : call.body.dump();
    HeaderList headers = call.method == "PUT" ? upload_headers(body.size()) : json_headers;
    auto reply = h1_->request(call.method, call.target, headers, body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 403u) << reply->body;
    EXPECT_EQ(reply->body, refusal);
  }

  // The daemon's own quick folders, when a link puts one in the store.
  fs::create_symlink(key.parent_path(), home / "Desktop");
  fs::create_directories(home / "Downloads");
  const std::vector<Call> quick{
      {"GET", "/api/files?folder=desktop"},
      {"GET", "/api/files/get?folder=desktop&name=tls-key"},
      {"GET", "/api/files/thumb?folder=desktop&name=tls-key"},
      {"POST", "/api/files/reveal", {{"folder", "desktop"}, {"name", "tls-key"}}},
  };
  for (const Call& call : quick) {
    SCOPED_TRACE(call.method + " " + call.target);
    auto reply = h1_->request(call.method, call.target, paired_.headers(),
                              call.body.is_null() ? "" : call.body.dump());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 403u) << reply->body;
    EXPECT_EQ(reply->body, refusal);
  }
  fs::remove(home / "Downloads");
  fs::create_symlink(key.parent_path(), home / "Downloads");
  auto upload = h1_->request("POST", "/api/upload?name=tls-key", paired_.headers(), "stolen");
  ASSERT_TRUE(upload) << upload.error().message;
  EXPECT_EQ(upload->status, 403u) << upload->body;
  EXPECT_EQ(upload->body, refusal);

  EXPECT_EQ(readText(key), key_bytes) << "the key is untouched";
  EXPECT_FALSE(fs::exists(documents() / "tls-key"));
  EXPECT_FALSE(fs::exists(documents() / "stolen"));

  // The neighbours in ~/Library answer as any folder does.
  const fs::path other = library / "Keychains" / "other";
  auto get = [&](const std::string& target) {
    auto reply = h1_->request("GET", target, files_, "");
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : HttpReply{};
  };
  auto listed = get("/api/fs/list?path=" + q((library / "Keychains").string()));
  EXPECT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(get("/api/fs/get?path=" + q((other / "login.keychain").string())).body, "neighbour");
  EXPECT_EQ(get("/api/fs/get?path=" + q((library / "Keychains/tavlo-old/notes.txt").string())).body,
            "old");
  EXPECT_EQ(get("/api/fs/stat?path=" + q((library / "Preferences/app.plist").string())).status,
            200u);
  auto put = h1_->request("PUT", "/api/fs/put?dir=" + q(other.string()) + "&name=new.txt",
                          upload_headers(3), "new");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->status, 200u) << put->body;
  EXPECT_EQ(readText(other / "new.txt"), "new");
  auto copied =
      h1_->request("POST", "/api/fs/copy", json_headers,
                   json{{"paths", {other.string()}}, {"to", documents().string()}}.dump());
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->status, 200u) << copied->body;
  EXPECT_EQ(readText(documents() / "other" / "login.keychain"), "neighbour");

  // A folder that holds the store downloads without it.
  auto zipped = get("/api/fs/get?path=" + q(library.string()));
  ASSERT_EQ(zipped.status, 200u) << zipped.body;
  TempDir unpacked;
  const fs::path archive = fs::path(unpacked.path()) / "Library.zip";
  writeText(archive, zipped.body);
  const fs::path out = fs::path(unpacked.path()) / "out";
  auto unzip = run("/usr/bin/unzip", {"-q", archive.string(), "-d", out.string()}, {});
  ASSERT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  EXPECT_EQ(readText(out / "Library/Keychains/other/login.keychain"), "neighbour");
  EXPECT_EQ(readText(out / "Library/Preferences/app.plist"), "prefs");
  EXPECT_FALSE(fs::exists(out / "Library/Keychains/tavlo"));
  EXPECT_TRUE(fs::exists(out / "Library/Keychains/tavlo-old/notes.txt"));
}

}  // namespace
}  // namespace tavlo::e2e
