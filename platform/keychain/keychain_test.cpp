/*
 * Runs the keychain store against real files, with `HOME` pointed at a throwaway folder so that no
 * real item is touched. The tests write through the public calls and then look at the folder
 * behind them: modes, leftover files, and what a read answers when an item is missing or broken.
 * The last test builds symbolic links around the store and checks the path questions in both their
 * written and resolved forms. `TAVLO_KEYCHAIN_FAIL` forces a failed read or write, and the fixture
 * clears it before and after each test.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::keychain {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    home_ = std::filesystem::temp_directory_path() /
            ("kc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
  }
  void TearDown() override {
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
    // This deletes symbolic links themselves, not what they point to, so links made by a test are
    // harmless here.
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

TEST_F(KeychainTest, WriteReplacesAndKeepsItemsPrivate) {
  EXPECT_EQ(read("svc", "acct").status, ItemStatus::kNotFound);
  // The explicit length 3 carries the zero byte into the item; a plain literal would end at "a".
  ASSERT_TRUE(write("svc", "acct", std::string("a\0b", 3)));
  ASSERT_TRUE(write("svc", "acct", "second"));
  auto item = read("svc", "acct");
  EXPECT_EQ(item.status, ItemStatus::kFound);
  EXPECT_EQ(item.data, "second");

  struct stat st {};
  ASSERT_EQ(::stat((store_dir() + "/svc/acct").c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((store_dir() + "/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one file: no temporary left behind, no second item.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_dir() + "/svc"), {}), 1);
}

TEST_F(KeychainTest, UnreadableIsNotNotFound) {
  ASSERT_TRUE(write("svc", "acct", "x"));
  std::filesystem::remove(store_dir() + "/svc/acct");
  // A folder in the item's place fails to read even for root, whom a mode of 0 would not stop.
  std::filesystem::create_directory(store_dir() + "/svc/acct");  // reading a folder fails
  EXPECT_EQ(read("svc", "acct").status, ItemStatus::kUnreadable);
  ::setenv("TAVLO_KEYCHAIN_FAIL", "read", 1);
  // "other" was never written, so without the forced failure the answer would be `kNotFound`.
  EXPECT_EQ(read("svc", "other").status, ItemStatus::kUnreadable);
}

TEST_F(KeychainTest, RefusesNamesThatLeaveTheFolder) {
  EXPECT_FALSE(write("svc", "../escape", "x"));
  EXPECT_FALSE(write("..", "acct", "x"));
  EXPECT_FALSE(write("svc", "", "x"));
  ::setenv("TAVLO_KEYCHAIN_FAIL", "write", 1);
  // Both names are valid and worked in other tests, so only the forced failure can refuse this
  // one.
  EXPECT_FALSE(write("svc", "acct", "x"));
}

TEST_F(KeychainTest, StaleTemporariesOfCutOffWritesAreRemoved) {
  ASSERT_TRUE(write("svc", "elevations", "{}"));
  const std::string folder = store_dir() + "/svc";
  auto make = [&](const std::string& name, time_t age) {
    std::ofstream(folder + "/" + name) << "partial";
    // Both times, access and modification, are set back by `age` seconds.
    struct timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0), 0);
  };
  make("elevations.tmp-0123456789ab", 3600);
  make("tls-key.tmp-ffffffffffff", 120);
  // A write in progress now (the access-code command of a starting app), and items whose names
  // only look alike, stay.
  make("tls-cert.tmp-aaaaaaaaaaaa", 0);
  make("notes.tmp-short", 3600);
  // Thirteen characters follow "tmp-" here and five in the name before, against twelve in the
  // names that are removed.
  make("item.tmp-0123456789abX", 3600);

  remove_stale_temporaries("svc");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"elevations", "item.tmp-0123456789abX",
                                            "notes.tmp-short", "tls-cert.tmp-aaaaaaaaaaaa"}));
  EXPECT_EQ(read("svc", "elevations").data, "{}");
  remove_stale_temporaries("missing");  // no folder: nothing to do
  remove_stale_temporaries("..");       // never outside the store
}

TEST_F(KeychainTest, PathsInsideTheStoreAreToldApartFromTheirNeighbours) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(write("svc", "tls-key", "secret"));
  const std::string home = home_.string();
  fs::create_directories(home_ / "Library/Keychains/tavlo-old");
  fs::create_directories(home_ / "Library/Preferences");
  fs::create_directories(home_ / "Desktop");
  fs::create_symlink(store_dir(), home_ / "Desktop/keys");
  fs::create_symlink(home_ / "Library", home_ / "lib");
  fs::create_symlink(home_ / "Library/Keychains/tavlo/svc/tls-key", home_ / "Desktop/key-link");

  struct Case {
    std::string path;
    bool inside;
    bool touches;
  };
  // A path that is inside must also touch. In `Desktop/keys/../Preferences` the written form gives
  // `Desktop/Preferences`, while resolving `keys` first gives `Library/Keychains/Preferences`;
  // both lie outside the store. Relative and empty paths match nothing.
  const std::vector<Case> cases{
      {home + "/Library/Keychains/tavlo", true, true},
      {home + "/Library/Keychains/tavlo/", true, true},
      {home + "/Library/Keychains/tavlo/svc/tls-key", true, true},
      {home + "/Library/Keychains/tavlo/svc/not-yet/deeper", true, true},
      {home + "/Library/Keychains/tavlo-old/../tavlo/svc/tls-key", true, true},
      {home + "/Desktop/../Library/./Keychains//tavlo/svc", true, true},
      {home + "/Desktop/keys/svc/tls-key", true, true},
      {home + "/Desktop/keys/svc/new-file", true, true},
      {home + "/Desktop/key-link", true, true},
      {home + "/lib/Keychains/tavlo/svc", true, true},
      {home + "/Library/Keychains", false, true},
      {home + "/lib/Keychains", false, true},
      {home + "/Library", false, true},
      {home, false, true},
      {"/", false, true},
      {home + "/Library/Keychains/tavlo-old", false, false},
      {home + "/Library/Keychains/tavlo2/x", false, false},
      {home + "/Library/Preferences", false, false},
      {home + "/Desktop", false, false},
      {home + "/Desktop/keys/../Preferences", false, false},
      {"Library/Keychains/tavlo", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_inside_store(c.path), c.inside);
    EXPECT_EQ(touches_store(c.path), c.touches);
  }

  // The home folder named through a link of its own: the real paths still meet.
  fs::create_symlink(home_, home + "-link");
  ::setenv("HOME", (home + "-link").c_str(), 1);
  // The store is now named through the link and the path is not, so the two agree only once
  // resolved.
  EXPECT_TRUE(is_inside_store(home + "/Library/Keychains/tavlo/svc/tls-key"));
  EXPECT_FALSE(is_inside_store(home + "/Library/Preferences"));
  // The link lies beside the home folder, not in it, so `TearDown` would leave it behind.
  fs::remove(home + "-link");
}

}  // namespace
}  // namespace platform::keychain
