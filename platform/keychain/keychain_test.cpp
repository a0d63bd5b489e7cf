#include "platform/keychain/keychain.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace platform::keychain {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("kc-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
  }
  void TearDown() override {
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

TEST_F(KeychainTest, WriteReplacesAndKeepsItemsPrivate) {
  EXPECT_EQ(read("svc", "acct").status, ItemStatus::kNotFound);
  ASSERT_TRUE(write("svc", "acct", std::string("a\0b", 3)));
  ASSERT_TRUE(write("svc", "acct", "second"));
  auto item = read("svc", "acct");
  EXPECT_EQ(item.status, ItemStatus::kFound);
  EXPECT_EQ(item.data, "second");

  struct stat st {};
  ASSERT_EQ(::stat((store_dir() + "/svc/acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((store_dir() + "/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one file: no temporary left behind, no second item.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_dir() + "/svc"), {}), 1);
}

TEST_F(KeychainTest, UnreadableIsNotNotFound) {
  ASSERT_TRUE(write("svc", "acct", "x"));
  std::filesystem::remove(store_dir() + "/svc/acct");
  std::filesystem::create_directory(store_dir() + "/svc/acct");  // reading a folder fails
  EXPECT_EQ(read("svc", "acct").status, ItemStatus::kUnreadable);
  ::setenv("TAVLO_KEYCHAIN_FAIL", "read", 1);
  EXPECT_EQ(read("svc", "other").status, ItemStatus::kUnreadable);
}

TEST_F(KeychainTest, RefusesNamesThatLeaveTheFolder) {
  EXPECT_FALSE(write("svc", "../escape", "x"));
  EXPECT_FALSE(write("..", "acct", "x"));
  EXPECT_FALSE(write("svc", "", "x"));
  ::setenv("TAVLO_KEYCHAIN_FAIL", "write", 1);
  EXPECT_FALSE(write("svc", "acct", "x"));
}

}  // namespace
}  // namespace platform::keychain
