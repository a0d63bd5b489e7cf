#include "platform/updater/updater.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace platform::updater {
namespace {

using tavlo::testing::readText;
using tavlo::testing::TempDir;
using tavlo::testing::writeText;

TEST(UpdaterVersions, ComparePartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // "1.x" and "1.-1" both reduce to {1}, as "1.0" does, and "" and "0" to an empty list, so
  // neither side is newer. "2" beats "1.99.99" on its first part alone.
  for (auto c :
       {Case{"1.10", "1.9", true}, Case{"1.9", "1.10", false}, Case{"1.2", "1.2.0", false},
        Case{"1.2.0", "1.2", false}, Case{"1.2.1", "1.2", true}, Case{"2", "1.99.99", true},
        Case{"1.x", "1.0", false}, Case{"1.-1", "1.0", false}, Case{"", "0", false}}) {
    EXPECT_EQ(newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

// Records every callback in order and answers as the app does.
class RecordingDelegate : public UpdaterDelegate {
 public:
  void found_update(const std::string& version) override { add("found " + version); }
  void found_no_update() override { add("none"); }
  void aborted(const std::string& error) override { add("aborted: " + error); }
  bool will_install_on_quit(const std::string& version, std::function<void()> install) override {
    {
      // Stored before "ready" is queued, so a test that has seen that event can count on `install`
      // returning the function.
      std::lock_guard lock(mutex_);
      install_ = std::move(install);
    }
    add("ready " + version);
    return true;
  }
  bool supports_gentle_reminders() override { return true; }
  bool should_show_scheduled_update(bool immediate_focus) override { return immediate_focus; }
  void will_show_update(bool shows_itself, const std::string& version) override {
    add((shows_itself ? "shows " : "reminds ") + version);
  }
  void user_attended() override { add("attended"); }
  void session_will_finish() override { add("finished"); }

  // The next callback, waiting for it.
  std::string next() {
    std::unique_lock lock(mutex_);
    // The time limit turns a missing callback into a failed comparison instead of a test that
    // hangs.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty(); }))
      return "(nothing)";
    std::string event = events_.front();
    events_.pop_front();
    return event;
  }
  // The callbacks not yet taken with `next`.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Hands out a copy, so the test calls the function without holding the lock.
  std::function<void()> install() {
    std::lock_guard lock(mutex_);
    return install_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
  std::function<void()> install_;
};

class StandInUpdaterTest : public ::testing::Test {
 protected:
  // A feed of three releases around the current 1.0.0; the newest one's file is a script that
  // would leave a mark if anything ran it.
  void writeFeed(bool automaticDownloads, const std::string& digest = "") {
    std::string script = "#!/bin/sh\ntouch " + marker() + "\n";
    writeText(feed_.path() + "/Tavlo-1.10.0.sh", script);
    // The script could run if something tried, so a missing mark shows that nothing did.
    std::filesystem::permissions(feed_.path() + "/Tavlo-1.10.0.sh",
                                 std::filesystem::perms::owner_all);
    // The newest release stands between two others, so taking simply the first or the last entry
    // would fail. Compared as text, 1.9.0 would wrongly beat 1.10.0.
    writeText(feedPath(), R"({"automaticallyDownloads": )" +
                              std::string(automaticDownloads ? "true" : "false") +
                              R"(, "releases": [
      {"version": "0.9.0", "file": "old", "sha256": "00"},
      {"version": "1.10.0", "file": "Tavlo-1.10.0.sh", "sha256": ")" +
                              (digest.empty() ? tavlo::sha256_hex(script) : digest) + R"("},
      {"version": "1.9.0", "file": "older", "sha256": "00"}]})");
  }
  std::string feedPath() const { return feed_.path() + "/feed.json"; }
  std::string marker() const { return feed_.path() + "/ran"; }

  // The feed must be written before this call if its download switch is to count, because the
  // updater reads that at creation. The delegate belongs to the fixture and so outlives the
  // updater returned.
  std::unique_ptr<UpdaterBackend> started(std::optional<std::string> feed) {
    auto updater = create_stand_in({"1.0.0", std::move(feed), downloads_.path()});
    updater->start(delegate_);
    return updater;
  }

  TempDir feed_;
  TempDir downloads_;
  RecordingDelegate delegate_;
};

TEST_F(StandInUpdaterTest, WithoutAFeedNeverChecks) {
  auto updater = create_stand_in({"1.0.0", std::nullopt, downloads_.path()});
  std::vector<bool> seen;
  auto token = updater->observe_can_check([&](bool value) { seen.push_back(value); });
  updater->start(delegate_);
  updater->check_in_background();
  updater->check_for_updates();
  EXPECT_FALSE(updater->can_check());
  // The first value comes from registering and the second from `start`; the two refused checks
  // send none. No session thread runs here, so the list needs no lock.
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));
  updater.reset();
  EXPECT_EQ(delegate_.pending(), 0u);
}

TEST_F(StandInUpdaterTest, RemindsGentlyOfAScheduledFindAndShowsAUserStartedOne) {
  writeFeed(/*automaticDownloads=*/false);
  auto updater = started(feedPath());
  EXPECT_FALSE(updater->automatically_downloads());
  updater->check_in_background();
  EXPECT_EQ(delegate_.next(), "found 1.10.0");
  EXPECT_EQ(delegate_.next(), "reminds 1.10.0");
  // The session clears its flag only after its last callback, so a check made right after
  // "reminds" could still be ignored.
  ASSERT_TRUE(tavlo::testing::eventually([&] { return updater->can_check(); }));

  updater->check_for_updates();
  EXPECT_EQ(delegate_.next(), "found 1.10.0");
  EXPECT_EQ(delegate_.next(), "shows 1.10.0");
  EXPECT_EQ(delegate_.next(), "finished");
  // With automatic downloads off, neither check may copy the file.
  EXPECT_FALSE(std::filesystem::exists(downloads_.path() + "/1.10.0"));
}

TEST_F(StandInUpdaterTest, DownloadsVerifiesAndRecordsTheInstallWithoutRunningIt) {
  writeFeed(/*automaticDownloads=*/true);
  auto updater = started(feedPath());
  std::vector<bool> seen;
  // The list is filled from two threads: this one on registering and starting the check, and the
  // session's when it ends.
  std::mutex seenMutex;
  auto token = updater->observe_can_check([&](bool value) {
    std::lock_guard lock(seenMutex);
    seen.push_back(value);
  });
  updater->check_in_background();
  EXPECT_EQ(delegate_.next(), "found 1.10.0");
  EXPECT_EQ(delegate_.next(), "ready 1.10.0");
  std::string copy = downloads_.path() + "/1.10.0/Tavlo-1.10.0.sh";
  EXPECT_EQ(readText(copy), readText(feed_.path() + "/Tavlo-1.10.0.sh"));

  delegate_.install()();
  // The record is exactly one line, the version and the path of the copy, written when the test
  // called the install function.
  EXPECT_EQ(readText(downloads_.path() + "/installed"), "1.10.0 " + copy + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // Destroying the updater joins the session, so its closing notification has arrived and the list
  // can be read without the lock. The values are those at registration, at the start of the check
  // and at its end.
  updater.reset();
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST_F(StandInUpdaterTest, AbortsADownloadThatDoesNotMatchItsDigest) {
  // A well-formed digest of other content, so the download fails at the comparison and not for
  // want of a digest.
  writeFeed(/*automaticDownloads=*/true, tavlo::sha256_hex("something else"));
  auto updater = started(feedPath());
  updater->check_in_background();
  EXPECT_EQ(delegate_.next(), "found 1.10.0");
  EXPECT_EQ(delegate_.next(), "aborted: the download of 1.10.0 does not match its digest");
  EXPECT_EQ(delegate_.next(), "finished");
  // The digest is checked before the version's folder is made, so not even an empty one may
  // remain.
  EXPECT_FALSE(std::filesystem::exists(downloads_.path() + "/1.10.0"));
}

TEST_F(StandInUpdaterTest, ReportsNothingNewerAndAFeedItCannotRead) {
  // "1.0" equals the current 1.0.0 once trailing zeros are dropped, so it is not offered.
  writeText(feedPath(), R"({"releases": [{"version": "1.0", "file": "f", "sha256": "00"}]})");
  auto updater = started(feedPath());
  updater->check_in_background();
  EXPECT_EQ(delegate_.next(), "none");
  EXPECT_EQ(delegate_.next(), "finished");

  // The same updater sees the broken text because each session reads the feed again. The first
  // session is past its reading by now, as "finished" has arrived.
  writeText(feedPath(), "{not json");
  ASSERT_TRUE(tavlo::testing::eventually([&] { return updater->can_check(); }));
  updater->check_in_background();
  EXPECT_EQ(delegate_.next(), "aborted: the release feed cannot be read");
}

}  // namespace
}  // namespace platform::updater
