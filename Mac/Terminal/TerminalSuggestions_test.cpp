/*
 * Checks the suggestions, the project list and the two routes against real files in a temporary
 * home. The Suggestions fixture writes build files into an "app" folder there, and its tests
 * compare the complete ordered list of commands, so a change of order fails as surely as a missing
 * entry. Modification times are set by hand after the folders are filled, which makes the project
 * order predictable. The last test sends raw HTTP to a running LocalAPI and compares the bodies
 * byte for byte.
 */
#include "Mac/Terminal/TerminalSuggestions.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "common/encoding.h"
#include "common/json.h"
#include "platform/defaults/defaults.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The commands of a suggestion list, in order.
std::vector<std::string> commands(const Json& list) {
  // Also checks the source of each entry on the way. EXPECT is needed here, as ASSERT works only
  // in functions that return nothing.
  std::vector<std::string> out;
  for (const auto& entry : list) {
    EXPECT_EQ(entry["source"], "suggested");
    out.push_back(entry["command"]);
  }
  return out;
}

// Sets access and modification time to a whole second, so the value can be compared exactly as a
// double. Call it after the folder has its entries, because adding one updates the folder's own
// time.
void setModified(const fs::path& path, time_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

// Gives each test a fresh home with its project folder at "~/app". The folder itself appears only
// with the first call of file().
class Suggestions : public ::testing::Test {
 protected:
  // A file in the project folder.
  void file(const std::string& name, std::string_view text = "") {
    // Creates the parents as well, so names such as "tools/b.sh" or "node_modules/x" make their
    // folder on the way.
    fs::create_directories((dir_ / name).parent_path());
    testing::writeText(dir_ / name, text);
  }
  std::vector<std::string> suggested() { return commands(TerminalSuggestions::suggestions(dir_)); }

  // Must stay above dir_: members are initialised in order of declaration, and dir_ is built from
  // this path.
  testing::TempHome home_{false};
  fs::path dir_ = fs::path(home_.path()) / "app";
};

// Four scripts in mixed order: dev and test have a rank and come first, alpha and zeta follow by
// name. Two lock files are present and yarn is looked for before bun. Without node_modules the
// install command closes the list.
TEST_F(Suggestions, PackageScriptsInPreferredOrderWithTheRunnersInstall) {
  file("package.json", R"({"scripts": {"zeta": "z", "test": "t", "alpha": "a", "dev": "d"}})");
  file("yarn.lock");
  file("bun.lock");
  EXPECT_EQ(suggested(), (std::vector<std::string>{"yarn dev", "yarn test", "yarn alpha",
                                                   "yarn zeta", "yarn install"}));
  auto list = TerminalSuggestions::suggestions(dir_);
  EXPECT_EQ(list[0], Json({{"title", "dev"}, {"command", "yarn dev"}, {"source", "suggested"}}));
}

// One package.json with the files beside it, and the exact commands expected from them.
struct PackageCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string package;
  // Created empty, since only their presence matters; "node_modules/x" is there to bring the
  // folder into being.
  std::vector<const char*> lockAndModules;
  std::vector<std::string> commands;
};
// Takes the temporary project from the fixture and the case from the parameter interface, so each
// case starts in a clean home.
class PackageScripts : public Suggestions, public ::testing::WithParamInterface<PackageCase> {};
TEST_P(PackageScripts, Suggest) {
  file("package.json", GetParam().package);
  for (const char* name : GetParam().lockAndModules) file(name);
  EXPECT_EQ(suggested(), GetParam().commands);
}
// NotAllStrings expects not even an install command, while EmptyScripts does, because an empty
// object is still a valid list of scripts. In TwelveScripts "format" is the only ranked name and
// comes first, then a to i fill the cap of ten and j and k fall off.
INSTANTIATE_TEST_SUITE_P(
    All, PackageScripts,
    ::testing::Values(
        PackageCase{"NotAllStrings", R"({"scripts": {"dev": "d", "x": 1}})", {}, {}},
        PackageCase{"NoScripts", R"({"name": "x"})", {}, {}},
        PackageCase{"NotJson", "{scripts", {}, {}},
        // Nested deeper than JSON from outside may: read as no JSON at all.
        PackageCase{"TooDeep",
                    R"({"scripts": {"b": "b"}, "x": )" + std::string(kJsonDepthLimit, '[') +
                        std::string(kJsonDepthLimit, ']') + "}",
                    {},
                    {}},
        PackageCase{"EmptyScripts", R"({"scripts": {}})", {}, {"npm install"}},
        PackageCase{
            "Pnpm", R"({"scripts": {"b": "b"}})", {"pnpm-lock.yaml"}, {"pnpm b", "pnpm install"}},
        PackageCase{
            "Bun", R"({"scripts": {"b": "b"}})", {"bun.lockb"}, {"bun run b", "bun install"}},
        PackageCase{"Installed", R"({"scripts": {"b": "b"}})", {"node_modules/x"}, {"npm run b"}},
        PackageCase{"TwelveScripts",
                    R"({"scripts": {"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"",
                                    "i":"","j":"","k":"","format":""}})",
                    {"node_modules/x"},
                    {"npm run format", "npm run a", "npm run b", "npm run c", "npm run d",
                     "npm run e", "npm run f", "npm run g", "npm run h", "npm run i"}}),
    [](const auto& info) { return info.param.name; });

// Puts all the non-npm rules in one folder, so the expected list also fixes the order of the
// groups: artisan, composer, make, cargo, swift, xcodegen, tools, git.
TEST_F(Suggestions, ComposerMakeToolsAndTheFixedRules) {
  // Sorted, the first six names are a, b, c, d, post-install-cmd and pre-update-cmd. The two hooks
  // are skipped but still count, so four commands remain and "test" and "zz" are not reached.
  file("composer.json",
       R"({"scripts": {"post-install-cmd": "", "pre-update-cmd": "", "test": "", "a": "", "b": "",
                       "c": "", "d": "", "zz": ""}})");
  // Four targets survive: build, %.o, spaced (trimmed) and status. The others fall to the leading
  // tab, the leading dot, the missing colon, the "=", the inner space and the "$". The second
  // build gives a command already in the list.
  file("Makefile",
       "build: deps\n"
       "\tcc -o x x.c\n"
       ".PHONY: build\n"
       "CC = gcc\n"
       "debug: CFLAGS=-g\n"
       "one two: x\n"
       "$(OUT): x\n"
       "%.o: %.c\n"
       "\n"
       "  spaced  : x\n"
       "build:: again\n"
       "status:\n");
  // Empty files are enough from here on, as these rules look only at whether the name exists.
  file("artisan");
  file("Cargo.toml");
  file("Package.swift");
  file("project.yml");
  // Written before a.sh, yet expected after it, which shows the listing is sorted.
  file("tools/b.sh");
  file("tools/a.sh");
  file("tools/notes.txt");
  fs::create_directories(dir_ / ".git");
  EXPECT_EQ(suggested(), (std::vector<std::string>{
                             "php artisan test",     "php artisan migrate", "php artisan tinker",
                             "composer a",           "composer b",          "composer c",
                             "composer d",           "make build",          "make %.o",
                             "make spaced",          "make status",         "cargo build",
                             "cargo test",           "cargo run",           "swift build",
                             "swift test",           "xcodegen generate",   "tools/a.sh",
                             "tools/b.sh",           "git status",          "git pull",
                             "git log --oneline -15"}));
}

TEST_F(Suggestions, FolderFromTheHomeAndWhatIsNotARegularFile) {
  file("Cargo.toml");
  // Three cargo commands show that "~/app" led to the same folder as dir_.
  EXPECT_EQ(commands(TerminalSuggestions::suggestions("~/app")).size(), 3u);
  fs::create_directories(fs::path(home_.path()) / ".git");
  // The home holds no build file, so the git commands come first.
  EXPECT_EQ(commands(TerminalSuggestions::suggestions("~")).front(), "git status");
  EXPECT_EQ(commands(TerminalSuggestions::suggestions("~/missing")), std::vector<std::string>{});

  // A fifo named like a build file is never opened for reading (that would wait for a writer),
  // nor is a file past the size cap read.
  ASSERT_EQ(::mkfifo((dir_ / "package.json").c_str(), 0600), 0);
  // Trailing blanks are valid JSON, so this would yield "composer x" if the size did not rule it
  // out.
  file("composer.json",
       R"({"scripts": {"x": ""}})" + std::string(TerminalSuggestions::kMaxFileSize, ' '));
  EXPECT_EQ(suggested(), (std::vector<std::string>{"cargo build", "cargo test", "cargo run"}));
}

// Covers the order, what is left out, the exact fields of an entry, and then the cap with folders
// taken from the defaults.
TEST(Projects, NewestFirstFromEveryProjectFolder) {
  testing::TempHome home(false);
  fs::path code = fs::path(home.path()) / "Code";
  fs::path sites = fs::path(home.path()) / "Sites";
  for (const char* name : {"old", "fresh", "committed", ".hidden"})
    fs::create_directories(code / name);
  // Adding .git changes the time of "committed", so the times are set only once the tree is
  // complete.
  fs::create_directories(code / "committed/.git");
  testing::writeText(code / "notes.txt", "");
  fs::create_directories(sites / "same");
  setModified(code / "old", 1000);
  setModified(code / "fresh", 3000);
  // The later of the two times counts: max(2000, 4000) places "committed" before "fresh" at 3000.
  setModified(code / "committed/.git", 4000);
  setModified(code / "committed", 2000);
  setModified(sites / "same", 1000);

  Json projects = TerminalSuggestions::projects();
  std::vector<std::string> names;
  for (const auto& project : projects) names.push_back(project["name"]);
  // "old" and "same" share the time 1000 and keep the order of their project folders. The hidden
  // folder and notes.txt are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"committed", "fresh", "old", "same"}));
  EXPECT_EQ(projects[0], Json({{"name", "committed"},
                               {"path", (code / "committed").string()},
                               {"root", "Code"},
                               {"modified", 4000.0}}));
  EXPECT_EQ(projects[3]["root"], "Sites");

  // A folder listed twice gives its projects twice; at most 80 go out, the newest.
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(code / ("p" + std::to_string(i)));
    // Times run from 10000 to 10099, above all the earlier ones, so p99 is the newest.
    setModified(code / ("p" + std::to_string(i)), 10000 + i);
  }
  // Asserted because the rest of the test depends on the setting. The folder that does not exist
  // must be passed over without losing the others.
  ASSERT_TRUE(platform::Defaults::standard().set(
      "terminal.projectFolders",
      platform::Plist::array({platform::Plist::string(code.string()),
                              platform::Plist::string(code.string()),
                              platform::Plist::string("/no/such/folder")})));
  projects = TerminalSuggestions::projects();
  ASSERT_EQ(projects.size(), TerminalSuggestions::kMaxProjects);
  EXPECT_EQ(projects[0]["name"], "p99");
  EXPECT_EQ(projects[1]["name"], "p99");
  // Each project appears twice, so 80 places hold 40 names: p99 down to p60.
  EXPECT_EQ(projects[79]["name"], "p60");
}

// Both routes on a real local API, as the daemon forwards them.
TEST(TerminalSuggestionsRoutes, AnswerThroughTheLocalAPI) {
  testing::TempHome home(false);
  fs::create_directories(fs::path(home.path()) / "src/site/.git");
  testing::writeText(fs::path(home.path()) / "src/site/Package.swift", "");
  // Set after Package.swift is written; .git is the newer one, so 5000 is the time expected in the
  // answer.
  setModified(fs::path(home.path()) / "src/site/.git", 5000);
  setModified(fs::path(home.path()) / "src/site", 4000);

  LocalAPI::Options options;
  // The same code goes out in the X-Access-Code header of the requests below.
  options.accessCode = [] { return std::string("code"); };
  LocalAPI api(options);
  TerminalSuggestions::registerRoutes(api);
  api.start();
  // Waits until the port answers, as a request sent before the server listens would be refused.
  ASSERT_TRUE(testing::wait_for_port(options.port));
  auto get = [&](const std::string& target) {
    std::string bytes = testing::roundTrip(options.port, "GET " + target +
                                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                             "X-Access-Code: code\r\n\r\n")
                            .bytes;
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200")) << bytes;
    // The body starts after the first empty line, four bytes past where "\r\n\r\n" is found.
    return bytes.substr(bytes.find("\r\n\r\n") + 4);
  };
  // Comparing text also fixes the order of the keys and that the time is written as a decimal
  // number.
  EXPECT_EQ(get("/api/terminal/projects"), R"({"projects":[{"name":"site","path":")" + home.path() +
                                               R"(/src/site","root":"src","modified":5000.0}]})");
  EXPECT_EQ(get("/api/terminal/suggest?cwd=" + percent_encode("~/src/site")),
            R"({"commands":[{"title":"swift build","command":"swift build","source":"suggested"},)"
            R"({"title":"swift test","command":"swift test","source":"suggested"},)"
            R"({"title":"git status","command":"git status","source":"suggested"},)"
            R"({"title":"git pull","command":"git pull","source":"suggested"},)"
            R"({"title":"git log","command":"git log --oneline -15","source":"suggested"}]})");
  EXPECT_EQ(get("/api/terminal/suggest"), R"({"commands":[]})");
}

}  // namespace
}  // namespace tavlo
