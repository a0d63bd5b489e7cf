/*
 * Feeds hand-made JSON and invented times to the two report classes and compares the returned log
 * lines with the expected text. Each test starts with a fresh object, and the order of its takes
 * matters, since the counter and the previous report decide what is logged.
 */
#include "Mac/Screen/StreamReports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Arbitrary, as just the differences between times count; no test has to sleep.
const std::chrono::steady_clock::time_point kStart{std::chrono::hours(1000)};

TEST(PhoneReports, SummaryEveryFifthReportWhileSendingAndAlwaysWhenRough) {
  PhoneReports reports;
  int gapTakes = 0;
  auto gaps = [&] {
    ++gapTakes;
    return GapStats{60, 18, 40};
  };
  json smooth = {{"fps", 59.5}, {"gapP50", 16}, {"gapP95", 20}, {"gapMax", 33.5}, {"buffer", 1}};
  // The first report has no rate to compare with: no summary.
  EXPECT_THAT(reports.take(smooth, 0, kStart, gaps), IsEmpty());
  // Reports 2 to 5 at 60 frames a second: smooth, not due.
  for (int i = 2; i <= 5; ++i)
    EXPECT_THAT(reports.take(smooth, 60 * (i - 1), kStart + (i - 1) * 1s, gaps), IsEmpty());
  // Report 6 is due, as 6 % 5 is 1. It brings 60 more frames in one second, and "late" is missing
  // from the JSON, so it shows as "?".
  EXPECT_THAT(
      reports.take(smooth, 300, kStart + 5s, gaps),
      ElementsAre(
          "phone: 59.5 fps of 60 sent (captured 60, gaps p95 18 / max 40 ms), phone gaps p50 16 / "
          "p95 20 / max 33.5 ms, buffer 1 ms, late ?"));
  // Rough: the phone shows less than 90% of what is sent.
  EXPECT_THAT(reports.take({{"fps", 30}}, 360, kStart + 6s, gaps),
              ElementsAre("phone (rough): 30 fps of 60 sent (captured 60, gaps p95 18 / max 40 "
                          "ms), phone gaps p50 ? / "
                          "p95 ? / max ? ms, buffer ? ms, late ?"));
  // Rough: the phone's 95th-percentile gap is above 40 ms.
  EXPECT_EQ(reports.take({{"fps", 60}, {"gapP95", 41}}, 420, kStart + 7s, gaps).size(), 1u);
  // Three of the eight reports were logged, but the gap statistics were taken for each one.
  EXPECT_EQ(gapTakes, 8);
}

TEST(PhoneReports, ShortIntervalsCountAsHalfASecond) {
  PhoneReports reports;
  // json() is null, so every field reads as missing; without a gap function the statistics are
  // zeros.
  EXPECT_THAT(reports.take(json(), 0, kStart, nullptr), IsEmpty());
  // 15 frames in 0.1 s is measured over 0.5 s: 30 fps, and the phone reported 0: rough.
  auto lines = reports.take(json(), 15, kStart + 100ms, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind("phone (rough): 0 fps of 30 sent (captured 0, gaps p95 0 / max 0 ms)", 0), 0u)
      << lines[0];
}

TEST(PhoneReports, HangsAndFirstFrameAreLoggedFromTheFirstReport) {
  PhoneReports reports;
  // The second hang has an empty stack and gets no "at" line. That empty array also keeps nlohmann
  // from making an object of the outer list, as it does when every element is a pair that starts
  // with a string.
  json report = {{"hangs", {250, 1200}},
                 {"hangStacks", {{"main", "render\nforged line"}, json::array()}},
                 {"firstFrame", {{"opened", 812.9}, {"connected", 1e300}}}};
  EXPECT_THAT(
      reports.take(report, 0, kStart, nullptr),
      ElementsAre(
          "phone: main thread hung 250 ms, 1200 ms",
          "phone: hang 250 ms at\n    main\n    render\\x0aforged line",
          "phone: first frame 812 ms after opening, 9223372036854775807 ms after connecting"));
  // Mistyped keys count as absent.
  EXPECT_THAT(reports.take({{"hangs", {250, "x"}}, {"firstFrame", {{"opened", "soon"}}}}, 0,
                           kStart + 1s, nullptr),
              IsEmpty());
}

TEST(PhoneReports, DeeplyNestedValuesAreNotWritten) {
  PhoneReports reports;
  json deep = 1;
  // Each round adds one array, 100 levels in the end, where at most 16 are written.
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  reports.take(json(), 0, kStart, nullptr);
  // 100 frames sent against 0 shown is rough, which brings a summary on report 2, where none is
  // due.
  auto lines = reports.take({{"fps", 0}, {"late", deep}}, 100, kStart + 1s, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("late ?"), std::string::npos);
}

TEST(AudioReports, EveryTwelfthReportAndAlwaysWhenRough) {
  AudioReports reports;
  json fine = {
      {"played", 50}, {"skipped", 0}, {"dryRuns", 0}, {"bufferMs", 60.5}, {"outputMs", 10}};
  EXPECT_THAT(
      reports.take(fine),
      ElementsAre("phone audio: 50 packets, 0 skipped, 0 ran dry, buffer 60.5 ms + output 10 ms"));
  for (int i = 2; i <= 12; ++i) EXPECT_THAT(reports.take(fine), IsEmpty());
  EXPECT_EQ(reports.take(fine).size(), 1u);  // report 13
  // Reports 14 and 15 are off the schedule, so roughness alone gets them logged.
  EXPECT_THAT(
      reports.take({{"dryRuns", 2}}),
      ElementsAre(
          "phone audio (rough): ? packets, ? skipped, 2 ran dry, buffer ? ms + output ? ms"));
  EXPECT_EQ(reports.take({{"skipped", 1}}).size(), 1u);
}

}  // namespace
}  // namespace tavlo
