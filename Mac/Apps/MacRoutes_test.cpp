/*
 * Calls the link and application handlers directly, with no server in between. The link tests
 * compare what comes back for many texts, then let a small script take the place of the desktop's
 * opener and record its arguments. The application tests write desktop entries into temporary user
 * and system folders, name those folders through the XDG variables and step a manual clock through
 * the list's lifetime. Environment, clock and scheduler belong to the whole process, so what a
 * test sets there has to be undone before the next one runs.
 */
#include "Mac/Apps/MacRoutes.h"
#include "Mac/Apps/testing/AppsTesting.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QImage>

#include "common/clock.h"
#include "common/encoding.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using testing::readText;

TEST(MacLinks, OpenOnlyWebMailCallAndMapLinks) {
  struct Case {
    const char* text;
    std::optional<std::string> opened;
  };
  // A colon alone does not make a link: localhost:8080 reads as the scheme "localhost", which is
  // not one of the six, so it is refused instead of getting https in front. The upper-case HTTPS
  // passes because the scheme is compared in lower case, while the link keeps its own letters.
  for (const auto& c :
       {Case{"example.com/path?q=1", "https://example.com/path?q=1"},
        Case{"  HTTPS://Example.com/a \n", "HTTPS://Example.com/a"},
        Case{"http://example.com", "http://example.com"}, Case{"tel:+4912345", "tel:+4912345"},
        Case{"mailto:anna@example.com", "mailto:anna@example.com"},
        Case{"facetime:anna@example.com", "facetime:anna@example.com"},
        Case{"maps:?q=Berlin", "maps:?q=Berlin"}, Case{"localhost:8080", std::nullopt},
        Case{"file:///etc/passwd", std::nullopt}, Case{"javascript:alert(1)", std::nullopt},
        Case{"ssh://host", std::nullopt}, Case{"-x", std::nullopt}}) {
    EXPECT_EQ(MacRoutes::safeLink(c.text), c.opened) << c.text;
  }
}

TEST(MacLinks, ReadLinksOfAnyLengthWithoutRunningOutOfStack) {
  const std::string mib(1024 * 1024, 'a');
  const std::string withinLimit = "https://example.com/" + std::string(60'000, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> opened;
  };
  // The size is checked before the text is parsed, so both 1 MiB texts end there. The 40,002 bytes
  // of plus signs are below the limit, since the accepted link has 60,020 bytes, so they are
  // refused for their form and not for their length.
  for (const auto& c :
       {Case{mib, std::nullopt}, Case{"https://" + mib, std::nullopt},
        Case{"x" + std::string(40'000, '+') + ":", std::nullopt}, Case{withinLimit, withinLimit},
        Case{"example.com/" + std::string(60'000, 'b'),
             "https://example.com/" + std::string(60'000, 'b')}}) {
    EXPECT_EQ(MacRoutes::safeLink(c.text), c.opened) << c.text.substr(0, 40);
  }
  // Without a colon the text gets https in front, which makes it a host name of 40,000 letters;
  // that is no valid URL, though its scheme and size would pass.
  std::string body = nlohmann::json({{"url", std::string(40'000, 'x')}}).dump();
  EXPECT_EQ(MacRoutes::open(testing::postRequest("/api/open", body)).body,
            R"({"error":"only web, mail and call links can be opened"})");
}

TEST(MacLinks, HandTheLinkToTheDesktopOpenerAsOneArgument) {
  testing::TempHome home;
  testing::TempDir tools;
  ::setenv("TAVLO_TOOLS_DIR", tools.path().c_str(), 1);
  std::string record = home.path() + "/opened";
  // The script records the number of arguments and the first one. A leading "1:" therefore shows
  // that the link arrived whole, with its semicolon not read by a shell.
  testing::writeText(tools.path() + "/xdg-open", "#!/bin/sh\necho \"$#:$1\" >> '" + record + "'\n");
  ::chmod((tools.path() + "/xdg-open").c_str(), 0755);

  auto reply =
      MacRoutes::open(testing::postRequest("/api/open", R"({"url":" example.com/a;b \n"})"));
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // The script may write after the reply has been made, so the record is awaited before it is
  // compared.
  ASSERT_TRUE(testing::eventually([&] { return !readText(record).empty(); }));
  EXPECT_EQ(readText(record), "1:https://example.com/a;b\n");
  EXPECT_EQ(testing::countOf(home.logText(), "open https://example.com/a;b"), 1);

  // A blank, a number, a missing key and a body that is not JSON all count as no link at all,
  // which has another answer than a link of a refused scheme.
  for (const char* body : {R"({"url":"  "})", R"({"url":5})", "{}", "not json"}) {
    EXPECT_EQ(MacRoutes::open(testing::postRequest("/api/open", body)).body,
              R"({"error":"url required"})")
        << body;
  }
  EXPECT_EQ(
      MacRoutes::open(testing::postRequest("/api/open", R"({"url":"file:///etc/passwd"})")).body,
      R"({"error":"only web, mail and call links can be opened"})");

  // Without an opener among the tools or on PATH nothing opens the link, and the phone hears so.
  std::filesystem::remove(tools.path() + "/xdg-open");
  {
    // PATH is narrowed to the emptied tools folder, otherwise an xdg-open installed on the machine
    // running the test could be found and would open the link.
    testing::ScopedEnv bare("PATH", tools.path().c_str());
    auto refused = MacRoutes::open(testing::postRequest("/api/open", R"({"url":"example.com"})"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"no opener on this Mac"})");
  }
  EXPECT_EQ(testing::countOf(home.logText(), "open https://example.com failed: no opener"), 1);
  ::unsetenv("TAVLO_TOOLS_DIR");
}

// Desktop entries in a user folder and a system folder, as the desktop's applications.
class InstalledApps : public ::testing::Test {
 protected:
  // The folder "none" is not created, so the scan also has to get past a listed folder that does
  // not exist. The user folder ranks before the system ones.
  InstalledApps() {
    ::setenv("XDG_DATA_HOME", (data_.path() + "/user").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (data_.path() + "/none:" + data_.path() + "/system").c_str(), 1);
    // The list's age is measured on this clock, so it grows only when a test advances it.
    Clock::set_for_testing(&clock_);
  }
  ~InstalledApps() override {
    // The clock is detached here because members are destroyed after this body; otherwise the
    // process would keep a pointer to a dead clock_.
    Clock::set_for_testing(nullptr);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
  }
  // Writes one entry and returns its full path, the form used both for "path" in the list and for
  // the icon's bundle. `file` may name a subfolder, which is created too.
  std::string entry(const std::string& where, const std::string& file, const std::string& body) {
    std::string path = data_.path() + "/" + where + "/applications/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeText(path, body);
    return path;
  }
  // The text holds three names, and only the plain one in the main group counts: neither "Anders"
  // nor the later action's "New" may show up. `extra` lands in the main group and must end with a
  // line break, or the next group's header would be joined to it.
  static std::string app(const std::string& name, const std::string& extra = "") {
    return "# an application\n[Desktop Entry]\nType=Application\nName=" + name +
           "\nName[de]=Anders\nExec=true\n" + extra + "[Desktop Action new]\nName=New\n";
  }

  static APIResponse icon(const std::string& bundle) {
    APIRequest request;
    request.method = "GET";
    request.path = "/api/icon";
    request.query["bundle"] = bundle;
    return MacRoutes::icon(request);
  }

  testing::TempDir data_;
  ManualClock clock_;
};

TEST_F(InstalledApps, ListTheUsersApplicationsByNameAndTheFirstOfEachId) {
  // Both folders hold this id, and the user's entry wins: the list below shows "editor" with the
  // user's path and no "System Editor".
  std::string mine = entry("user", "org.example.Editor.desktop", app("editor"));
  entry("system", "org.example.Editor.desktop", app("System Editor"));
  // A subfolder becomes part of the id, joined by a hyphen: kde/kate.desktop is listed as
  // kde-kate.
  std::string kate = entry("system", "kde/kate.desktop", app("Kate"));
  std::string calc = entry("system", "calc.desktop", app("Calculator"));
  entry("system", "daemon.desktop", app("Agent", "NoDisplay=true\n"));
  entry("system", "gone.desktop", app("Gone"));
  // A hidden entry still claims its id. If it were merely skipped, the system's "Gone" would come
  // up in its place.
  entry("user", "gone.desktop", app("Gone", "Hidden=true\n"));
  entry("system", "link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://x\n");
  // The keys stand before any group header, so they belong to no application.
  entry("system", "broken.desktop", "Name=No group\nType=Application\n");
  entry("system", "notes.txt", app("Not an entry"));

  // Parsing the dump again gives plain JSON, which compares without regard to the order of keys;
  // the order of the array still counts. By byte values "Kate" would precede "editor", so this
  // also checks the sorting without case.
  auto list = nlohmann::json::parse(MacRoutes::installed().dump());
  EXPECT_EQ(list,
            nlohmann::json::parse(
                nlohmann::json::array(
                    {
                        {{"name", "Calculator"}, {"bundleId", "calc"}, {"path", calc}},
                        {{"name", "editor"}, {"bundleId", "org.example.Editor"}, {"path", mine}},
                        {{"name", "Kate"}, {"bundleId", "kde-kate"}, {"path", kate}},
                    })
                    .dump()));

  // The list serves for 600 s; then the folders are read again.
  entry("system", "late.desktop", app("Late"));
  // At 599 s the old list of three is still served; one second later its age is exactly 600 s,
  // which is enough for a new scan.
  clock_.advance(std::chrono::seconds(599));
  EXPECT_EQ(MacRoutes::installed().size(), 3u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(MacRoutes::installed().size(), 4u);
}

// Registering the routes scans the applications once, 5 s later on the blocking pool, so that
// the phone's first request is answered from the list already made.
TEST_F(InstalledApps, AreScannedFiveSecondsAfterTheRoutesAreRegistered) {
  entry("system", "calc.desktop", app("Calculator"));
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  // The work is only recorded, so nothing is scanned until the test calls it. The lambda refers to
  // the local `scheduled`, so it has to be taken out again before the test ends.
  MacRoutes::setScheduler([&](auto delay, auto work) { scheduled.emplace_back(delay, work); });
  LocalAPI api(LocalAPI::Options{});
  MacRoutes::registerRoutes(api);
  MacRoutes::setScheduler(nullptr);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(5000));

  scheduled[0].second();
  // An application installed after that scan shows only once the list is 600 s old: the list
  // served is the one the scan made.
  entry("system", "late.desktop", app("Late"));
  // Without the scan above, this call would make the first list itself and find two applications.
  EXPECT_EQ(MacRoutes::installed().size(), 1u);
  clock_.advance(std::chrono::seconds(600));
  EXPECT_EQ(MacRoutes::installed().size(), 2u);
}

TEST_F(InstalledApps, RenderTheEntrysThemeIconAs96PixelsSquare) {
  std::string drawn = entry("user", "drawn.desktop", app("Drawn", "Icon=drawn\n"));
  std::string bare = entry("user", "bare.desktop", app("Bare"));
  std::string theme = data_.path() + "/user/icons/hicolor/128x128/apps";
  std::filesystem::create_directories(theme);
  // At twice its height in width, the picture fits 96 pixels across with a height of 48, which
  // leaves 24 clear rows above and below. Row 48 is therefore blue and row 5 transparent.
  QImage wide(200, 100, QImage::Format_ARGB32);
  wide.fill(Qt::blue);
  ASSERT_TRUE(wide.save(QString::fromStdString(theme + "/drawn.png"), "PNG"));

  auto reply = icon(drawn);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto png = base64_decode(nlohmann::json::parse(reply.body)["png"].get<std::string>());
  ASSERT_TRUE(png);
  QImage decoded = QImage::fromData(QByteArray::fromStdString(*png), "PNG");
  EXPECT_EQ(decoded.size(), QSize(96, 96));
  EXPECT_EQ(decoded.pixelColor(48, 48), QColor(Qt::blue));
  EXPECT_EQ(decoded.pixelColor(48, 5).alpha(), 0) << "the margin stays transparent";

  // An entry that names no icon is still a known bundle, so the answer differs from the one for an
  // unknown path.
  EXPECT_EQ(icon(bare).body, R"({"error":"no icon"})");
  EXPECT_EQ(icon(data_.path() + "/user/applications/../applications/drawn.desktop").status, 200)
      << "the same entry by a longer path";
  // A bare name, an entry that does not exist and a picture outside the application folders are
  // all unknown.
  for (const std::string& unknown :
       {std::string("drawn"), data_.path() + "/gone.desktop", theme + "/drawn.png"}) {
    EXPECT_EQ(icon(unknown).body, R"({"error":"unknown bundle"})") << unknown;
  }
}

// Only installed applications' entries are drawn: an entry elsewhere, such as one a phone
// uploaded to Downloads, would name any picture the user may read.
TEST_F(InstalledApps, DrawNoPictureAnEntryOutsideTheApplicationFoldersNames) {
  testing::TempHome home;
  std::string secret = home.path() + "/private.png";
  // A real picture that the test itself can read: a refusal below cannot come from a damaged or
  // missing file.
  QImage picture(10, 10, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  ASSERT_TRUE(picture.save(QString::fromStdString(secret), "PNG"));
  ::chmod(secret.c_str(), 0600);
  std::string downloads = home.path() + "/Downloads";
  std::filesystem::create_directories(downloads);
  std::string planted = downloads + "/planted.desktop";
  testing::writeText(planted, app("Planted", "Icon=" + secret + "\n"));
  // An installed entry whose theme name climbs out of the icon folders.
  std::string climbing =
      entry("user", "climbing.desktop", app("Climbing", "Icon=../../../../../../" + secret + "\n"));
  // A link in an application folder to a folder elsewhere.
  std::filesystem::create_directory_symlink(downloads, data_.path() + "/user/applications/dl");

  // Both paths lead to the same file. The second begins with an application folder, so comparing
  // the text of the path would accept it; the link has to be resolved first.
  for (const std::string& bundle :
       {planted, data_.path() + "/user/applications/dl/planted.desktop"}) {
    auto reply = icon(bundle);
    EXPECT_EQ(reply.status, 404) << bundle;
    EXPECT_EQ(reply.body, R"({"error":"unknown bundle"})") << bundle;
  }
  // This entry is an installed one, so its bundle is known; it is the icon name that leads to
  // nothing.
  EXPECT_EQ(icon(climbing).body, R"({"error":"no icon"})");
}

// A phone-named file that is no regular file is refused at once, never waited on.
TEST_F(InstalledApps, AnswerAtOnceForAPipeOrAHugeFileInTheirPlace) {
  std::string pipe = data_.path() + "/user/applications/pipe.desktop";
  std::filesystem::create_directories(data_.path() + "/user/applications");
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string huge = entry("user", "huge.desktop", app("Huge", "Icon=huge\n"));
  // Zero bytes follow the valid entry up to 629,145,600 bytes; where the file system keeps sparse
  // files they take hardly any disk space.
  std::filesystem::resize_file(huge, 600 * 1024 * 1024);
  std::string theme = data_.path() + "/user/icons/hicolor/96x96/apps";
  std::filesystem::create_directories(theme);
  // Here the entry is an ordinary file and its icon is the pipe, so the second read, that of the
  // picture, must not wait either.
  ASSERT_EQ(::mkfifo((theme + "/piped.png").c_str(), 0600), 0);
  std::string piped = entry("user", "piped.desktop", app("Piped", "Icon=piped\n"));

  for (const std::string& bundle : {pipe, huge, piped}) {
    auto reply = icon(bundle);
    EXPECT_EQ(reply.status, 404) << bundle;
    EXPECT_EQ(reply.body, R"({"error":"no icon"})") << bundle;
  }
}

}  // namespace
}  // namespace tavlo
