#include "daemon/src/state/migrate.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "daemon/src/core/log.h"
#include "tests/support/temp_home.h"

namespace tavlod::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_text(const fs::path& path) {
  return tavlo::read_file(path.string()).bytes;
}

void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(tavlo::make_dirs(path.parent_path().string()));
  ASSERT_TRUE(tavlo::write_file_atomic(path.string(), text));
}

constexpr std::string_view kTwoPhones = R"({
  "keepAwake": true,
  "macId": "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0",
  "paired": [
    {
      "id": "a1",
      "name": "iPhone"
    },
    {
      "id": "b2",
      "name": "iPad"
    }
  ],
  "later": {
    "kept": [1, 2]
  }
})";

// Every test gets its own HOME and a capture of the log.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = home_ / "Library/Application Support";
    former_ = support_ / "Quorvant";
    folder_ = support_ / "Tavlo";
    marker_ = folder_ / ".moved-from-quorvant";
    settings_ = folder_ / "server.json";
    fs::create_directories(support_);
    core::log::install_for_testing(&log_);
  }
  void TearDown() override { core::log::install_for_testing(nullptr); }

  tavlo::testing::TempHome temp_home_{false};
  const fs::path home_{temp_home_.path()};
  fs::path support_, former_, folder_, marker_, settings_;
  std::ostringstream log_;
};

TEST_F(MigrateTest, MovesTheFormerFolderAndForgetsItsPairingsOnce) {
  write_text(former_ / "server.json", kTwoPhones);
  write_text(former_ / "monitors.json", "{}");

  migrate();

  EXPECT_FALSE(fs::exists(former_));
  EXPECT_EQ(read_text(folder_ / "monitors.json"), "{}");
  EXPECT_FALSE(fs::exists(marker_));
  // Every member but `paired` keeps its value and place, in the file's pretty form.
  EXPECT_EQ(read_text(settings_), R"({
  "keepAwake": true,
  "macId": "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0",
  "paired": [],
  "later": {
    "kept": [
      1,
      2
    ]
  }
})");
  const std::string log = log_.str();
  const std::string moved = "moved settings from " + former_.string() + " to " + folder_.string();
  const std::string forgot =
      "forgot 2 iPhone pairing(s) from Quorvant: the iPhone pairs again with Tavlo\n";
  ASSERT_THAT(log, HasSubstr(moved));
  ASSERT_THAT(log, HasSubstr(forgot));
  EXPECT_LT(log.find(moved), log.find(forgot));
  EXPECT_THAT(log, HasSubstr(" INFO moved settings"));

  // The next start finds nothing to do.
  write_text(settings_, kTwoPhones);
  log_.str("");
  migrate();
  EXPECT_EQ(read_text(settings_), kTwoPhones);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(MigrateTest, LeavesBothFoldersWhenTheNewOneExists) {
  write_text(former_ / "server.json", kTwoPhones);
  write_text(settings_, kTwoPhones);

  migrate();

  EXPECT_EQ(read_text(former_ / "server.json"), kTwoPhones);
  EXPECT_EQ(read_text(settings_), kTwoPhones);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(MigrateTest, DoesNothingWithoutEitherFolder) {
  fs::remove_all(support_);
  migrate();
  EXPECT_FALSE(fs::exists(support_));
  EXPECT_EQ(log_.str(), "");
}

// The marker left by a move (the app's or an earlier start's) with server.json in various states.
TEST_F(MigrateTest, ForgetsPairingsWhileTheMarkerIsThere) {
  struct Case {
    const char* before;  // nullptr: no server.json
    const char* after;   // what server.json holds afterwards (nullptr: still none)
    const char* forgot;  // the count logged, nullptr: no line
  };
  const Case cases[] = {
      // `paired` missing: added as the last member.
      {"{\"macId\":\"X\",\"keepAwake\":false}",
       "{\n  \"macId\": \"X\",\n  \"keepAwake\": false,\n  \"paired\": []\n}", "0"},
      // Not a list: replaced in its place, nothing counted.
      {"{\"paired\":5,\"macId\":\"X\"}", "{\n  \"paired\": [],\n  \"macId\": \"X\"\n}", "0"},
      {"null", "{\n  \"paired\": []\n}", "0"},
      // Nothing the settings could be read from: left as it is.
      {"{\"paired\": [", "{\"paired\": [", nullptr},
      {"[1, 2]", "[1, 2]", nullptr},
      {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(no file)");
    fs::remove(settings_);
    if (c.before) write_text(settings_, c.before);
    write_text(marker_, "");
    log_.str("");

    migrate();

    EXPECT_FALSE(fs::exists(marker_));
    if (c.after) {
      EXPECT_EQ(read_text(settings_), c.after);
    } else {
      EXPECT_FALSE(fs::exists(settings_));
    }
    if (c.forgot) {
      EXPECT_THAT(log_.str(), HasSubstr(std::string(" INFO forgot ") + c.forgot +
                                        " iPhone pairing(s) from Quorvant"));
    } else {
      EXPECT_EQ(log_.str(), "");
    }
  }
}

// A rewrite that fails keeps the marker, so that the next start still forgets the pairings.
TEST_F(MigrateTest, KeepsTheMarkerWhenTheRewriteFails) {
  write_text(settings_, kTwoPhones);
  write_text(marker_, "");

  // The file size limit makes every write of the new text fail (EFBIG) while reading works.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  rlimit tiny = original;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  migrate();
  ::setrlimit(RLIMIT_FSIZE, &original);

  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_EQ(read_text(settings_), kTwoPhones);
  EXPECT_THAT(log_.str(), HasSubstr(" WARN could not forget the Quorvant pairings: "));
  EXPECT_THAT(log_.str(), Not(HasSubstr("forgot")));
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp-")));
  }

  migrate();
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_THAT(read_text(settings_), HasSubstr("\"paired\": [],"));
  EXPECT_THAT(log_.str(), HasSubstr("forgot 2 iPhone pairing(s)"));
}

}  // namespace
}  // namespace tavlod::state
