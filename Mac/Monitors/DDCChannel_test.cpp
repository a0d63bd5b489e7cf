/*
 * Runs the channel against a simulated monitor that keeps feature values, records the messages it
 * is sent and can be told to misbehave. Waits go into a list instead of being taken, so the tests
 * check the exact timing without spending it. Together the sent bytes, the waits and the stored
 * values pin down how often a request is repeated and when the channel gives up.
 */
#include "Mac/Monitors/DDCChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Mac/Monitors/Mccs.h"
#include "platform/i2c/testing/simulated_monitor.h"

namespace tavlo {
namespace {

using platform::i2c::testing::SimulatedMonitor;
using Fault = SimulatedMonitor::Fault;
using std::chrono::milliseconds;

constexpr const char* kCapabilities =
    "(prot(monitor)type(lcd)model(XY27)vcp(02 10 12 14(05 08) 60(0F 11 12) 62 D6(01 04))"
    "mccs_ver(2.2))";

// A channel to a simulated monitor whose waits are recorded rather than taken.
struct Line {
  // The monitor is created first, then handed to the channel, which deletes it; the raw pointer is
  // kept for setting faults and looking at results. The sleeper captures `this`, so a Line has to
  // stay where it was built.
  explicit Line(std::string capabilities = kCapabilities)
      : monitor(new SimulatedMonitor({{0x10, {30, 100}}, {0x60, {0x0F, 0x12}}, {0x62, {5, 50}}},
                                     std::move(capabilities))),
        channel("XY27", std::unique_ptr<platform::i2c::Bus>(monitor),
                [this](milliseconds wait) { waits.push_back(wait.count()); }) {}

  SimulatedMonitor* monitor;  // owned by the channel
  DDCChannel channel;
  std::vector<long> waits;
};

TEST(DDCChannelTest, ReadsWritesAndFetchesTheCapabilitiesOfAMonitor) {
  Line line;
  EXPECT_EQ(line.channel.read(DDCChannel::kBrightness, 3),
            (std::pair<uint16_t, uint16_t>{30, 100}));
  // 10 ms before the send and 50 ms for the reply: one attempt was enough.
  EXPECT_EQ(line.waits, (std::vector<long>{10, 50}));

  line.waits.clear();
  EXPECT_TRUE(line.channel.write(DDCChannel::kBrightness, 70));
  // One wait before each of the two sends and none after the second, as no reply is read.
  EXPECT_EQ(line.waits, (std::vector<long>{10, 10}));
  EXPECT_EQ(line.monitor->feature(0x10)->current, 70);
  EXPECT_EQ(line.channel.read(DDCChannel::kBrightness, 3),
            (std::pair<uint16_t, uint16_t>{70, 100}));

  // The capability string comes in 32-byte fragments and is joined whole.
  line.waits.clear();
  auto text = line.channel.capabilities();
  ASSERT_EQ(text, kCapabilities);
  // 98 bytes: four fragments and the empty one that ends them.
  EXPECT_EQ(line.waits, (std::vector<long>{10, 60, 10, 60, 10, 60, 10, 60, 10, 60}));
  auto parsed = Mccs::parse(*text);
  ASSERT_TRUE(parsed);
  // Codes are hexadecimal, and the values in parentheses after 14, 60 and D6 are not taken for
  // codes.
  EXPECT_EQ(parsed->codes, (std::set<uint8_t>{0x02, 0x10, 0x12, 0x14, 0x60, 0x62, 0xD6}));
  // 0F, 11 and 12 in hexadecimal, in the order of the text.
  EXPECT_EQ(parsed->inputs, (std::vector<int>{15, 17, 18}));
}

TEST(DDCChannelTest, SendsTheMessagesByteForByte) {
  Line line;
  ASSERT_TRUE(line.channel.write(0x10, 0x0046));
  ASSERT_TRUE(line.channel.read(0x10, 1));
  ASSERT_TRUE(line.channel.capabilities());
  auto sent = line.monitor->sent();
  ASSERT_GE(sent.size(), 4u);
  std::vector<uint8_t> set = {0x84, 0x03, 0x10, 0x00, 0x46, 0xEE};
  EXPECT_EQ(sent[0], set);
  EXPECT_EQ(sent[1], set);  // sent twice
  // The checksum is 0x10 ^ 0xBC = 0xAC.
  EXPECT_EQ(sent[2], (std::vector<uint8_t>{0x82, 0x01, 0x10, 0xAC}));
  EXPECT_EQ(sent[3], (std::vector<uint8_t>{0x83, 0xF3, 0x00, 0x00, 0x4F}));
  // The first fragment brought 32 bytes, so the offset is 0x20 and the checksum 0x20 ^ 0x4F =
  // 0x6F.
  EXPECT_EQ(sent[4], (std::vector<uint8_t>{0x83, 0xF3, 0x00, 0x20, 0x6F}));  // the next offset
}

// One way for the monitor to fail, with the sends and waits expected from a read of three
// attempts.
struct ReadFault {
  Fault fault;
  int sends;
  std::vector<long> waits;
};

class DDCChannelReadFaults : public ::testing::TestWithParam<ReadFault> {};

// Every attempt is spent, with the waits the monitor's timing needs, before a read gives up.
TEST_P(DDCChannelReadFaults, SpendEveryAttemptWithItsWaits) {
  Line line;
  line.monitor->set_fault(GetParam().fault);
  EXPECT_EQ(line.channel.read(DDCChannel::kBrightness, 3), std::nullopt);
  EXPECT_EQ(static_cast<int>(line.monitor->sent().size()), GetParam().sends);
  EXPECT_EQ(line.waits, GetParam().waits);
}

// Each attempt waits 10 ms before its send; the reply wait is 50 ms at first and 80 ms from then
// on.
const std::vector<long> kThreeAttempts = {10, 50, 10, 80, 10, 80};

INSTANTIATE_TEST_SUITE_P(All, DDCChannelReadFaults,
                         ::testing::Values(ReadFault{Fault::kSilentReplies, 3, kThreeAttempts},
                                           ReadFault{Fault::kBadChecksum, 3, kThreeAttempts},
                                           ReadFault{Fault::kUnsupported, 3, kThreeAttempts},
                                           ReadFault{Fault::kWrongEcho, 3, kThreeAttempts},
                                           // A send that fails is not waited for.
                                           ReadFault{Fault::kSilent, 3, {10, 10, 10}}));

TEST(DDCChannelTest, AnUnknownCodeIsAFailedReadNotAValue) {
  Line line;
  // The capability text lists D6, but the simulated feature table has no entry for it, so both
  // attempts fail.
  EXPECT_EQ(line.channel.read(0xD6, 2), std::nullopt);
  EXPECT_EQ(line.monitor->messages_received(), 2);
}

// Zero and negative counts never enter the loop, so not even the wait before a send is taken.
TEST(DDCChannelTest, NoAttemptsMeansNoBusTraffic) {
  Line line;
  EXPECT_EQ(line.channel.read(DDCChannel::kBrightness, 0), std::nullopt);
  EXPECT_EQ(line.channel.read(DDCChannel::kBrightness, -1), std::nullopt);
  EXPECT_EQ(line.monitor->transfers_attempted(), 0);
  EXPECT_TRUE(line.waits.empty());
}

TEST(DDCChannelTest, AWriteSucceedsWhenEitherSendIsTaken) {
  Line taken_second;
  taken_second.monitor->set_fault(Fault::kFirstWriteFails);
  EXPECT_TRUE(taken_second.channel.write(DDCChannel::kVolume, 20));
  // The value went from 5 to 20 through the second send alone.
  EXPECT_EQ(taken_second.monitor->feature(DDCChannel::kVolume)->current, 20);

  Line silent;
  silent.monitor->set_fault(Fault::kSilent);
  EXPECT_FALSE(silent.channel.write(DDCChannel::kVolume, 20));
  // The second send is made although the first one failed.
  EXPECT_EQ(silent.monitor->sent().size(), 2u);
}

TEST(DDCChannelTest, AFragmentThatNeverComesRightIsTriedFourTimesWithGrowingWaits) {
  Line line;
  line.monitor->set_fault(Fault::kWrongEcho);
  EXPECT_EQ(line.channel.capabilities(), std::nullopt);
  // Only the reply wait grows, by 40 ms per try. Nothing was gathered, so the empty text lacks
  // "vcp" and the result is absent.
  EXPECT_EQ(line.waits, (std::vector<long>{10, 60, 10, 100, 10, 140, 10, 180}));
}

TEST(DDCChannelTest, CapabilityTextLosesItsZeroBytesAndNeedsTheWordVcp) {
  // The length is given because a string built from the bare literal would end at the zero byte.
  Line zeros(std::string("vcp(10\0 62)", 11));
  EXPECT_EQ(zeros.channel.capabilities(), "vcp(10 62)");

  Line no_vcp("(prot(monitor)VCP(10))");
  EXPECT_EQ(no_vcp.channel.capabilities(), std::nullopt);
}

// After 136 fragments there are 4080 bytes, still below 4096, so one more is fetched and the text
// ends at 4110.
TEST(DDCChannelTest, ALongCapabilityStringIsCutAtTheFragmentThatReaches4096Bytes) {
  Line line("vcp(10)" + std::string(5000, 'x'));
  line.monitor->set_fragment_size(30);
  auto text = line.channel.capabilities();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4110u);  // 137 fragments of 30 bytes
}

}  // namespace
}  // namespace tavlo
