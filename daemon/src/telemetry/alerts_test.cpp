/*
 * Runs alert_pass on scripted readings and a manual clock, then checks what list_alerts reports.
 * The fixture owns the clock, the table, the readers and the pass number, so runs build up over
 * the passes of one test and start afresh in the next. A test sets the readers' values, calls
 * pass() as often as a rule needs, and looks at the active alerts or at a pending count. The last
 * test calls top_memory_text directly.
 */
#include "daemon/src/telemetry/alerts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace tavlod::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Readers whose values a test sets before each pass; counts what the passes asked for.
class ScriptedReaders : public AlertReaders {
 public:
  MemoryStats memory() override { return memory_value; }
  AlertFigures figures() override { return figures_value; }
  std::string thermal_state() override { return thermal; }
  std::vector<Battery> batteries() override {
    // The counters show which passes reach the readers that are costly on a real machine.
    ++battery_reads;
    return battery_list;
  }
  std::string top_memory_app() override {
    ++top_app_reads;
    return " Example is using 1.5 GB.";
  }

  MemoryStats memory_value;
  AlertFigures figures_value;
  std::string thermal = "nominal";
  std::vector<Battery> battery_list;
  int battery_reads = 0;
  int top_app_reads = 0;
};

// Passes a minute apart on a clock of the test's.
class AlertPasses : public ::testing::Test {
 protected:
  void SetUp() override { tavlo::Clock::set_for_testing(&clock_); }
  // The clock is set globally, so it must be reset before clock_ is destroyed with the fixture.
  void TearDown() override { tavlo::Clock::set_for_testing(nullptr); }

  // Runs the next pass; the first one is pass 1, 20 s after start.
  void pass() {
    // The clock moves before the pass, so now() read afterwards is the very time the pass
    // recorded.
    clock_.advance(pass_number_ == 0 ? 20s : 60s);
    alert_pass(table_, readers_, ++pass_number_);
  }
  int64_t now() const { return int64_t(tavlo::unix_now()); }
  Json active() { return list_alerts(table_)["active"]; }
  // Gives a null value when the alert is not active, so is_object() serves as the test for active.
  Json alert(const std::string& key) {
    for (const auto& entry : active()) {
      if (entry["key"] == key) return entry;
    }
    return Json();
  }
  // Reads the table itself, because active() leaves out runs that are still too short.
  uint64_t count(const std::string& key) {
    std::lock_guard lock(table_.mutex);
    return table_.alerts[key].count;
  }

  tavlo::ManualClock clock_;
  AlertTable table_;
  ScriptedReaders readers_;
  uint64_t pass_number_ = 0;
};

TEST_F(AlertPasses, CriticalMemoryIsActiveFromTheSecondPassSinceTheFirst) {
  readers_.memory_value.pressure = "critical";
  pass();
  // Taken after pass 1 and compared after pass 2: the alert must carry the start of its run, not
  // the time it became active.
  int64_t first = now();
  EXPECT_TRUE(active().empty());
  pass();
  auto critical = alert("memoryCritical");
  EXPECT_EQ(critical["since"], first);
  EXPECT_EQ(critical["message"], "Memory pressure is critical. Example is using 1.5 GB.");
  EXPECT_EQ(active().size(), 1u);  // a critical reading is no warning
  EXPECT_EQ(readers_.top_app_reads, 2);

  readers_.memory_value.pressure = "normal";
  pass();
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(readers_.top_app_reads, 2);  // not asked while no memory rule holds
}

TEST_F(AlertPasses, AWarningNeedsTenPassesInARow) {
  readers_.memory_value.pressure = "warning";
  // One pass short of the ten needed. The normal reading then resets the count, so 18 true passes
  // in two runs of nine still give no alert.
  for (int i = 0; i < 9; ++i) pass();
  EXPECT_TRUE(active().empty());
  readers_.memory_value.pressure = "normal";
  pass();
  EXPECT_EQ(count("memoryWarning"), 0u);
  readers_.memory_value.pressure = "warning";
  for (int i = 0; i < 9; ++i) pass();
  EXPECT_TRUE(active().empty());
  pass();
  EXPECT_EQ(alert("memoryWarning")["message"],
            "Memory pressure has been high for 10 minutes. Example is using 1.5 GB.");
}

TEST_F(AlertPasses, DiskLowByBytesOrByShare) {
  struct Case {
    double free;
    double total;
    bool low;
  };
  // In order: bytes alone with no total, both limits, share alone (3 %), neither (15 %), and bytes
  // alone (24.9 %). The rule needs one pass, so each case is settled by its own pass, and the
  // fourth also shows the alert ending at once.
  for (const auto& c : std::vector<Case>{{20e9, 0, true},
                                         {20e9, 4e12, true},
                                         {30e9, 1e12, true},
                                         {30e9, 2e11, false},
                                         {24.9e9, 1e11, true}}) {
    readers_.figures_value.disks = {DiskInfo{"Macintosh HD", c.total, c.free}};
    pass();
    EXPECT_EQ(alert("diskLow").is_object(), c.low) << c.free << " of " << c.total;
  }
  readers_.figures_value.disks = {DiskInfo{"Macintosh HD", 1e12, 20e9}};
  pass();
  EXPECT_EQ(alert("diskLow")["message"], "Macintosh HD is almost full: 20 GB free.");
  // Without disks the rule keeps its state.
  readers_.figures_value.disks.clear();
  pass();
  EXPECT_TRUE(alert("diskLow").is_object());
}

TEST_F(AlertPasses, HotProcessorFansAndThermalState) {
  readers_.thermal = "serious";
  readers_.figures_value.cpu_temp = 96.4;
  readers_.figures_value.fans = {Fan{5700, 1200, 6000}, Fan{4800, 1200, 6000}};  // 95 % and 80 %
  // Five passes would be enough for the fan rule too, so its absence comes from the second fan at
  // 80 %.
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(alert("thermal")["message"], "The Mac is running hot (thermal state: serious).");
  EXPECT_EQ(alert("cpuHot")["message"], "The CPU has been above 95 °C for 3 minutes (96 °C).");
  EXPECT_FALSE(alert("fansMax").is_object());

  // 5400 is exactly 90 % of 6000, so this also checks that the limit is inclusive. The run starts
  // only now: four passes leave it pending, the fifth makes it active.
  readers_.figures_value.fans = {Fan{5400, 1200, 6000}, Fan{5500, 1200, 6000}};
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_FALSE(alert("fansMax").is_object());
  pass();
  EXPECT_EQ(alert("fansMax")["message"], "The fans have been at full speed for 5 minutes.");

  // A machine without a processor temperature never changes the rule.
  readers_.figures_value.cpu_temp.reset();
  readers_.figures_value.fans = {Fan{5400, 1200, 0}};  // no maximum: not at full speed
  pass();
  EXPECT_TRUE(alert("cpuHot").is_object());
  EXPECT_FALSE(alert("fansMax").is_object());
}

TEST_F(AlertPasses, BatteriesAreCheckedOnPassTwoAndEveryFifthAfter) {
  // Only Mouse and Buds qualify: 15 % is still low, Pad has the same level but is charging, and
  // Keys is one percent above the limit.
  readers_.battery_list = {{"", "Mouse", "mouse", 15, false, {}},
                           {"", "Pad", "controller", 15, true, {}},
                           {"", "Keys", "keyboard", 16, false, {}},
                           {"", "Buds", "headphones", 3, false, {}}};
  pass();
  EXPECT_EQ(readers_.battery_reads, 0);
  EXPECT_FALSE(alert("batteryLow").is_object());
  pass();
  EXPECT_EQ(readers_.battery_reads, 1);
  EXPECT_EQ(alert("batteryLow")["message"], "Low battery: Mouse 15%, Buds 3%. Time to charge.");
  EXPECT_EQ(alert("batteryLow")["since"], now());

  readers_.battery_list.clear();
  // Passes 3 to 6 read no batteries, so the emptied list goes unnoticed until pass 7.
  for (int pass_number = 3; pass_number <= 6; ++pass_number) pass();
  EXPECT_EQ(readers_.battery_reads, 1);
  EXPECT_TRUE(alert("batteryLow").is_object());  // kept until the next check
  pass();
  EXPECT_EQ(readers_.battery_reads, 2);
  EXPECT_FALSE(alert("batteryLow").is_object());
}

TEST(AlertTexts, TopAppFromTheLargestGroupByMemory) {
  Json groups = Json::parse(R"({"memory": [{"name": "Example", "mem": 1610612736}]})");
  EXPECT_EQ(top_memory_text(groups), " Example is using 1.5 GB.");
  // A missing name becomes "An app" and a `mem` that is no number counts as zero, so an odd entry
  // still gives a sentence.
  EXPECT_EQ(top_memory_text(Json::parse(R"({"memory": [{"mem": "x"}]})")),
            " An app is using 0.0 GB.");
  EXPECT_EQ(top_memory_text(Json::parse(R"({"memory": []})")), "");
}

}  // namespace
}  // namespace tavlod::telemetry
