#include "Mac/Terminal/Backends/VazSnapshot.h"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "Mac/Terminal/Backends/SnapshotDecoder.h"
#include "Mac/Terminal/Backends/testing/Snapshots.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using testing::screenDifference;
using testing::snapshotRecord;
using testing::writeSnapshot;

// The session's queue: one thread running an io_context.
class Queue {
 public:
  Queue() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Queue() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Outcome {
  std::optional<std::string> rendered;
  std::string rest;
};

// Starts a snapshot's decoding, lets `feed` hand it bytes, and waits for its one completion.
// `feed` runs on the queue, as a session's stream hands bytes over: fed from elsewhere, bytes
// could arrive after the completion had taken the rest.
Outcome decodeWith(const std::function<void(VazSnapshot&)>& feed) {
  Queue queue;
  auto snapshot = std::make_shared<VazSnapshot>();
  std::promise<Outcome> done;
  int calls = 0;
  snapshot->run(queue.executor(), [&](std::optional<std::string> rendered, std::string rest) {
    if (++calls == 1) done.set_value({std::move(rendered), std::move(rest)});
  });
  std::promise<void> fed;
  asio::post(queue.executor(), [&] {
    feed(*snapshot);
    fed.set_value();
  });
  fed.get_future().get();
  Outcome outcome = done.get_future().get();
  EXPECT_EQ(calls, 1);
  return outcome;
}

const std::vector<std::string> kPages = {
    "\x1b[1;32muser@mac\x1b[0m:\x1b[34m~/src\x1b[0m$ ls\r\n",
    "README.md  \x1b[1;34msrc\x1b[0m  \xe6\x96\x87\xe4\xbb\xb6\r\n$ ",
};

TEST(VazSnapshotCrc, IsCastagnoli) {
  EXPECT_EQ(vt::crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(vt::crc32c(""), 0u);
}

TEST(VazSnapshot, RendersASnapshotCutAnywhereAndHandsBackWhatFollowed) {
  // Live output after the snapshot, with an in-band message in it: not the decoder's business.
  const std::string after = "live \x1b_vaz1;7;{\"type\":\"resize\"}\x1b\\output\r\n";
  const std::string stream = writeSnapshot(30, 6, kPages) + after;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Outcome outcome = decodeWith([&](VazSnapshot& snapshot) {
      std::mt19937 random(seed);
      std::size_t at = 0;
      while (at < stream.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(random);
        n = std::min(n, stream.size() - at);
        snapshot.append(std::string_view(stream).substr(at, n));
        at += n;
      }
    });
    ASSERT_TRUE(outcome.rendered);
    EXPECT_EQ(screenDifference(*outcome.rendered, 30, 6, kPages), "");
    EXPECT_EQ(outcome.rest, after);
  }
}

TEST(VazSnapshot, RestIsWhatTheDecoderReadAheadFollowedByWhatCameMeanwhile) {
  const std::string snapshot = writeSnapshot(20, 4, {"hi"});
  const std::string readAhead(500, 'a');
  const std::string later(200, 'b');
  Outcome outcome = decodeWith([&](VazSnapshot& s) {
    s.append(snapshot + readAhead);
    s.append(later);
  });
  ASSERT_TRUE(outcome.rendered);
  EXPECT_EQ(outcome.rest, readAhead + later);
}

TEST(VazSnapshot, LargeSnapshotWithScrollback) {
  std::vector<std::string> pages;
  for (int i = 0; i < 5000; ++i) pages.push_back("line " + std::to_string(i) + "\r\n");
  const std::string stream = writeSnapshot(40, 10, pages) + "tail";
  Outcome outcome = decodeWith([&](VazSnapshot& s) {
    for (std::size_t at = 0; at < stream.size(); at += 4096)
      s.append(std::string_view(stream).substr(at, 4096));
  });
  ASSERT_TRUE(outcome.rendered);
  EXPECT_EQ(screenDifference(*outcome.rendered, 40, 10, pages), "");
  // The rendering keeps the last 3000 lines of scrollback, not all 4991.
  EXPECT_EQ(outcome.rendered->find("line 1990\r\n"), std::string::npos);
  EXPECT_NE(outcome.rendered->find("line 1991\r\n"), std::string::npos);
  EXPECT_EQ(outcome.rest, "tail");
}

std::string corrupt(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  return bytes;
}

std::string envelope() {
  return writeSnapshot(10, 2, {}).substr(0, vt::snapshot::kEnvelopeSize);
}

// Broken or cut snapshots: no rendering, and nothing received can be placed, so no rest either.
struct BrokenCase {
  const char* name;
  std::string bytes;
};
class BrokenSnapshot : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenSnapshot, GivesNoRenderingAndNoRest) {
  Outcome outcome = decodeWith([&](VazSnapshot& s) {
    s.append(GetParam().bytes);
    // The stream ends: a decoder still waiting for bytes must see the end.
    s.finish();
  });
  EXPECT_FALSE(outcome.rendered);
  EXPECT_EQ(outcome.rest, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenSnapshot,
    ::testing::Values(
        BrokenCase{"Nothing", ""},
        BrokenCase{"WrongMagic", corrupt(writeSnapshot(10, 2, {"x"}), 0) + "after"},
        BrokenCase{"WrongChecksum", corrupt(writeSnapshot(10, 2, {"page"}), 20) + "after"},
        BrokenCase{"UnknownRecord", envelope() + snapshotRecord(9, "") + "after"},
        BrokenCase{"PageBeforeReady", envelope() + snapshotRecord(2, "x") + "after"},
        BrokenCase{"SizeTooLarge",
                   envelope() + snapshotRecord(1, std::string("\xff\xff\x05\x00", 4)) + "after"},
        BrokenCase{"EndsBeforeFinish", writeSnapshot(10, 2, {"page"}).substr(0, 30)},
        BrokenCase{"EndsInsideARecord", writeSnapshot(10, 2, {"a longer page"}).substr(0, 24)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VazSnapshot, EndOfStreamWakesAWaitingDecoder) {
  Outcome outcome = decodeWith([&](VazSnapshot& s) {
    s.append(writeSnapshot(10, 2, {"page"}).substr(0, 20));
    // The decoder is waiting for the rest; the stream ends from another thread.
    std::thread([&s] { s.finish(); }).join();
  });
  EXPECT_FALSE(outcome.rendered);
  EXPECT_EQ(outcome.rest, "");
}

// A session that goes away in the middle of a snapshot leaves no decoder waiting for its bytes.
TEST(VazSnapshot, TheDecoderEndsWithItsOwner) {
  Queue queue;
  auto snapshot = std::make_shared<VazSnapshot>();
  std::promise<Outcome> done;
  snapshot->run(queue.executor(), [&](std::optional<std::string> rendered, std::string rest) {
    done.set_value({std::move(rendered), std::move(rest)});
  });
  snapshot->append(writeSnapshot(10, 2, {"page"}).substr(0, 20));
  snapshot.reset();
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Outcome outcome = ended.get();
  EXPECT_FALSE(outcome.rendered);
  EXPECT_EQ(outcome.rest, "");
}

}  // namespace
}  // namespace tavlo
