#include "daemon/src/telemetry/sampler.h"

#include <stdlib.h>

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/sysinfo/testing/fixture_root.h"
#include "tests/support/wait.h"

namespace tavlod::telemetry {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Readers that count what the sampler asks of them and note when each measurement begins. Each
// measurement carries its number as its processor load, so the histories show which samples they
// hold.
class CountingReaders : public SampleReaders {
 public:
  explicit CountingReaders(std::function<Duration()> elapsed) : elapsed_(std::move(elapsed)) {}

  void prime() override { ++primes; }
  Measurement measure(double) override {
    times.push_back(elapsed_());
    Measurement m = next;
    m.total = double(++measures);
    return m;
  }
  std::vector<DiskInfo> disks() override {
    ++disk_listings;
    return {{"Macintosh HD", 1, 1}};
  }

  Measurement next;
  int primes = 0;
  int measures = 0;
  int disk_listings = 0;
  std::vector<Duration> times;

 private:
  std::function<Duration()> elapsed_;
};

// The sampler on a virtual clock: its sleeps move the clock, and it stops when the clock reaches
// the end of the run.
class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override { tavlo::Clock::set_for_testing(&clock_); }
  void TearDown() override { tavlo::Clock::set_for_testing(nullptr); }

  Duration elapsed() { return clock_.monotonic_now() - start_; }

  // Runs the sampler until `until` after the start of the test, calling `during` after each of
  // its sleeps. A sleep that would pass one of `wakes` ends there, as a phone that starts looking
  // ends it.
  void run(
      Duration until, const std::function<void()>& during = [] {},
      const std::vector<Duration>& wakes = {}) {
    run_sampler(record_, readers_, [&](Duration d) {
      Duration end = elapsed() + d;
      for (Duration wake : wakes) {
        if (wake > elapsed() && wake < end) end = wake;
      }
      sleeps_.push_back(end - elapsed());
      clock_.advance(end - elapsed());
      during();
      return elapsed() < until;
    });
  }
  void ask() { note_stats_demand(record_); }
  SamplerSnapshot snapshot() {
    std::lock_guard lock(record_.mutex);
    return record_.snapshot;
  }

  tavlo::ManualClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.monotonic_now();
  SamplerRecord record_{"Test CPU", 4};
  CountingReaders readers_{[this] { return elapsed(); }};
  std::vector<Duration>& sample_times_ = readers_.times;
  std::vector<Duration> sleeps_;  // each sleep as long as it lasted
};

TEST_F(SamplerTest, WithoutAPhoneItSamplesOnceAMinute) {
  run(5min);
  EXPECT_EQ(sample_times_, (std::vector<Duration>{250ms, 60250ms, 120250ms, 180250ms, 240250ms}));
  EXPECT_EQ(readers_.primes, 0);
  auto figures = snapshot();
  EXPECT_TRUE(figures.history.cpu.empty());
  EXPECT_EQ(figures.trend.cpu, (std::deque<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(figures.e_cores, 4u);
  EXPECT_EQ(readers_.disk_listings, 5);
}

TEST_F(SamplerTest, DemandSwitchesBetweenTwoSecondsAndAMinute) {
  // A phone looks at the start, stops, and looks again after a long idle spell.
  ask();
  std::optional<SamplerSnapshot> before_return;
  run(220s,
      [&] {
        if (!before_return && elapsed() >= 210s) {
          before_return = snapshot();
          ask();
        }
      },
      {210s});

  std::vector<Duration> expected;
  // Activation on the first tick, its half-second pause, then a sample every 2 seconds while
  // the request is younger than a minute,
  for (Duration t = 750ms; t < 60s; t += 2s) expected.push_back(t);
  // then one a minute,
  expected.insert(expected.end(), {118750ms, 178750ms});
  // and at the request at 210 s, activation on that tick and 2-second samples again.
  for (Duration t = 210500ms; t < 220s; t += 2s) expected.push_back(t);
  EXPECT_EQ(sample_times_, expected);
  EXPECT_EQ(readers_.primes, 2);
  // Volumes listed at most every 30 seconds: at 0.75, 30.75, 118.75, 178.75 and 210.5 s.
  EXPECT_EQ(readers_.disk_listings, 5);

  // The idle samples added no point to the short history; the return emptied it.
  ASSERT_TRUE(before_return);
  EXPECT_EQ(before_return->history.cpu.size(), 30u);
  EXPECT_EQ(before_return->history.cpu.back(), 30);
  auto figures = snapshot();
  EXPECT_EQ(figures.history.cpu, (std::deque<double>{33, 34, 35, 36, 37}));
  // The trend kept its points: the first sample and then at most one a minute.
  EXPECT_EQ(figures.trend.cpu, (std::deque<double>{1, 31, 32}));
}

// Each wake-up costs the machine: the sampler sleeps until its next sample is due, and a phone
// that starts looking ends the sleep.
TEST_F(SamplerTest, SleepsUntilTheNextSampleIsDue) {
  // Nobody looks for three minutes; then a phone asks 750 ms after an idle sample, which ends
  // that sleep, and the sampler waits out the 2 seconds since that sample before its activation
  // and first active sample.
  run(187s,
      [&] {
        if (elapsed() >= 181s) ask();
      },
      {181s});
  EXPECT_EQ(sleeps_,
            (std::vector<Duration>{250ms, 60s, 60s, 60s, 750ms, 1250ms, 500ms, 2s, 2s, 2s}));
  EXPECT_EQ(sample_times_, (std::vector<Duration>{250ms, 60250ms, 120250ms, 180250ms, 182750ms,
                                                  184750ms, 186750ms}));
  EXPECT_EQ(readers_.primes, 1);
}

TEST_F(SamplerTest, HistoriesKeepTheirNewestPointsUpToTheirCaps) {
  readers_.next.sensors.power.system = 9.5;  // no processor temperature on this machine
  readers_.next.memory.total = 0;            // and no memory total
  readers_.next.memory.used = 5;
  run(90min, [&] { ask(); });
  auto figures = snapshot();
  ASSERT_EQ(figures.history.cpu.size(), kHistoryPoints);
  EXPECT_EQ(figures.history.cpu.back(), double(readers_.measures));
  EXPECT_EQ(figures.history.cpu.front(), double(readers_.measures) - 89);
  EXPECT_TRUE(figures.history.temp.empty());
  EXPECT_EQ(figures.history.power.size(), kHistoryPoints);
  EXPECT_EQ(figures.history.mem.back(), 0);
  ASSERT_EQ(figures.trend.cpu.size(), kTrendPoints);
  // One trend point about every minute: 30 samples of 2 seconds apart.
  EXPECT_EQ(figures.trend.cpu.back() - figures.trend.cpu[kTrendPoints - 2], 30);
}

TEST(PushHistory, DropsTheOldestAndAddsOptionalPointsOnlyWhenPresent) {
  History history;
  push_history(history, {0.5, 0.1, 0.25, 100, 200, 40.5, std::nullopt}, 2);
  push_history(history, {0.6, 0.2, 0.5, 110, 210, std::nullopt, 12.0}, 2);
  push_history(history, {0.7, NAN, 0.75, 120, 220, 41.0, 13.0}, 2);
  EXPECT_EQ(serialize_history(history).dump(),
            R"({"cpu":[0.6,0.7],"gpu":[0.2,null],"mem":[0.5,0.75],"rx":[110.0,120.0],)"
            R"("tx":[210.0,220.0],"temp":[40.5,41.0],"power":[12.0,13.0]})");
  EXPECT_EQ(serialize_cpu_usage(0.25, {0.5, 0.0}, 2).dump(),
            R"({"total":0.25,"cores":[0.5,0.0],"eCores":2})");
  EXPECT_EQ(serialize_net_rates(1.5, 0).dump(), R"({"rx":1.5,"tx":0.0})");
}

// The machine's readers over a fixture /proc: processor loads and the rates of the Ethernet and
// wireless interfaces only.
TEST(MachineReaders, LoadsAndRatesSinceThePreviousRefresh) {
  platform::sysinfo::testing::FixtureRoot root;
  auto stat = [&](int busy0, int idle0, int busy1, int idle1) {
    root.put("proc/stat", "cpu  " + std::to_string(busy0 + busy1) + " 0 0 " +
                              std::to_string(idle0 + idle1) + " 0 0 0 0\ncpu0 " +
                              std::to_string(busy0) + " 0 0 " + std::to_string(idle0) +
                              " 0 0 0 0\ncpu1 " + std::to_string(busy1) + " 0 0 " +
                              std::to_string(idle1) + " 0 0 0 0\n");
  };
  auto net = [&](std::string_view rows) {
    root.put("proc/net/dev",
             "Inter-|   Receive |  Transmit\n face |bytes packets ... |bytes packets ...\n" +
                 std::string(rows));
  };
  auto row = [](std::string_view name, int rx, int tx) {
    return std::string(name) + ": " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) +
           " 0 0 0 0 0 0 0\n";
  };
  stat(100, 100, 0, 200);
  net(row("lo", 1000, 1000) + row("eth0", 5000, 100) + row("wlp2s0", 0, 0));
  auto readers = machine_readers();

  stat(150, 150, 100, 200);
  net(row("lo", 9000, 9000) + row("eth0", 7000, 50) + row("wlp2s0", 1000, 3000) +
      row("enp0s31f6", 777, 777) + row("docker0", 5000, 5000));
  Measurement m = readers->measure(2.0);
  EXPECT_EQ(m.cores, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(m.total, 0.75);
  // eth0 received 2000 and its sent counter went back (counts 0); wlp2s0 received 1000 and sent
  // 3000; enp0s31f6 is new and counts from here; loopback and bridges never count.
  EXPECT_EQ(m.rx, 1500);
  EXPECT_EQ(m.tx, 1500);

  net(row("lo", 1, 1) + row("docker0", 9999, 9999) + row("tun0", 9999, 9999));
  m = readers->measure(1.0);
  EXPECT_EQ(m.rx, 0);
  EXPECT_EQ(m.tx, 0);
  EXPECT_EQ(m.total, 0);  // no time passed on the processors
}

// One processor, a quarter of the memory free.
void put_small_machine(platform::sysinfo::testing::FixtureRoot& root) {
  root.put("proc/stat", "cpu  1 0 0 1 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0\n");
  root.put("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
}

// The real thread starts sampling at once and stops when its owner goes.
TEST(SamplerThread, SamplesAndStopsWithItsOwner) {
  platform::sysinfo::testing::FixtureRoot root;
  put_small_machine(root);
  auto record = std::make_shared<SamplerRecord>("Test CPU", 0);
  {
    SamplerThread thread(record);
    EXPECT_TRUE(tavlo::testing::eventually([&] {
      std::lock_guard lock(record->mutex);
      return record->snapshot.trend.mem.size() == 1;
    }));
  }
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->snapshot.trend.mem.front(), 0.75);
  EXPECT_EQ(record->snapshot.cores.size(), 1u);
}

// The real thread rests a minute after its first idle sample; a phone that starts looking ends
// the rest at once instead of at the next minute.
TEST(SamplerThread, APhoneThatStartsLookingWakesItsRest) {
  platform::sysinfo::testing::FixtureRoot root;
  put_small_machine(root);
  auto record = std::make_shared<SamplerRecord>("Test CPU", 0);
  SamplerThread thread(record);
  auto points = [&] {
    std::lock_guard lock(record->mutex);
    return std::pair(record->snapshot.trend.cpu.size(), record->snapshot.history.cpu.size());
  };
  ASSERT_TRUE(tavlo::testing::eventually([&] { return points().first == 1; }));
  EXPECT_EQ(points().second, 0u);
  note_stats_demand(*record);
  EXPECT_TRUE(tavlo::testing::eventually([&] { return points().second == 1; }));
}

}  // namespace
}  // namespace tavlod::telemetry
