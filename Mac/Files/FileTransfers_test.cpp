#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Files/FileRoutes.h"
#include "Mac/Files/UploadTemporaries.h"
#include "Mac/Files/testing/FileRoutesTesting.h"
#include "common/crypto.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::encoded;
using testing::FileRoutesTest;
using ::testing::HasSubstr;
using testing::kFilesCode;
using testing::namesIn;
using testing::parseReply;
using testing::readText;
using testing::Reply;
using testing::UnprivilegedFileRoutesTest;
using testing::writeText;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i % 251);
  return bytes;
}

class DownloadTest : public FileRoutesTest {
 protected:
  // GET /api/fs/get with curl, as a phone's download would arrive through the daemon.
  Reply curl(const std::string& path, const std::string& range = "") {
    std::string headers = home_.path() + "/curl.headers";
    std::string body = home_.path() + "/curl.body";
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    std::string command =
        "curl -s -D '" + headers + "' -o '" + body + "' -H 'X-Access-Code: " + kFilesCode + "'";
    if (!range.empty()) command += " -H 'Range: " + range + "'";
    command += " 'http://127.0.0.1:" + std::to_string(loopback::kLocalApiPort) +
               "/api/fs/get?path=" + encoded(path) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Reply reply = parseReply(readText(headers));
    reply.body = readText(body);
    return reply;
  }
};

TEST_F(DownloadTest, ServesEveryRangeOfTheTableByteForByte) {
  std::string file = folder("Data") + "/thousand.bin";
  const std::string content = pattern(1000);
  writeText(file, content);
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // "" when absent
    std::size_t first;
    std::size_t length;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-300", 206, "bytes 700-999/1000", 700, 300},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=abc-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-400", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-9", 200, "", 0, 1000},
      {"items=0-5", 200, "", 0, 1000},
      {"", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    Reply reply = curl(file, c.range);
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(reply.body, content.substr(c.first, c.length)) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.range;
    } else {
      EXPECT_EQ(reply.header("accept-ranges"), "bytes") << c.range;
      EXPECT_EQ(reply.header("content-type"), "application/octet-stream") << c.range;
    }
  }
}

TEST_F(DownloadTest, WritesTheHeadsInTheirFixedLayout) {
  std::string dir = folder("Heads");
  writeText(dir + "/R\u00e9sum\u00e9 final.pdf", "%PDF");
  writeText(dir + "/empty.txt", "");
  std::string code = kFilesCode;
  auto raw = [&](const std::string& name, const std::string& extra) {
    return testing::roundTrip(loopback::kLocalApiPort,
                              "GET /api/fs/get?path=" + encoded(dir + "/" + name) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                                  "\r\n" + extra + "\r\n")
        .bytes;
  };
  EXPECT_EQ(raw("R\u00e9sum\u00e9 final.pdf", "Range: bytes=1-2\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nX-Served-By: Tavlo\r\n"
            "Connection: close\r\nContent-Type: application/pdf\r\nAccept-Ranges: bytes\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''R\u00e9sum\u00e9%20final%2Epdf\r\n"
            "Content-Range: bytes 1-2/4\r\n\r\nPD");
  EXPECT_EQ(raw("empty.txt", ""),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Served-By: Tavlo\r\nConnection: close\r\n"
            "Content-Type: text/plain\r\nAccept-Ranges: bytes\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''empty%2Etxt\r\n\r\n");
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    EXPECT_EQ(raw("empty.txt", "Range: " + std::string(range) + "\r\n"),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: application/json\r\n"
              "Content-Length: 0\r\nX-Served-By: Tavlo\r\nConnection: close\r\n"
              "Content-Range: bytes */0\r\n\r\n")
        << range;
  }
}

TEST_F(DownloadTest, SendsALargeFileWholeInChunks) {
  std::string file = folder("Big") + "/big.bin";
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  writeText(file, content);
  Reply reply = curl(file);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), content.size());
  EXPECT_TRUE(reply.body == content);
  Reply tail = curl(file, "bytes=1000000-");
  EXPECT_TRUE(tail.body == content.substr(1000000));
}

// How far the descriptor this process holds open on `path` has read; nothing while none is open.
std::optional<uint64_t> readPosition(const std::string& path) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
    if (std::filesystem::read_symlink(entry.path(), failed) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    uint64_t value = 0;
    while (info >> key >> value) {
      if (key == "pos:") return value;
    }
  }
  return std::nullopt;
}

// The largest size the kernel lets a TCP socket's buffer grow to (the last of a tcp_rmem or
// tcp_wmem triple).
uint64_t largestSocketBuffer(const std::string& setting) {
  std::ifstream values("/proc/sys/net/ipv4/" + setting);
  uint64_t least = 0, initial = 0, largest = 0;
  values >> least >> initial >> largest;
  return largest;
}

TEST_F(DownloadTest, ReadsTheFileOnlyAsFastAsThePhoneTakesIt) {
  // A phone that takes a large file in small bites: the app reads each chunk only once the
  // connection has taken the one before, so it never reads further ahead of what the phone has
  // received than the two sockets' buffers and two chunks hold, and never holds the file in memory.
  const uint64_t ahead =
      largestSocketBuffer("tcp_rmem") + largestSocketBuffer("tcp_wmem") + 2 * 256 * 1024;
  // A sparse file, several times what may be read ahead.
  const uint64_t size = 4 * ahead;
  std::string file = folder("Big") + "/sparse.bin";
  {
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::ftruncate(out, off_t(size)), 0);
    ::close(out);
  }

  int fd = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(
      fd, "GET /api/fs/get?path=" + encoded(file) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kFilesCode + "\r\n\r\n"));
  std::string head;
  uint64_t received = 0;
  uint64_t farthestAhead = 0;
  char bite[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, bite, sizeof bite, 0);
    if (n <= 0) break;
    received += uint64_t(n);
    if (head.size() < 4096) head.append(bite, std::size_t(n));
    // The file is open before the head goes out, and closed once all of it has been read.
    uint64_t read = readPosition(file).value_or(size);
    if (read > received) farthestAhead = std::max(farthestAhead, read - received);
  }
  ::close(fd);
  Reply reply = parseReply(head);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received - (head.size() - reply.body.size()), size);
  EXPECT_LE(farthestAhead, ahead);
}

TEST_F(DownloadTest, AnswersWhatCannotBeSent) {
  std::string dir = folder("Errors");
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string target;
    int status;
    json body;
  };
  const Case cases[] = {
      {"/api/fs/get", 400, {{"error", "path required"}}},
      {"/api/fs/get?path=relative", 400, {{"error", "path required"}}},
      {"/api/fs/get?path=" + encoded(dir + "/missing"), 404, {{"error", "not found"}}},
      {"/api/fs/get?path=" + encoded(dir + "/missing/deeper"), 404, {{"error", "not found"}}},
      // A pipe would never end; it is refused rather than waited on.
      {"/api/fs/get?path=" + encoded(fifo),
       400,
       {{"error", "That isn't a file that can be downloaded."}}},
      // So would a file reported empty that still gives bytes, made up as it is read.
      {"/api/fs/get?path=" + encoded("/proc/self/status"),
       400,
       {{"error", "That isn't a file that can be downloaded."}}},
  };
  for (const auto& c : cases) {
    Reply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.json(), c.body) << c.target;
  }
}

TEST_F(UnprivilegedFileRoutesTest, RefusesAFileItMayNotReadWithTheFullDiskAccessText) {
  std::string file = folder("Private") + "/secret.txt";
  writeText(file, "secret");
  ::chmod(file.c_str(), 0);
  Reply reply = get("/api/fs/get?path=" + encoded(file));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["error"],
            "macOS didn't allow Tavlo to read this file. Give Tavlo Full Disk Access.");
}

// The relative paths of everything under `root`, with each file's bytes or each link's target.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string relative = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[relative] = "link to " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[relative] = "folder";
    } else if (entry.is_regular_file()) {
      tree[relative] = readText(entry.path());
    } else {
      tree[relative] = "special";
    }
  }
  return tree;
}

TEST_F(DownloadTest, SendsAFolderAsAZipThatUnpacksToTheSameTree) {
  std::string album = folder("Album");
  writeText(album + "/a.txt", "a");
  writeText(album + "/.hidden", "h");
  writeText(album + "/sub/big.bin", random_bytes(700 * 1024));
  writeText(album + "/sub/deeper/R\u00e9sum\u00e9.txt", "r");
  std::filesystem::create_directories(album + "/empty");
  ::symlink("../a.txt", (album + "/sub/link").c_str());
  ::mkfifo((album + "/pipe").c_str(), 0644);

  // A range is ignored for a folder.
  Reply reply = curl(album, "bytes=0-9");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/zip");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename*=UTF-8''Album%2Ezip");
  EXPECT_EQ(reply.header("content-range"), "");

  std::string archive = home_.path() + "/Album.zip";
  writeText(archive, reply.body);
  std::string out = home_.path() + "/unpacked";
  std::string command = "unzip -q '" + archive + "' -d '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto expected = treeOf(album);
  expected.erase("pipe");
  EXPECT_EQ(treeOf(out + "/Album"), expected);
  EXPECT_THAT(namesIn(out), ElementsAre("Album"));
  // The archive and its private folder are gone once it is sent.
  EXPECT_TRUE(namesIn(temporary_).empty());
}

// ---- Upload ----------------------------------------------------------------------------------

class UploadTest : public FileRoutesTest {
 protected:
  Reply put(const std::string& folder, const std::string& name, const std::string& body,
            const std::string& extraQuery = "") {
    return request(
        "PUT", "/api/fs/put?dir=" + encoded(folder) + "&name=" + encoded(name) + extraQuery, body);
  }

  // Whether an upload's temporary file is left in `folder`.
  bool leftovers(const std::string& folder) {
    for (const auto& name : namesIn(folder)) {
      if (name.rfind(".tavlo-upload-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(UploadTest, StoresUnderAFreeNameOrReplacesWhenAsked) {
  std::string dir = folder("Inbox");
  writeText(dir + "/a.txt", "old");
  Reply stored = put(dir, "a.txt", "new one");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["path"], dir + "/a 2.txt");
  EXPECT_EQ(stored.json()["size"], 7);
  EXPECT_EQ(readText(dir + "/a 2.txt"), "new one");
  EXPECT_EQ(readText(dir + "/a.txt"), "old");
  EXPECT_THAT(home_.logText(), HasSubstr("files: uploaded " + dir + "/a 2.txt (0 KB)\n"));

  std::string big = pattern(2 * 1024 * 1024 + 5);
  Reply replaced = put(dir, "a.txt", big, "&overwrite=1");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.json()["path"], dir + "/a.txt");
  EXPECT_TRUE(readText(dir + "/a.txt") == big);
  EXPECT_THAT(home_.logText(), HasSubstr("files: uploaded " + dir + "/a.txt (2048 KB)\n"));
  EXPECT_FALSE(leftovers(dir));

  // Only "1" replaces.
  EXPECT_EQ(put(dir, "a.txt", "x", "&overwrite=true").json()["path"], dir + "/a 3.txt");
}

TEST_F(UploadTest, NeverWritesThroughOrOverALinkOrAFolder) {
  std::string dir = folder("Links");
  std::string outside = folder("Outside") + "/target.txt";
  writeText(outside, "target");
  ::symlink(outside.c_str(), (dir + "/link.txt").c_str());
  ::symlink("/nowhere", (dir + "/dangling.txt").c_str());
  std::filesystem::create_directories(dir + "/folder/inside");

  EXPECT_EQ(put(dir, "dangling.txt", "d").json()["path"], dir + "/dangling 2.txt");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling.txt"));

  // Replacing a link replaces the link itself; its target stays as it was.
  Reply replaced = put(dir, "link.txt", "new", "&overwrite=1");
  EXPECT_EQ(replaced.status, 200);
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link.txt"));
  EXPECT_EQ(readText(dir + "/link.txt"), "new");
  EXPECT_EQ(readText(outside), "target");

  Reply onFolder = put(dir, "folder", "x", "&overwrite=1");
  EXPECT_EQ(onFolder.status, 409);
  EXPECT_EQ(onFolder.json(), json({{"error", "A folder with that name is already there."}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder/inside"));
  EXPECT_FALSE(leftovers(dir));
}

TEST_F(UploadTest, RefusesBadNamesAndFoldersItCannotWrite) {
  std::string dir = folder("Refusals");
  // The phone is told what is wrong with the name.
  struct Case {
    std::string name;
    const char* error;
  };
  for (const auto& c : {Case{"../x", R"(A file name can't contain "/".)"},
                        Case{"a/b", R"(A file name can't contain "/".)"},
                        Case{"..", R"("." and ".." can't be file names.)"},
                        Case{" . ", R"("." and ".." can't be file names.)"},
                        Case{std::string(256, 'n'), "That name is too long: at most 255 bytes."},
                        Case{" ", "dir and name required"}}) {
    Reply reply = put(dir, c.name, "x");
    EXPECT_EQ(reply.status, 400) << c.name.substr(0, 20);
    EXPECT_EQ(reply.json(), json({{"error", c.error}})) << c.name.substr(0, 20);
  }
  // The longest name the file system takes is stored.
  EXPECT_EQ(put(dir, std::string(255, 'n'), "x").status, 200);
  std::filesystem::remove(dir + "/" + std::string(255, 'n'));
  EXPECT_EQ(request("PUT", "/api/fs/put?name=a.txt", "x").json(),
            json({{"error", "dir and name required"}}));
  Reply missing = put(dir + "/missing", "a.txt", "x");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.json(), json({{"error", "Can't write to that folder."}}));
  EXPECT_THAT(namesIn(dir), ElementsAre());
}

TEST_F(UploadTest, LeavesNothingBehindWhenTheBodyIsCutShortOrTooLong) {
  std::string dir = folder("Partial");
  std::string code = kFilesCode;
  std::string head = "PUT /api/fs/put?dir=" + encoded(dir) +
                     "&name=part.bin HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + code +
                     "\r\n";

  // Half the declared body, then the phone stops sending.
  int fd = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(fd, 0);
  testing::sendAll(fd, head + "Content-Length: 1000\r\n\r\n" + pattern(300));
  ASSERT_TRUE(testing::waitUntilTaken(fd));
  testing::sendAll(fd, pattern(200));
  ::shutdown(fd, SHUT_WR);
  Reply cut = parseReply(testing::receiveAll(fd).bytes);
  ::close(fd);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.json(), json({{"error", "The upload was cut short."}}));

  // Bytes beyond the declared length (none declared here) fail the same way.
  Reply tooLong =
      parseReply(testing::roundTrip(loopback::kLocalApiPort, head + "\r\nunexpected").bytes);
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(tooLong.json(), json({{"error", "The upload was cut short."}}));

  // A connection that drops without a word, once its upload has begun.
  fd = testing::connectLoopback(loopback::kLocalApiPort);
  testing::sendAll(fd, head + "Content-Length: 1000\r\n\r\n" + pattern(100));
  ASSERT_TRUE(testing::waitUntilTaken(fd));
  ASSERT_TRUE(testing::eventually([&] { return leftovers(dir); }));
  ::close(fd);

  EXPECT_TRUE(testing::eventually([&] { return !leftovers(dir); }));
  EXPECT_THAT(namesIn(dir), ElementsAre());

  // Without a body and without a length, an empty file is stored.
  Reply empty = parseReply(testing::roundTrip(loopback::kLocalApiPort, head + "\r\n").bytes);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json()["size"], 0);
  EXPECT_THAT(namesIn(dir), ElementsAre("part.bin"));
}

// An upload cut off by the end of the app (a kill) leaves its temporary file; the next start
// sweeps the folders uploads were written to, removing what no one holds any more and nothing
// an upload under way, in this copy of the app or another, still writes.
TEST_F(UploadTest, TheNextStartSweepsWhatAKilledUploadLeftButNothingUnderWay) {
  std::string inbox = folder("Inbox");
  std::string other = folder("Other");
  // Left by an earlier run: made as an upload makes it, then let go without being removed.
  std::vector<std::string> left;
  for (const auto& dir : {inbox, other}) {
    std::string path = dir + "/.tavlo-upload-LEFT";
    int fd = files::createUploadTemporary(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    files::releaseUploadTemporary(path);
    left.push_back(path);
  }
  // Held by another copy of the app: its lock stands.
  std::string held = inbox + "/.tavlo-upload-HELD";
  int heldFd = files::createUploadTemporary(held);
  ASSERT_GE(heldFd, 0);
  files::releaseUploadTemporary(held);
  int otherCopy = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(otherCopy, LOCK_EX | LOCK_NB), -1) << "the upload's lock is taken";
  ::close(otherCopy);
  // Under way here: half its body has arrived.
  int phone = testing::connectLoopback(loopback::kLocalApiPort);
  ASSERT_GE(phone, 0);
  testing::sendAll(phone,
                   "PUT /api/fs/put?dir=" + encoded(inbox) +
                       "&name=photo.jpg HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " +
                       kFilesCode + "\r\nContent-Length: 10\r\n\r\n12345");
  ASSERT_TRUE(testing::eventually([&] {
    auto names = namesIn(inbox);
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return name.starts_with(".tavlo-upload-") && !name.ends_with("LEFT") &&
             !name.ends_with("HELD");
    });
  }));

  files::sweepRecordedUploadFolders();
  auto inboxNames = namesIn(inbox);
  EXPECT_EQ(inboxNames.size(), 2u);
  EXPECT_TRUE(std::find(inboxNames.begin(), inboxNames.end(), ".tavlo-upload-HELD") !=
              inboxNames.end());
  EXPECT_THAT(namesIn(other), ElementsAre());

  testing::sendAll(phone, "67890");
  Reply stored = parseReply(testing::receiveAll(phone).bytes);
  ::close(phone);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(readText(inbox + "/photo.jpg"), "1234567890");
  ::close(heldFd);
  EXPECT_THAT(namesIn(inbox), ElementsAre(".tavlo-upload-HELD", "photo.jpg"));
}

// The sweep runs when the file routes are registered, as the app starts.
TEST_F(UploadTest, RegisteringTheRoutesSweepsTheRecordedFolders) {
  std::string inbox = folder("Inbox");
  std::string path = inbox + "/.tavlo-upload-LEFT";
  int fd = files::createUploadTemporary(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  files::releaseUploadTemporary(path);

  LocalAPI::Options options;
  options.port = 0;
  LocalAPI next(options);
  FileRoutes::registerRoutes(next);
  EXPECT_TRUE(testing::eventually([&] { return namesIn(inbox).empty(); }));
}

}  // namespace
}  // namespace tavlo
