/*
 * Calls the clipboard routes' handlers directly, with no HTTP in between, against a real X
 * clipboard: this process reads and writes it through Qt, and xclip plays the other program. The
 * suite shares one X server and one QGuiApplication, while each test has a home folder and a tools
 * folder of its own. Most tests put something on the clipboard through xclip or a handler, then
 * check the JSON answer, the change count and the log. The change count and the app's own count
 * outlive a single test, so they are compared with each other or with an earlier reading, not with
 * fixed numbers.
 */
#include "Mac/Clipboard/ClipboardRoutes.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "common/encoding.h"
#include "platform/capture/testing/xvfb.h"
#include "platform/keychain/keychain.h"
#include "platform/pasteboard/pasteboard.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::pasteboard::Pasteboard;
using testing::readText;
using testing::writeText;

// The clipboard of an X server of the suite's own, read and written by this process through Qt
// and by other X clients through xclip.
class ClipboardRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The X server has to be up before QGuiApplication is made, because Qt picks its platform and
    // connects to the display in that constructor.
    auto xvfb = platform::capture::testing::Xvfb::start(640, 480);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = xvfb.value().release();
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // must outlast this function.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name};
    app_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    // The application goes first, while the server it is connected to still runs. If the setup
    // stopped early, the pointers are null and deleting them does nothing.
    delete app_;
    delete xvfb_;
  }

  // Set in the constructor's body, when `tools_` already exists, and unset in the destructor's
  // body, before `tools_` is destroyed.
  ClipboardRoutesTest() { ::setenv("TAVLO_TOOLS_DIR", tools_.path().c_str(), 1); }
  ~ClipboardRoutesTest() override { ::unsetenv("TAVLO_TOOLS_DIR"); }

  // Runs a shell command to its end while this process answers the X clipboard's requests.
  static testing::Finished shell(const std::string& command) {
    // The command gets its own thread because waiting for it here could deadlock: when this
    // process owns the clipboard, xclip waits for data that Qt hands over only while events are
    // processed.
    auto finished = std::async(std::launch::async, [&] {
      return testing::run("/bin/sh", {"-c", command}, {});
    });
    // Each timeout of 5 ms runs one more round of events, until the command has ended.
    while (finished.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      QCoreApplication::processEvents();
    return finished.get();
  }

  // Another program puts `file` on the clipboard as `target`; waits until this process has
  // heard of the change.
  static void xclipPuts(const std::string& target, const std::string& file) {
    // Read before xclip starts, so that a change heard of while the command still runs counts too.
    int64_t before = Pasteboard::changeCount();
    // xclip leaves a process behind that serves the selection. Its output goes to /dev/null so
    // that it does not hold the command's pipes open.
    auto put =
        shell("xclip -selection clipboard -t '" + target + "' -i '" + file + "' >/dev/null 2>&1");
    ASSERT_EQ(put.status, 0) << put.err;
    // The condition pumps events itself, since Qt learns of the clipboard's new owner through its
    // event queue.
    ASSERT_TRUE(testing::eventually([&] {
      QCoreApplication::processEvents();
      return Pasteboard::changeCount() > before;
    }));
  }
  void xclipPutsText(const std::string& target, const std::string& text) {
    // The text goes through a file, so it needs no shell quoting and the megabyte texts do not run
    // into the limit on an argument's length.
    std::string file = home_.path() + "/put";
    writeText(file, text);
    xclipPuts(target, file);
  }
  static std::string xclipReads(const std::string& target = "UTF8_STRING") {
    return shell("xclip -selection clipboard -o -t " + target).out;
  }

  static APIRequest post(const std::string& path, const json& body) {
    APIRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body.dump();
    return request;
  }
  static json answer(const APIResponse& response) { return json::parse(response.body); }
  // Parsing the ordered answer into plain json sorts its keys, so the comparisons of whole dumps
  // do not depend on the order the route writes them in.
  static json snapshot(bool full = false) {
    return json::parse(ClipboardRoutes::snapshot(full).dump());
  }

  // A PNG of `width` x `height` in the home folder.
  std::string png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    std::string path = home_.path() + "/picture.png";
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
    return path;
  }

  static QImage decodedImage(const json& reply) {
    std::string data = reply["image"];
    // Base64 that cannot be decoded becomes empty bytes and then a null image of size 0 x 0, so
    // the caller's size check fails.
    auto jpeg = base64_decode(data.substr(std::string("data:image/jpeg;base64,").size()));
    return QImage::fromData(QByteArray::fromStdString(jpeg.value_or("")), "JPEG");
  }

  testing::TempHome home_;
  testing::TempDir tools_;
  // A process can have only one QGuiApplication at a time, so it and its X server belong to the
  // suite, not to a test.
  static inline platform::capture::testing::Xvfb* xvfb_ = nullptr;
  static inline QGuiApplication* app_ = nullptr;
};

TEST_F(ClipboardRoutesTest, ReadsWhatAnotherProgramCopiedAsItsKind) {
  xclipPutsText("UTF8_STRING", "hello there");
  json text = snapshot();
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["text"], "hello there");
  EXPECT_EQ(text["truncated"], false);
  EXPECT_EQ(text["changeCount"], Pasteboard::changeCount());

  // Only a text that is a link as a whole is a "url"; the same link followed by words is "text".
  xclipPutsText("UTF8_STRING", "https://example.com/a?b=c");
  EXPECT_EQ(snapshot()["kind"], "url");
  xclipPutsText("UTF8_STRING", "https://example.com/a and more");
  EXPECT_EQ(snapshot()["kind"], "text");

  writeText(home_.path() + "/a.txt", "12345");
  std::filesystem::create_directory(home_.path() + "/b");
  // A listed path that is gone stays in the answer, as a file of size 0, and a folder has size 0
  // too; only a.txt has a size, its 5 bytes.
  xclipPutsText("text/uri-list", "file://" + home_.path() + "/a.txt\r\nfile://" + home_.path() +
                                     "/b\r\nfile://" + home_.path() + "/gone\r\n");
  json files = snapshot();
  EXPECT_EQ(files["kind"], "files");
  EXPECT_EQ(
      files["files"].dump(),
      json::array(
          {{{"path", home_.path() + "/a.txt"}, {"name", "a.txt"}, {"dir", false}, {"size", 5}},
           {{"path", home_.path() + "/b"}, {"name", "b"}, {"dir", true}, {"size", 0}},
           {{"path", home_.path() + "/gone"}, {"name", "gone"}, {"dir", false}, {"size", 0}}})
          .dump());

  xclipPuts("image/png", png(1800, 900));
  json image = snapshot();
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["width"], 1800);
  EXPECT_EQ(image["height"], 900);
  // The longest side, 1800, is halved to 900, and so 900 becomes 450. The answer's width and
  // height stay those of the original. With `full` the limit of 4096 is not reached, so nothing is
  // scaled.
  EXPECT_EQ(decodedImage(image).size(), QSize(900, 450));
  EXPECT_EQ(decodedImage(snapshot(/*full=*/true)).size(), QSize(1800, 900));

  // A password manager's secret: not even its kind of content is told.
  xclipPutsText("x-kde-passwordManagerHint", "secret");
  // The whole object is compared, so any further field would fail the test.
  EXPECT_EQ(snapshot().dump(),
            json({{"changeCount", Pasteboard::changeCount()}, {"kind", "hidden"}}).dump());
}

// A long link or blob a user copies is read in one pass: a backtracking matcher ran out of stack.
TEST_F(ClipboardRoutesTest, ReadsLongTextsAndLinksWithoutRunningOutOfStack) {
  struct Case {
    std::string text;
    const char* kind;
  };
  // The link of 60,020 characters is still a "url", the one of 1,048,596 is not: above some length
  // between them a link is treated as text. The last case puts the long run before the "://".
  for (const auto& c : {Case{"https://example.com/" + std::string(60'000, 'a'), "url"},
                        Case{"https://example.com/" + std::string(1024 * 1024, 'a'), "text"},
                        Case{std::string(1024 * 1024, 'A') + "://x", "text"}}) {
    xclipPutsText("UTF8_STRING", c.text);
    json read = snapshot();
    EXPECT_EQ(read["kind"], c.kind) << c.text.size();
    // The texts are ASCII, so 20,000 bytes are 20,000 characters.
    EXPECT_EQ(read["text"], c.text.substr(0, 20'000));
    EXPECT_EQ(read["truncated"], true);
  }
}

TEST_F(ClipboardRoutesTest, CutsTextAfterTheLimitInUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  // These 18 bytes count as one character, so two of them fit a limit of 2 and only the "x" is
  // cut.
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // The cut is noted when the count reaches the limit, but reported only once the count goes past
  // it: 20,000 letters come back whole, 20,001 lose one. The accented literals are split because
  // an "e" right after \x81 would be read as another hex digit.
  for (const auto& c : {Case{std::string(20'000, 'a'), 20'000, std::string(20'000, 'a'), false},
                        Case{std::string(20'001, 'a'), 20'000, std::string(20'000, 'a'), true},
                        Case{family + family + "x", 2, family + family, true},
                        Case{"e\xCC\x81"
                             "e\xCC\x81",
                             2,
                             "e\xCC\x81"
                             "e\xCC\x81",
                             false},
                        Case{"e\xCC\x81"
                             "e\xCC\x81",
                             1, "e\xCC\x81", true}}) {
    auto [kept, cut] = ClipboardRoutes::truncated(c.text, c.limit);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST_F(ClipboardRoutesTest, WritesTextThatOthersReadAndThatTheStreamDoesNotAnnounce) {
  auto reply = ClipboardRoutes::setClipboard(post("/api/clipboard", {{"text", "from the phone"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(xclipReads(), "from the phone");
  EXPECT_EQ(ClipboardWatch::own(), Pasteboard::changeCount());
  // The count equals the app's own, which settles the answer before the types are looked at.
  auto check = ClipboardWatch::check({Pasteboard::changeCount(), Pasteboard::types()});
  EXPECT_FALSE(check.announce);
  // The log tells the length of the text, 14 characters, not the text.
  EXPECT_EQ(testing::countOf(home_.logText(), "clipboard \u2190 text (14 chars)"), 1);

  // Our own write is counted once, also once the window system has told of it.
  int64_t afterWrite = Pasteboard::changeCount();
  // The rounds give the X server's notice time to arrive. If it raised the count again, the count
  // would no longer match `own()` and the phone's text could be announced back to it.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Pasteboard::changeCount(), afterWrite);

  // An empty text is still a text and is accepted. A missing text, a number and a body that is not
  // an object are all refused alike.
  EXPECT_EQ(ClipboardRoutes::setClipboard(post("/api/clipboard", {{"text", ""}})).status, 200);
  for (const json& body : {json{{"peek", true}}, json{{"text", 3}}, json::array({"text"})}) {
    auto refused = ClipboardRoutes::setClipboard(post("/api/clipboard", body));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"text required"})") << body;
  }
}

TEST_F(ClipboardRoutesTest, CopiesANamedFileAsAFileURL) {
  std::string file = home_.path() + "/notes.txt";
  writeText(file, "notes");
  // With both given, the path wins over the text.
  auto reply =
      ClipboardRoutes::setClipboard(post("/api/clipboard", {{"path", file}, {"text", "x"}}));
  EXPECT_EQ(reply.body, R"({"ok":true,"name":"notes.txt"})");
  EXPECT_EQ(xclipReads("text/uri-list"), "file://" + file + "\r\n");
  EXPECT_EQ(snapshot()["kind"], "files");
  EXPECT_EQ(ClipboardWatch::own(), Pasteboard::changeCount());

  // A relative name is answered like a file that is gone.
  for (const std::string& missing : {std::string("notes.txt"), home_.path() + "/gone.txt"}) {
    auto refused = ClipboardRoutes::setClipboard(post("/api/clipboard", {{"path", missing}}));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(answer(refused)["error"], "That file isn't on the Mac any more.");
  }
}

// What the file routes keep from the phone stays off the clipboard, and the answer does not tell
// whether the path exists.
TEST_F(ClipboardRoutesTest, RefusesTheSecretStoreAsTheFileRoutesDo) {
  std::string store = platform::keychain::store_dir();
  std::filesystem::create_directories(store);
  // The file really exists, so its refusal cannot come from a failed lookup.
  writeText(store + "/access-code", "secret");
  int64_t before = Pasteboard::changeCount();
  // The folder above the store is refused as well, and so is a path that reaches the store through
  // "..", which a plain comparison of prefixes would let through.
  for (const std::string& path :
       {store + "/access-code", store + "/gone", store, home_.path() + "/Library/Keychains",
        home_.path() + "/Library/../Library/Keychains/tavlo/access-code"}) {
    auto refused = ClipboardRoutes::setClipboard(post("/api/clipboard", {{"path", path}}));
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(answer(refused)["error"], std::string(platform::keychain::kOutOfReach)) << path;
  }
  EXPECT_EQ(Pasteboard::changeCount(), before) << "nothing was put on the clipboard";
}

TEST_F(ClipboardRoutesTest, CopiesTheNewestDownloadOrScreenshot) {
  std::string downloads = home_.path() + "/Downloads";
  std::filesystem::create_directories(downloads);
  auto latest = [](const json& body) {
    return ClipboardRoutes::setClipboard(post("/api/clipboard", body));
  };
  EXPECT_EQ(answer(latest({{"latest", "download"}}))["error"], "The Downloads folder is empty.");
  // A partial download does not count, so the folder is still as good as empty.
  writeText(downloads + "/movie.mp4.part", "partial");
  EXPECT_EQ(latest({{"latest", "download"}}).status, 404);

  // Arrival follows creation here: older.txt, then report.pdf, then the hidden and partial ones.
  writeText(downloads + "/older.txt", "1");
  writeText(downloads + "/report.pdf", "2");
  writeText(downloads + "/.hidden", "3");
  writeText(downloads + "/big.iso.crdownload", "4");

  int64_t before = Pasteboard::changeCount();
  // The hidden file and the .crdownload came later but are passed over. A `latest` that is not
  // "screenshot" is answered from the downloads.
  EXPECT_EQ(latest({{"latest", "anything"}, {"peek", true}}).body,
            nlohmann::ordered_json(
                {{"name", "report.pdf"}, {"path", downloads + "/report.pdf"}, {"dir", false}})
                .dump());
  EXPECT_EQ(Pasteboard::changeCount(), before) << "a peek changes nothing";
  EXPECT_EQ(latest({{"latest", "download"}, {"text", "ignored"}}).body,
            R"({"ok":true,"name":"report.pdf"})");
  EXPECT_EQ(xclipReads("text/uri-list"), "file://" + downloads + "/report.pdf\r\n");
  EXPECT_EQ(testing::countOf(home_.logText(), "clipboard \u2190 latest download"), 1);

  // The screenshots folder does not exist yet, which is answered like having no screenshots.
  EXPECT_EQ(answer(latest({{"latest", "screenshot"}}))["error"],
            "No screenshots from the last 30 days.");
  std::string shots = home_.path() + "/Pictures/Screenshots";
  std::filesystem::create_directories(shots);
  writeText(shots + "/Screenshot from 2026-12-17.png", "png");
  // Written last, yet not chosen: lying in the folder is not enough, the name counts too.
  writeText(shots + "/holiday.png", "png");
  EXPECT_EQ(latest({{"latest", "screenshot"}}).body,
            R"({"ok":true,"name":"Screenshot from 2026-12-17.png"})");
}

TEST_F(ClipboardRoutesTest, PutsTheDaemonsUploadThereAsAFileOrAnImage) {
  auto put = [](const json& body) {
    return ClipboardRoutes::clipboardFile(post("/internal/clipboard-file", body));
  };
  std::string text = home_.path() + "/upload.txt";
  writeText(text, "words");
  EXPECT_EQ(put({{"path", text}}).body, R"({"ok":true})");
  EXPECT_EQ(snapshot()["files"][0]["name"], "upload.txt");

  std::string picture = png(40, 20);
  // With `image` the picture's pixels are put there, so it reads back as an image; without it, the
  // upload above became a file.
  EXPECT_EQ(put({{"path", picture}, {"image", true}}).body, R"({"ok":true})");
  json image = snapshot();
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["width"], 40);
  EXPECT_EQ(ClipboardWatch::own(), Pasteboard::changeCount());
  EXPECT_EQ(testing::countOf(home_.logText(), "clipboard \u2190 " + picture), 1);

  auto refused = put({{"path", text}, {"image", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"not an image"})");
  EXPECT_EQ(snapshot()["kind"], "empty") << "a failed write leaves the clipboard cleared";
  // Clearing is a change too, so it is recorded as the app's own although the write failed.
  EXPECT_EQ(ClipboardWatch::own(), Pasteboard::changeCount());

  // A path that is gone and a body without a path get the same answer.
  for (const json& body : {json{{"path", home_.path() + "/gone"}}, json{{"image", true}}}) {
    EXPECT_EQ(put(body).body, R"({"error":"no file"})");
  }
}

}  // namespace
}  // namespace tavlo
