// Taking over the former product's folder at the daemon's start, run as the real program.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::TempDir;

// The former folder is laid out before the daemon starts, because the takeover runs at start. The
// log then shows the order of the steps, and the files show their result.
TEST(Migration, MovesTheFormerFolderAndForgetsItsPhonesBeforeServing) {
  TempDir home;
  const fs::path support = fs::path(home.path()) / "Library/Application Support";
  const fs::path former = support / "Quorvant";
  const fs::path folder = support / "Tavlo";
  fs::create_directories(former);
  // The unnamed stream closes at the end of this statement, so the whole file is on disk before
  // the daemon looks for it.
  std::ofstream(former / "server.json") << R"({
  "keepAwake": true,
  "macId": "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0",
  "paired": [
    {"id": "a1", "name": "iPhone", "tokenHash": "00", "seKey": "", "created": 1, "lastSeen": 2},
    {"id": "b2", "name": "iPad", "tokenHash": "11", "seKey": "", "created": 3, "lastSeen": 4}
  ]
})";

  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(8777)) << daemon.process().out() << daemon.process().err();

  const std::string log = daemon.process().out();
  const std::string moved =
      " INFO moved settings from " + former.string() + " to " + folder.string() + "\n";
  const std::string forgot =
      " INFO forgot 2 iPhone pairing(s) from Quorvant: the iPhone pairs again with Tavlo\n";
  ASSERT_NE(log.find(moved), std::string::npos) << log;
  ASSERT_NE(log.find(forgot), std::string::npos) << log;
  // Positions in one log stand for order in time: the move comes first, then the forgetting, and
  // both come before the daemon listens.
  EXPECT_LT(log.find(moved), log.find(forgot));
  EXPECT_LT(log.find(forgot), log.find("listening on https://"));

  EXPECT_FALSE(fs::exists(former));
  EXPECT_FALSE(fs::exists(folder / ".moved-from-quorvant"));
  // With exceptions off, broken JSON parses to a discarded value, which the object check below
  // refuses.
  auto settings = nlohmann::json::parse(testing::readText(folder / "server.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  // Both entries, a1 and b2, are gone, while keepAwake and macId keep their old values.
  EXPECT_EQ(settings["paired"], nlohmann::json::array());
  EXPECT_EQ(settings["keepAwake"], true);
  EXPECT_EQ(settings["macId"], "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
}

}  // namespace
}  // namespace tavlo::e2e
