/*
 * Checks the file API from two sides: the path, name, numbering and byte-range rules by direct
 * calls, and the routes by requests whose status, headers and body are compared. A route test
 * builds entries in folders under a temporary home, sends a request, then often looks at the disk
 * or the log as well, since a right reply alone doesn't show that nothing else was touched.
 * Programs the routes start, such as mdfind and xdg-open, are replaced by scripts in the tools_
 * folder, which must be written before the request that runs them. Steps within a test build on
 * each other, because entries made or moved by one request decide which names are free for the
 * next.
 */
#include "Mac/Files/FileRoutes.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/Files/testing/FileRoutesTesting.h"
#include "platform/defaults/defaults.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::encoded;
using testing::FileRoutesTest;
using ::testing::HasSubstr;
using testing::namesIn;
using ::testing::Not;
using testing::readText;
using testing::UnprivilegedFileRoutesTest;
using testing::writeScript;
using testing::writeText;

// Keeps the order of the array, so callers can check sorting with ElementsAre. Each item must hold
// a string under "name".
std::vector<std::string> namesOf(const json& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item["name"].get<std::string>());
  return names;
}

// The result points into `items`, so the document it was taken from must stay alive while the
// pointer is used. It is null when no item has the name; callers that expect one must check before
// they dereference it.
const json* itemNamed(const json& items, const std::string& name) {
  for (const auto& item : items) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

// ---- Path and name rules ---------------------------------------------------------------------

TEST(FilePathRules, StandardisesAbsolutePathsAndRefusesTheRest) {
  // Stands in for the user's home, so the expected value of "~" is known and no real folder
  // matters.
  testing::TempHome home;
  const std::string h = home.path();
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // Only the "~" character itself is replaced, with no lookup of a user: "~Documents" becomes the
  // home path with "Documents" stuck to its end. ".." removes the component before it, so
  // "/a/b/../c" gives "/a/c", and at the root it has nothing to remove. The NUL case passes its
  // length of 4, because a plain literal would end at the NUL and test the valid path "/a".
  const Case cases[] = {
      {"~", h},
      {"~/Documents", h + "/Documents"},
      {"~Documents", h + "Documents"},
      {"/a/b/", "/a/b"},
      {"/a/./b//c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/", "/"},
      {" \t/a/b \t", "/a/b"},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because the loop gives no other hint of which case broke; a
    // missing text shows as "(none)".
    EXPECT_EQ(FileRoutes::path(c.text), c.expected) << c.text.value_or("(none)");
  }
}

TEST(FileNameRules, TrimsAndRefusesNamesThatAreNotOneEntry) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // Trimming comes before the checks, so " .. " is refused just like "..", while a leading dot
  // alone is fine. The last case gives its length of 3, or the string would end at the NUL and be
  // the valid name "a".
  const Case cases[] = {
      {"report.pdf", "report.pdf"}, {"  New Folder \n", "New Folder"},
      {".hidden", ".hidden"},       {"a/b", std::nullopt},
      {".", std::nullopt},          {"..", std::nullopt},
      {" .. ", std::nullopt},       {"   ", std::nullopt},
      {std::nullopt, std::nullopt}, {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileRoutes::validName(c.text), c.expected) << c.text.value_or("(none)");
  }
}

TEST(FileUniqueNames, NumbersTheBaseAndKeepsTheExtension) {
  testing::TempHome home;
  const std::string dir = home.path();
  // Both "x.txt" and "x 2.txt" are taken, so the search has to go past its first numbered
  // candidate.
  for (const char* taken :
       {"report.pdf", "archive.tar.gz", "Notes", ".profile", "x.txt", "x 2.txt"}) {
    writeText(dir + "/" + taken, "");
  }
  // A dangling link takes its name like any entry.
  ::symlink("/nowhere", (dir + "/gone.txt").c_str());
  EXPECT_EQ(FileRoutes::unique(dir, "free.txt"), dir + "/free.txt");
  EXPECT_EQ(FileRoutes::unique(dir, "report.pdf"), dir + "/report 2.pdf");
  // The name splits at its last dot, so the number lands between "archive.tar" and ".gz".
  EXPECT_EQ(FileRoutes::unique(dir, "archive.tar.gz"), dir + "/archive.tar 2.gz");
  EXPECT_EQ(FileRoutes::unique(dir, "Notes"), dir + "/Notes 2");
  // A dot at the very start doesn't begin an extension; otherwise the base would be empty and the
  // result " 2.profile".
  EXPECT_EQ(FileRoutes::unique(dir, ".profile"), dir + "/.profile 2");
  EXPECT_EQ(FileRoutes::unique(dir, "x.txt"), dir + "/x 3.txt");
  // A check that follows links would find no "/nowhere", call "gone.txt" free and hand out a name
  // that is already in use.
  EXPECT_EQ(FileRoutes::unique(dir, "gone.txt"), dir + "/gone 2.txt");
}

TEST(FileByteRanges, FollowTheRangeRules) {
  struct Case {
    const char* header;
    uint64_t size;
    int status;
    uint64_t first;
    uint64_t last;
  };
  // Offsets are inclusive, so the last byte of 1000 is 999, and a later end is cut to it. A
  // missing or unreadable start makes the number a count from the end: "-300" starts at 1000 - 300
  // = 700, and "abc-100" gives 900 to 999. Several ranges or another unit are ignored and the
  // whole file is served with 200. A start at or past the size, even one too big for 64 bits, an
  // end before the start, a suffix of zero and a range on an empty file give 416.
  const Case cases[] = {
      {"bytes=0-", 1000, 206, 0, 999},
      {"bytes=100-199", 1000, 206, 100, 199},
      {"bytes=500-5000", 1000, 206, 500, 999},
      {"bytes=-300", 1000, 206, 700, 999},
      {"bytes=-5000", 1000, 206, 0, 999},
      {"bytes=-", 1000, 206, 0, 999},
      {"bytes=abc-100", 1000, 206, 900, 999},
      {"bytes=1000-", 1000, 416, 0, 0},
      {"bytes=500-400", 1000, 416, 0, 0},
      {"bytes=-0", 1000, 416, 0, 0},
      {"bytes=0-1,5-9", 1000, 200, 0, 999},
      {"items=0-5", 1000, 200, 0, 999},
      {"bytes=99999999999999999999999-", 1000, 416, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=-5", 0, 416, 0, 0},
  };
  for (const auto& c : cases) {
    auto range = FileRoutes::byteRange(c.header, c.size);
    EXPECT_EQ(range.status, c.status) << c.header << " of " << c.size;
    // With 416 there is no range to send, so the zeros in those rows are fillers and are not
    // compared.
    if (c.status != 416) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

// ---- Listing, lookup and roots ---------------------------------------------------------------

TEST_F(FileRoutesTest, ListsFoldersFirstInFinderOrderAndHiddenEntriesOnlyWhenAsked) {
  // The folder is made directly under the home folder, which is why the listing's parent is
  // expected to be home_.path().
  std::string dir = folder("Fixture");
  for (const char* name : {"a10", "a9", "B", ".secret"}) writeText(dir + "/" + name, "x");
  std::filesystem::create_directories(dir + "/z");
  std::filesystem::create_directories(dir + "/Y");

  auto listing = get("/api/fs/list?path=" + encoded(dir));
  ASSERT_EQ(listing.status, 200) << listing.body;
  auto document = listing.json();
  EXPECT_EQ(document["path"], dir);
  EXPECT_EQ(document["name"], "Fixture");
  EXPECT_EQ(document["parent"], home_.path());
  // Folders come first, then files, each group sorted without regard to case and with digits read
  // as numbers. Plain byte order would put "B" before "a9" and "a10" before "a9". The hidden entry
  // is absent because it wasn't asked for.
  EXPECT_THAT(namesOf(document["items"]), ElementsAre("Y", "z", "a9", "a10", "B"));

  auto withHidden = get("/api/fs/list?hidden=1&path=" + encoded(dir)).json();
  const json* secret = itemNamed(withHidden["items"], ".secret");
  // Stops the test here when the entry is missing, since the next line dereferences the pointer.
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ((*secret)["hidden"], true);
  // Only "1" asks for hidden entries.
  for (const char* value : {"true", "yes", "0", ""}) {
    auto other = get("/api/fs/list?hidden=" + std::string(value) + "&path=" + encoded(dir)).json();
    EXPECT_EQ(itemNamed(other["items"], ".secret"), nullptr) << value;
  }
}

TEST_F(FileRoutesTest, ResolvesTheListedPath) {
  std::string dir = folder("Docs");
  writeText(dir + "/a.txt", "");
  // The folder "x" is never created, so "/./x/../" only works if ".." is resolved in the text
  // before the file system sees the path.
  const std::string forms[] = {"~/Docs", "~/Docs/", "  ~/Docs  ", dir + "/./x/../", dir + "//"};
  for (const auto& form : forms) {
    auto reply = get("/api/fs/list?path=" + encoded(form));
    EXPECT_EQ(reply.status, 200) << form;
    EXPECT_EQ(reply.json()["path"], dir) << form;
  }
  EXPECT_EQ(get("/api/fs/list?path=~").json()["path"], home_.path());

  auto root = get("/api/fs/list?path=/").json();
  EXPECT_EQ(root["name"], "/");
  // The root has nothing above it, so the key is left out altogether and isn't sent as null or
  // "/".
  EXPECT_FALSE(root.contains("parent"));

  // A missing, a relative and a blank path get the same answer, because the path rule yields
  // nothing for each of them.
  for (const char* target : {"/api/fs/list", "/api/fs/list?path=Docs", "/api/fs/list?path=%20"}) {
    auto refused = get(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.json(), json({{"error", "path required"}})) << target;
  }
}

TEST_F(FileRoutesTest, DescribesEntriesByTypeAndLinksByTheirTarget) {
  std::string dir = folder("Items");
  // This folder and the two below are all directories on disk, but only this one is to be reported
  // as a folder. "Tool.app" and "Plugin.bundle" count as single items, with "dir" false.
  std::filesystem::create_directories(dir + "/Real Folder");
  std::filesystem::create_directories(dir + "/Tool.app/Contents");
  std::filesystem::create_directories(dir + "/Plugin.bundle");
  const char* files[] = {"photo.png", "clip.mp4",  "song.mp3",    "paper.pdf",   "backup.tar.gz",
                         "main.py",   "notes.txt", "slides.pptx", "letter.docx", "blob"};
  // Every file holds the same five characters, so the kinds and types expected below can only come
  // from the names. It also fixes the size checked further down.
  for (const char* name : files) writeText(dir + "/" + name, "12345");
  ::symlink((dir + "/Real Folder").c_str(), (dir + "/Folder Link").c_str());
  ::symlink((dir + "/missing").c_str(), (dir + "/Broken Link").c_str());
  // Sets access and modification time to a whole second, the case in which a time could slip out
  // as an integer in the JSON.
  struct timespec whole[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/blob").c_str(), whole, 0);

  auto items = get("/api/fs/list?path=" + encoded(dir)).json()["items"];
  struct Expected {
    const char* name;
    const char* kind;
    bool dir;
    const char* mime;  // nullptr: no "mime" key
  };
  // "Folder Link" takes kind and "dir" from its target, while "Broken Link" has no target to read
  // and ends up as a plain file. "backup.tar.gz" is judged by both extensions together, hence the
  // compressed-tar type. "blob" has no extension and so gets no type, though its content is text.
  const Expected expected[] = {
      {"Real Folder", "folder", true, nullptr},
      {"Folder Link", "folder", true, nullptr},
      {"Tool.app", "app", false, nullptr},
      {"Plugin.bundle", "package", false, nullptr},
      {"photo.png", "image", false, "image/png"},
      {"clip.mp4", "video", false, "video/mp4"},
      {"song.mp3", "audio", false, "audio/mpeg"},
      {"paper.pdf", "pdf", false, "application/pdf"},
      {"backup.tar.gz", "archive", false, "application/x-compressed-tar"},
      {"main.py", "code", false, "text/x-python"},
      {"notes.txt", "text", false, "text/plain"},
      {"slides.pptx", "document", false,
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"letter.docx", "document", false,
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"blob", "file", false, nullptr},
      {"Broken Link", "file", false, nullptr},
  };
  for (const auto& e : expected) {
    const json* item = itemNamed(items, e.name);
    // Asserted and not merely expected, because the lines below dereference the item.
    ASSERT_NE(item, nullptr) << e.name;
    EXPECT_EQ((*item)["kind"], e.kind) << e.name;
    EXPECT_EQ((*item)["dir"], e.dir) << e.name;
    EXPECT_EQ((*item)["path"], dir + "/" + e.name);
    if (e.mime) {
      EXPECT_EQ((*item)["mime"], e.mime) << e.name;
    } else {
      EXPECT_FALSE(item->contains("mime")) << e.name;
    }
  }
  EXPECT_EQ((*itemNamed(items, "Folder Link"))["link"], true);
  EXPECT_EQ((*itemNamed(items, "Broken Link"))["link"], true);
  EXPECT_EQ((*itemNamed(items, "Real Folder"))["link"], false);
  // A folder's size is reported as 0, not as the number of bytes its directory entry takes on
  // disk.
  EXPECT_EQ((*itemNamed(items, "Real Folder"))["size"], 0);
  EXPECT_EQ((*itemNamed(items, "notes.txt"))["size"], 5);
  // Times are seconds with a fraction, even on a whole second.
  EXPECT_TRUE((*itemNamed(items, "blob"))["modified"].is_number_float());
  EXPECT_EQ((*itemNamed(items, "blob"))["modified"], 1'700'000'000.0);
}

TEST_F(FileRoutesTest, ReportsListingFailuresWithTheSystemsWords) {
  std::string dir = folder("Some");
  writeText(dir + "/file.txt", "x");
  auto missing = get("/api/fs/list?path=" + encoded(dir + "/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "No such file or directory");
  // A file, or a path too long for any folder, is the phone's mistake: told, not a Mac failure.
  struct Case {
    std::string path;
    const char* error;
  };
  // The second path goes through a file as if it were a folder. The system reports that
  // differently from listing a file itself, depending on the call, yet the phone must get the same
  // sentence for both.
  for (const auto& c : {Case{dir + "/file.txt", "That isn't a folder."},
                        Case{dir + "/file.txt/below", "That isn't a folder."},
                        Case{dir + "/" + std::string(5000, 'a'), "That path is too long."}}) {
    auto refused = get("/api/fs/list?path=" + encoded(c.path));
    // Cuts the path in the message, or the case with 5000 letters would flood the output of a
    // failing run.
    EXPECT_EQ(refused.status, 400) << c.path.substr(0, 80);
    EXPECT_EQ(refused.json()["error"], c.error);
  }
}

// Needs a process without root rights: root reads a folder whatever its mode bits say, and the
// request would then succeed.
TEST_F(UnprivilegedFileRoutesTest, AnswersAFolderItMayNotReadWithTheFullDiskAccessText) {
  std::string dir = folder("Locked");
  ::chmod(dir.c_str(), 0);
  // The mode is put back right after the reply and before any check, so a failing check can't
  // leave behind a locked folder that is hard to clean up.
  auto reply = get("/api/fs/list?path=" + encoded(dir));
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["error"],
            "macOS didn't allow Tavlo to read this folder. Give Tavlo Full Disk Access in System "
            "Settings \u203a Privacy & Security.");
}

TEST_F(FileRoutesTest, LooksUpOneEntry) {
  std::string file = folder("Stat") + "/a.txt";
  writeText(file, "hello");
  auto found = get("/api/fs/stat?path=" + encoded(file));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["name"], "a.txt");
  EXPECT_EQ(found.json()["size"], 5);
  // A lookup of a missing entry answers with this fixed text, while listing a missing folder
  // passes on the system's own words.
  EXPECT_EQ(get("/api/fs/stat?path=" + encoded(file + "x")).json(), json({{"error", "not found"}}));
  EXPECT_EQ(get("/api/fs/stat?path=" + encoded(file + "x")).status, 404);
  EXPECT_EQ(get("/api/fs/stat").json(), json({{"error", "path required"}}));
}

// Only three of the places are created, so any other usual place must be left out. The home folder
// comes first, then Desktop, then the project folders.
TEST_F(FileRoutesTest, RootsNamePlacesThatExistAndTheRootVolume) {
  folder("Desktop");
  folder("Projects");
  folder("src");
  auto roots = get("/api/fs/roots").json();
  EXPECT_EQ(roots["home"], home_.path());
  EXPECT_EQ(roots["fullDiskAccess"], false);
  std::vector<std::string> places;
  for (const auto& place : roots["places"]) places.push_back(place["name"]);
  EXPECT_THAT(places, ElementsAre("Home", "Desktop", "Projects", "src"));
  // Compares the whole object, so an added or renamed key fails here too.
  EXPECT_EQ(roots["places"][2], json({{"name", "Projects"},
                                      {"path", home_.path() + "/Projects"},
                                      {"icon", "chevron.left.forwardslash.chevron.right"}}));
  // Guards the access to the first drive below; the root volume is expected at that position.
  ASSERT_FALSE(roots["drives"].empty());
  const auto& root = roots["drives"][0];
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["icon"], "internaldrive");
  EXPECT_GT(root["total"].get<uint64_t>(), 0u);
  EXPECT_LE(root["free"].get<uint64_t>(), root["total"].get<uint64_t>());

  // The saved project folders replace the usual ones; those that do not exist are left out.
  std::string work = folder("Work");
  ASSERT_TRUE(platform::Defaults::standard().set(
      "terminal.projectFolders", platform::Plist::array({platform::Plist::string(work),
                                                         platform::Plist::string("/nowhere")})));
  // The vector is used for both replies and would otherwise still hold the four names of the
  // first.
  places.clear();
  auto again = get("/api/fs/roots").json();
  for (const auto& place : again["places"]) places.push_back(place["name"]);
  EXPECT_THAT(places, ElementsAre("Home", "Desktop", "Work"));
}

// ---- Search ----------------------------------------------------------------------------------

TEST_F(FileRoutesTest, SearchesTheIndexFirstAndKeepsItsFirst200Lines) {
  // With 250 matches, 50 more than the limit, a reply of exactly 200 shows the cut.
  std::string dir = folder("Indexed");
  for (int i = 0; i < 250; ++i) writeText(dir + "/hit" + std::to_string(i), "");
  // The fake indexer prints every entry of the folder, an empty line among them, and records its
  // arguments.
  writeScript(tools_ + "/mdfind", "printf '%s\\n' \"$@\" > '" + home_.path() +
                                      "/mdfind.args'\n"
                                      "echo\n"
                                      "for f in '" +
                                      dir + "'/*; do echo \"$f\"; done\n");
  auto reply = get("/api/fs/search?q=%20hit%20&path=" + encoded(dir));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The script prints its empty line first. If that line counted towards the limit and was dropped
  // later, 199 items would be left.
  EXPECT_EQ(reply.json()["items"].size(), 200u);
  // The script writes one argument per line, so this shows their order as well as the query
  // trimmed from " hit " to "hit". Each run overwrites the record, which lets the next request be
  // checked the same way.
  EXPECT_EQ(readText(home_.path() + "/mdfind.args"), "-onlyin\n" + dir + "\n-name\nhit\n");

  // A relative folder searches the home folder.
  get("/api/fs/search?q=hit&path=Indexed");
  // Search is more lenient than listing here: a relative path falls back to the home folder and
  // isn't answered with 400.
  EXPECT_EQ(readText(home_.path() + "/mdfind.args"), "-onlyin\n" + home_.path() + "\n-name\nhit\n");
}

TEST_F(FileRoutesTest, WalksTheFolderWhenTheIndexFindsNothing) {
  // The indexer succeeds but prints nothing, which is what makes the search walk the folder
  // itself.
  writeScript(tools_ + "/mdfind", "exit 0\n");
  std::string dir = folder("Code");
  for (const char* path :
       {"report-final.txt", "sub/REPORT.md", "node_modules/report.js", "node_modules",
        "build/report.o", ".hidden/report.txt", ".report", "Tool.app/report.txt", "other.txt"}) {
    // The entry before it in the list has already made this name a folder, so it can't be written
    // as a file.
    if (std::string(path) == "node_modules") continue;
    writeText(dir + "/" + path, "");
  }
  std::filesystem::create_directories(dir + "/report-folder");
  // A matching folder inside a skipped one: it must stay out of the results although
  // "report-folder" beside it is found.
  std::filesystem::create_directories(dir + "/node_modules/report-pkg");

  auto items = get("/api/fs/search?q=report&path=" + encoded(dir)).json()["items"];
  std::vector<std::string> found;
  for (const auto& item : items) found.push_back(item["path"]);
  // The order in which a directory is walked isn't fixed, so the paths are sorted before they are
  // compared.
  std::sort(found.begin(), found.end());
  // Matching ignores case, which brings in "REPORT.md", and covers folders too. Hidden entries,
  // "node_modules", "build" and the inside of "Tool.app" are passed over.
  EXPECT_THAT(found, ElementsAre(dir + "/report-final.txt", dir + "/report-folder",
                                 dir + "/sub/REPORT.md"));
}

TEST_F(FileRoutesTest, RefusesShortQueriesAndReportsAnIndexerThatCannotStart) {
  // The query needs two characters after trimming. "%C3%A9" is one accented letter in two bytes,
  // so a count of bytes would wrongly let it through.
  for (const char* target : {"/api/fs/search", "/api/fs/search?q=a", "/api/fs/search?q=%20a%20",
                             "/api/fs/search?q=%C3%A9"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.json(), json({{"error", "q required"}})) << target;
  }
  // Written as a script first so that the file is executable, then overwritten with an interpreter
  // line that leads nowhere. The system refuses to start it, which must give an error, unlike an
  // indexer that runs and finds nothing.
  writeScript(tools_ + "/mdfind", "");
  writeText(tools_ + "/mdfind", "#!/nonexistent/interpreter\n");
  auto failed = get("/api/fs/search?q=ab");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json(), json({{"error", "search failed"}}));
}

// ---- Changes ---------------------------------------------------------------------------------

TEST_F(FileRoutesTest, MakesFoldersUnderTheNextFreeName) {
  std::string dir = folder("Work");
  std::filesystem::create_directories(dir + "/New Folder");
  std::filesystem::create_directories(dir + "/New Folder 2");
  auto made = post("/api/fs/mkdir", {{"dir", dir}, {"name", "  New Folder "}});
  ASSERT_EQ(made.status, 200) << made.body;
  // "New Folder" and "New Folder 2" are taken, so the trimmed name gets the number 3. The phone
  // must use the path in the reply, not the name it sent.
  EXPECT_EQ(made.json()["path"], dir + "/New Folder 3");
  EXPECT_EQ(made.json()["dir"], true);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/New Folder 3"));
  EXPECT_THAT(home_.logText(), HasSubstr("  files: new folder " + dir + "/New Folder 3\n"));

  // Bad names, missing or non-string values, a relative folder and a body that isn't an object all
  // end in the same 400, before anything is created.
  const json refused[] = {{{"dir", dir}, {"name", "a/b"}},
                          {{"dir", dir}, {"name", "."}},
                          {{"dir", dir}, {"name", ".."}},
                          {{"dir", dir}, {"name", "   "}},
                          {{"dir", dir}},
                          {{"dir", dir}, {"name", 7}},
                          {{"dir", "Work"}, {"name", "x"}},
                          json::array()};
  for (const auto& body : refused) {
    auto reply = post("/api/fs/mkdir", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json(), json({{"error", "dir and name required"}})) << body;
  }
  // The missing parent isn't created along the way; the request fails with the system's message.
  auto noParent = post("/api/fs/mkdir", {{"dir", dir + "/missing"}, {"name", "x"}});
  EXPECT_EQ(noParent.status, 500);
  EXPECT_EQ(noParent.json()["error"], "No such file or directory");
}

TEST_F(FileRoutesTest, RenamesOnlyToAFreeName) {
  std::string dir = folder("Names");
  writeText(dir + "/a.txt", "a");
  writeText(dir + "/b.txt", "b");
  ::symlink("/nowhere", (dir + "/dangling").c_str());
  const std::string taken = "Something with that name is already there.";
  // The entry's own name counts as taken as well, so renaming "a.txt" to "a.txt" gives 409 and not
  // a silent success.
  for (const char* name : {"a.txt", "b.txt", "dangling"}) {
    auto reply = post("/api/fs/rename", {{"path", dir + "/a.txt"}, {"name", name}});
    EXPECT_EQ(reply.status, 409) << name;
    EXPECT_EQ(reply.json()["error"], taken) << name;
  }
  // The system's plain rename replaces an existing file without asking, so the content is checked
  // along with the status.
  EXPECT_EQ(readText(dir + "/b.txt"), "b");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling"));

  auto renamed = post("/api/fs/rename", {{"path", dir + "/a.txt"}, {"name", "c.txt"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["path"], dir + "/c.txt");
  EXPECT_EQ(readText(dir + "/c.txt"), "a");
  EXPECT_THAT(home_.logText(), HasSubstr("files: renamed " + dir + "/a.txt \u2192 c.txt\n"));

  EXPECT_EQ(post("/api/fs/rename", {{"path", dir + "/c.txt"}, {"name", "x/y"}}).json(),
            json({{"error", "path and name required"}}));
  auto missing = post("/api/fs/rename", {{"path", dir + "/gone"}, {"name", "z"}});
  EXPECT_EQ(missing.status, 500);

  // A name that holds a line feed stays inside its own log line.
  const std::string forged = "d\n2026-12-17T10:00:00Z  local API: forged";
  ASSERT_EQ(post("/api/fs/rename", {{"path", dir + "/c.txt"}, {"name", forged}}).status, 200);
  EXPECT_THAT(home_.logText(),
              HasSubstr("files: renamed " + dir +
                        "/c.txt \u2192 d\\n2026-12-17T10:00:00Z  local API: forged\n"));
  // The text after the line feed is shaped like a log entry of its own. It must not start a line,
  // or a file name could add false entries to the log.
  EXPECT_THAT(home_.logText(), Not(HasSubstr("\n2026-12-17T10:00:00Z")));
}

TEST_F(FileRoutesTest, CopiesAndMovesUnderFreeNames) {
  std::string dir = folder("x");
  std::string other = folder("other");
  writeText(dir + "/report.pdf", "pdf");
  // A dangling link in the destination keeps its name and its target.
  ::symlink("/nowhere", (other + "/report.pdf").c_str());

  // The copy goes into the folder of its source, so the source itself occupies the name and the
  // copy becomes "report 2.pdf".
  auto copied = post("/api/fs/copy", {{"paths", {dir + "/report.pdf"}}, {"to", dir}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.json()["items"][0]["path"], dir + "/report 2.pdf");
  EXPECT_EQ(readText(dir + "/report 2.pdf"), "pdf");

  auto moved = post("/api/fs/move", {{"paths", {dir + "/report.pdf"}}, {"to", dir}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // A move into the same folder isn't a no-op: the old name is still taken when the new one is
  // chosen and 2 went to the copy, so the file ends up as "report 3.pdf".
  EXPECT_EQ(moved.json()["items"][0]["path"], dir + "/report 3.pdf");
  EXPECT_FALSE(std::filesystem::exists(dir + "/report.pdf"));

  // Blank and relative paths are dropped without an error, and the one usable path is still moved.
  // Both the reply and the log count only that one.
  auto intoOther = post("/api/fs/move",
                        {{"paths", {"", "  ", "relative", dir + "/report 3.pdf"}}, {"to", other}});
  ASSERT_EQ(intoOther.status, 200) << intoOther.body;
  EXPECT_EQ(intoOther.json()["items"].size(), 1u);
  EXPECT_EQ(intoOther.json()["items"][0]["path"], other + "/report 3.pdf");
  EXPECT_THAT(home_.logText(), HasSubstr("files: moved 1 item(s) to " + other + "\n"));
  writeText(dir + "/report.pdf", "new");
  auto again = post("/api/fs/copy", {{"paths", {dir + "/report.pdf"}}, {"to", other}});
  // In this folder the dangling link holds "report.pdf" and the earlier move holds "report 3.pdf",
  // so 2 is the first free number.
  EXPECT_EQ(again.json()["items"][0]["path"], other + "/report 2.pdf");
  EXPECT_EQ(readText(other + "/report 2.pdf"), "new");
  std::string copiedOnto = other + "/report.pdf";
  EXPECT_TRUE(std::filesystem::is_symlink(copiedOnto));
  EXPECT_EQ(std::filesystem::read_symlink(copiedOnto), "/nowhere");

  // An empty list, a missing destination and a list with a non-string are refused as a whole,
  // unlike the blank or relative strings above, which are only skipped.
  for (const json& body : {json{{"paths", json::array()}, {"to", dir}}, json{{"paths", {dir}}},
                           json{{"paths", {dir, 5}}, {"to", dir}}}) {
    for (const char* route : {"/api/fs/move", "/api/fs/copy"}) {
      auto reply = post(route, body);
      EXPECT_EQ(reply.status, 400) << route << body;
      EXPECT_EQ(reply.json(), json({{"error", "paths and to required"}})) << route << body;
    }
  }
  auto missing = post("/api/fs/copy", {{"paths", {dir + "/gone.txt"}}, {"to", other}});
  EXPECT_EQ(missing.status, 500);
  // The entry's name precedes the system's message, so the phone can tell which of several paths
  // failed.
  EXPECT_EQ(missing.json()["error"], "gone.txt: No such file or directory");
}

TEST_F(FileRoutesTest, CopiesAFolderTreeWithItsLinksAndRefusesToCopyItIntoItself) {
  std::string tree = folder("Tree");
  writeText(tree + "/a.txt", "a");
  writeText(tree + "/sub/b.txt", "b");
  ::symlink("a.txt", (tree + "/sub/link").c_str());
  ::chmod((tree + "/a.txt").c_str(), 0640);
  std::string to = folder("Copies");

  auto copied = post("/api/fs/copy", {{"paths", {tree}}, {"to", to}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(readText(to + "/Tree/a.txt"), "a");
  EXPECT_EQ(readText(to + "/Tree/sub/b.txt"), "b");
  // The link's text must be copied as it stands. "a.txt" doesn't exist beside the link in "sub",
  // so a copy that followed the link would fail.
  EXPECT_EQ(std::filesystem::read_symlink(to + "/Tree/sub/link"), "a.txt");
  struct stat info {};
  ::stat((to + "/Tree/a.txt").c_str(), &info);
  // The mask drops the file type bits and leaves the permissions, which the copy must take over
  // from the source.
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // Covers the folder itself and one below it; a copy that went ahead would keep meeting the
  // entries it had just made.
  for (const std::string& into : {tree, tree + "/sub"}) {
    auto refused = post("/api/fs/copy", {{"paths", {tree}}, {"to", into}});
    EXPECT_EQ(refused.status, 400) << into;
    EXPECT_EQ(refused.json()["error"], "Tree: A folder can't be copied into itself.") << into;
  }
  // Both levels are listed to show that the refusal came before anything was written, with no
  // half-made "Tree" left inside.
  EXPECT_THAT(namesIn(tree + "/sub"), ElementsAre("b.txt", "link"));
  EXPECT_THAT(namesIn(tree), ElementsAre("a.txt", "sub"));
}

TEST_F(FileRoutesTest, MovesEntriesToTheTrashButNeverTheHomeFolderOrTheRoot) {
  std::string dir = folder("Bin");
  writeText(dir + "/old.txt", "old");
  writeText(dir + "/keep.txt", "keep");

  // Paths are handled in order and the first refusal ends the request. "old.txt" is already in the
  // Trash and stays there, "~" is refused, and "keep.txt" is never reached, so a 400 doesn't mean
  // that nothing has changed.
  auto refused = post("/api/fs/trash", {{"paths", {dir + "/old.txt", "~", dir + "/keep.txt"}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), json({{"error", "That can't go in the Trash."}}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/old.txt"));
  EXPECT_EQ(readText(home_.path() + "/.local/share/Trash/files/old.txt"), "old");
  EXPECT_TRUE(std::filesystem::exists(dir + "/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(home_.path()));

  // Each value becomes a list of one path. Relative and blank paths are refused here, whereas move
  // and copy skip them.
  for (const json& paths : {json{"/"}, json{"relative"}, json{" "}}) {
    EXPECT_EQ(post("/api/fs/trash", {{"paths", paths}}).json(),
              json({{"error", "That can't go in the Trash."}}))
        << paths;
  }
  EXPECT_EQ(post("/api/fs/trash", {{"paths", json::array()}}).json(),
            json({{"error", "paths required"}}));
  auto missing = post("/api/fs/trash", {{"paths", {dir + "/gone.txt"}}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "gone.txt: No such file or directory");

  auto trashed = post("/api/fs/trash", {{"paths", {dir + "/keep.txt"}}});
  EXPECT_EQ(trashed.json(), json({{"ok", true}}));
  EXPECT_THAT(home_.logText(), HasSubstr("files: moved 1 item(s) to the Trash\n"));
}

TEST_F(FileRoutesTest, RevealsAndOpensThroughTheDesktopOpener) {
  std::string record = home_.path() + "/opened";
  // Appends to the record, because the opener runs once for each of the two requests and both
  // lines are needed.
  writeScript(tools_ + "/xdg-open", "echo \"$1\" >> '" + record + "'\n");
  std::string file = folder("Shown") + "/a.txt";
  EXPECT_EQ(post("/api/fs/open", {{"path", file}}).json(), json({{"ok", true}}));
  EXPECT_EQ(post("/api/fs/reveal", {{"path", file}}).json(), json({{"ok", true}}));
  for (const char* route : {"/api/fs/open", "/api/fs/reveal"}) {
    EXPECT_EQ(post(route, {{"path", "relative"}}).json(), json({{"error", "path required"}}));
  }
  // The opener runs on its own; wait for both to have written.
  std::string lines;
  // Counting line feeds, not bytes, makes sure both lines are complete before they are compared.
  EXPECT_TRUE(testing::eventually([&] {
    lines = readText(record);
    return std::count(lines.begin(), lines.end(), '\n') >= 2;
  }));
  // Opening passes the file itself, and revealing passes the folder that holds it. The two runs
  // may finish in either order, so each line is looked for on its own.
  EXPECT_THAT(lines, HasSubstr(file + "\n"));
  EXPECT_THAT(lines, HasSubstr(home_.path() + "/Shown\n"));
}

TEST_F(FileRoutesTest, OpenAndRevealSayWhenNothingOnTheMacCanShowTheFile) {
  // No opener among the tools or on PATH, and no session bus with a file manager on it.
  testing::ScopedEnv path("PATH", tools_.c_str());
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // Must go together with the bus address, since a client without that address may look for the
  // session bus in this folder.
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  std::string file = folder("Shown") + "/a.txt";
  writeText(file, "a");
  auto opened = post("/api/fs/open", {{"path", file}});
  EXPECT_EQ(opened.status, 500);
  EXPECT_EQ(opened.json(), json({{"error", "no opener on this Mac"}}));
  auto revealed = post("/api/fs/reveal", {{"path", file}});
  EXPECT_EQ(revealed.status, 500);
  // The two routes name different missing programs, so the phone can tell which action isn't
  // possible.
  EXPECT_EQ(revealed.json(), json({{"error", "no file manager on this Mac"}}));
  EXPECT_THAT(home_.logText(),
              HasSubstr("files: couldn't open " + file + ": no opener on this Mac\n"));
}

// ---- Thumbnails ------------------------------------------------------------------------------

QImage imageOf(const std::string& bytes) {
  // The format is recognised from the bytes. Data that can't be decoded gives a null image of size
  // 0 by 0, so the size checks of the callers fail without a separate test.
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

TEST_F(FileRoutesTest, ThumbnailsAnImageAsAJpegWithinTwiceTheSize) {
  std::string file = folder("Pictures") + "/wide.png";
  QImage picture(800, 400, QImage::Format_ARGB32);
  // Half transparent on purpose: JPEG has no alpha channel, so the picture has to be converted on
  // the way.
  picture.fill(QColor(200, 30, 30, 128));
  ASSERT_TRUE(picture.save(QString::fromStdString(file), "PNG"));

  auto reply = get("/api/fs/thumb?path=" + encoded(file) + "&size=100");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "image/jpeg");
  EXPECT_EQ(reply.header("cache-control"), "max-age=300");
  QImage thumbnail = imageOf(reply.body);
  // A size of 100 allows a box of 200 by 200. The 800 by 400 picture is scaled by a quarter to
  // fit, which keeps its proportions.
  EXPECT_EQ(thumbnail.size(), QSize(200, 100));
}

TEST_F(FileRoutesTest, FallsBackToTheIconAtTheClampedSize) {
  std::string dir = folder("Icons");
  writeText(dir + "/notes.txt", "not an image");
  writeText(dir + "/fake.png", "not a png either");
  struct Case {
    const char* size;
    int side;
  };
  // The icon's side is twice the requested size, held between 64 and 2048: "40.5" gives 81, "10"
  // would give 20 and is raised to 64, and "5000" is cut to 2048. Text that is no number, "nan"
  // included, gives the default of 320, while the infinities go to the nearest limit.
  const Case cases[] = {{"5000", 2048}, {"abc", 320},  {"nan", 320}, {"", 320},
                        {"10", 64},     {"inf", 2048}, {"-inf", 64}, {"40.5", 81}};
  for (const auto& c : cases) {
    auto reply = get("/api/fs/thumb?path=" + encoded(dir + "/notes.txt") + "&size=" + c.size);
    ASSERT_EQ(reply.status, 200) << c.size;
    EXPECT_EQ(reply.header("content-type"), "image/png") << c.size;
    EXPECT_EQ(reply.header("cache-control"), "max-age=300") << c.size;
    EXPECT_EQ(imageOf(reply.body).size(), QSize(c.side, c.side)) << c.size;
  }
  // The extension promises an image but the content can't be decoded, so the icon is sent. Its PNG
  // type tells it apart from a real thumbnail, which is a JPEG.
  EXPECT_EQ(get("/api/fs/thumb?path=" + encoded(dir + "/fake.png")).header("content-type"),
            "image/png");
  EXPECT_EQ(get("/api/fs/thumb?path=" + encoded(dir)).header("content-type"), "image/png");
  // The fallback to an icon is only for entries that exist; a missing one gets 404 even though its
  // extension would be enough to choose an icon.
  auto missing = get("/api/fs/thumb?path=" + encoded(dir + "/missing.png"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"error", "not found"}}));
  EXPECT_EQ(get("/api/fs/thumb").json(), json({{"error", "path required"}}));
}

}  // namespace
}  // namespace tavlo
