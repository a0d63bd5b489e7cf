/*
 * Checks the log from outside, by capturing standard error and reading the file in a temporary
 * home. One pattern defines a valid line, and the tests match whole text against it, so a stray or
 * torn line fails the match. They cover the file's mode, appending, escaping, a missing folder and
 * concurrent writers.
 */
#include "Mac/Core/AppLog.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::TempHome;

// The dot doesn't match a line feed, so text holding two lines can't pass as one.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  (.*)\n)");

TEST(Log, WritesATimedLineToStandardErrorAndTheLogFile) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  log("hello");
  std::string err = ::testing::internal::GetCapturedStderr();

  std::smatch match;
  ASSERT_TRUE(std::regex_match(err, match, kLogLine)) << err;
  EXPECT_EQ(match[1], "hello");
  // Equal down to the timestamp, because one built line goes to both places.
  EXPECT_EQ(home.logText(), err);

  struct stat info {};
  ASSERT_EQ(::stat(home.logPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  log("second");
  std::string text = home.logText();
  EXPECT_EQ(text.substr(0, err.size()), err);
  std::string next = text.substr(err.size());
  EXPECT_TRUE(std::regex_match(next, match, kLogLine));
  EXPECT_EQ(match[1], "second");
}

TEST(Log, EscapesWhatCouldEndTheLineOrMisleadATerminal) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  // The backslash before the last n is literal text, \xc2\x9b is the control U+009B in UTF-8, and
  // \xff is not valid UTF-8.
  log("renamed a \u2192 b\n2026-12-17T10:00:00Z  forged\r\t\x1b[2J\\n \xc2\x9b \xff end");
  ::testing::internal::GetCapturedStderr();
  std::smatch match;
  std::string text = home.logText();
  ASSERT_TRUE(std::regex_match(text, match, kLogLine)) << text;
  // The literal backslash comes out doubled, which keeps it distinct from an escaped line feed;
  // the arrow passes unchanged.
  EXPECT_EQ(match[1],
            "renamed a \u2192 b\\n2026-12-17T10:00:00Z  forged\\r\\t\\u{1b}[2J\\\\n \\u{9b} "
            "\ufffd end");
}

TEST(Log, WritesNoFileWithoutTheLogsFolder) {
  TempHome home(/*withLogs=*/false);
  ::testing::internal::CaptureStderr();
  log("only on standard error");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("  only on standard error\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library"));
}

TEST(Log, LinesFromManyThreadsArriveWhole) {
  TempHome home;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread repeats its own letter, 'a' for 0 to 'h' for 7, so mixed writes would show.
        log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
            std::string(400, char('a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();

  std::ifstream in(home.logPath());
  std::set<std::string> seen;
  const std::regex text(R"(thread (\d) line (\d+) ([a-h]{400}))");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    // getline drops the line feed that the pattern requires, so it is put back.
    ASSERT_TRUE(std::regex_match(line += '\n', match, kLogLine)) << line;
    std::string body = match[1];
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(body, parts, text)) << body;
    EXPECT_EQ(parts[3].str(), std::string(400, char('a' + std::stoi(parts[1]))));
    seen.insert(body);
  }
  // Thread and line number make each text unique: a lost line leaves fewer than 8 * 200 = 1600.
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
}

}  // namespace
}  // namespace tavlo
