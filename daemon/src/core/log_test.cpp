/*
 * Pins down the log's exact text and its on/off behaviour. Line layout is checked through
 * `format_line` with fixed times, which needs no sink, while the writer tests install a sink, log
 * through it and compare what came out. The sink is process-wide, so the writer tests end by going
 * back to discarding.
 */
#include "daemon/src/core/log.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace tavlod::core::log {
namespace {

using std::chrono::system_clock;

// Builds a time from whole seconds since 1970 plus nanoseconds; the cast cuts off whatever the
// clock's own tick cannot hold.
system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Fractions are cut, not rounded: 999999999 ns prints as .999999 and does not carry into the next
// second. DEBUG and TRACE appear here because `format_line` does not apply the INFO threshold.
TEST(LogLine, TimeLevelMessageAndFields) {
  struct Case {
    system_clock::time_point time;
    Level level;
    const char* expected;
  };
  // 1772600767 is 2026-03-04T05:06:07Z.
  const Case cases[] = {
      {at(1772600767, 123456000), Level::kInfo, "2026-03-04T05:06:07.123456Z  INFO hello\n"},
      {at(1772600767), Level::kWarn, "2026-03-04T05:06:07.000000Z  WARN hello\n"},
      {at(1772600767, 999999999), Level::kError, "2026-03-04T05:06:07.999999Z ERROR hello\n"},
      {at(0, 5000), Level::kDebug, "1970-01-01T00:00:00.000005Z DEBUG hello\n"},
      {at(1772600767), Level::kTrace, "2026-03-04T05:06:07.000000Z TRACE hello\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.time, c.level, "hello"), c.expected);

  EXPECT_EQ(
      format_line(at(1772600767), Level::kInfo, "paired", {{"device", "ab12"}, {"qr", "true"}}),
      "2026-03-04T05:06:07.000000Z  INFO paired device=ab12 qr=true\n");
}

// The first check needs a process with no sink in place, so a test that leaves one installed would
// break it.
TEST(LogWriter, DiscardsUntilInstalledThenWritesInfoAndAbove) {
  EXPECT_FALSE(enabled(Level::kError));
  info("tavlod::server", "dropped {}", 1);  // no writer yet: nothing happens

  std::ostringstream out;
  install_for_testing(&out);
  EXPECT_TRUE(enabled(Level::kInfo));
  EXPECT_FALSE(enabled(Level::kDebug));
  debug("tavlod::server", "not written");
  info("tavlod::server", "listening on https://:{}", 8777);
  warn("tavlod::security", "keychain write {} failed: {}", "tls-key", "denied");
  write(Level::kError, "tavlod::live", "gone", {{"topic", "system"}});
  spdlog::warn("direct");  // spdlog's own entry points write our lines too
  // The sink is kept until the process ends and refers to the local `out`, so it must be unhooked
  // before the stream goes out of scope.
  install_for_testing(nullptr);

  // The time varies, so only its shape is matched; the group captures the rest, including the
  // space that pads INFO and WARN to five characters.
  static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*))");
  std::istringstream lines(out.str());
  std::vector<std::string> rest;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    rest.push_back(match[1]);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{" INFO listening on https://:8777",
                                            " WARN keychain write tls-key failed: denied",
                                            "ERROR gone topic=system", " WARN direct"}));
}

TEST(LogWriter, InstallWritesPlainLinesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The capture is already running here, so the line lands in the captured text instead of the
  // test's own output.
  install();
  info("tavlod::server", "tavlod {} listening", "1.0.0");
  std::string out = ::testing::internal::GetCapturedStdout();
  install_for_testing(nullptr);
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tavlod 1\.0\.0 listening\n)")))
      << out;
}

TEST(LogEscape, PhoneTextCannotForgeLines) {
  struct Case {
    // A std::string with an explicit length, because the NUL case holds 8 bytes and a plain C
    // string would end after "nul".
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"Anna's iPhone", "Anna's iPhone"},
      {"x\n2026-01-01T00:00:00.000000Z  INFO forged",
       "x\\n2026-01-01T00:00:00.000000Z  INFO forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0del\x7f", 8), "nul\\u{0}del\\u{7f}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},
      {"back\\n", "back\\\\n"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tavlod::core::log
