/*
 * Checks on which thread, when and in what order the shared runtime runs work. The first two tests
 * make the test thread the GUI thread and wait with `spinUntil`, because work queued for it is
 * delivered only while its event loop runs. The strand test needs no event loop and simply yields
 * until its jobs are done.
 */
#include "Mac/Core/Runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Mac/Core/testing/EventLoop.h"

namespace tavlo {
namespace {

using testing::spinUntil;

TEST(Runtime, ADetachedTaskRunsOffTheGuiThreadAndHandsItsResultBack) {
  int argc = 1;
  char name[] = "runtime_test";
  char* argv[] = {name, nullptr};
  // Must exist before the job is handed over: without an application `onMain` would run the work
  // on the pool thread. It keeps referring to `argc` and `argv`, which therefore outlive it.
  QCoreApplication app(argc, argv);
  auto gui = std::this_thread::get_id();

  std::atomic<bool> ranElsewhere{false};
  std::thread::id deliveredOn;
  bool delivered = false;
  Runtime::detached([&] {
    ranElsewhere = std::this_thread::get_id() != gui;
    Runtime::onMain([&] {
      deliveredOn = std::this_thread::get_id();
      delivered = true;
    });
  });
  ASSERT_TRUE(spinUntil([&] { return delivered; }));
  EXPECT_TRUE(ranElsewhere);
  EXPECT_EQ(deliveredOn, gui);
}

TEST(Runtime, LaterRunsTheWorkOnceTheDelayHasPassedWhereItWasAskedFor) {
  testing::ensureApplication();
  auto gui = std::this_thread::get_id();

  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> offMainRan{false}, offMainElsewhere{false};
  std::atomic<std::chrono::steady_clock::duration> offMainAfter{};
  Runtime::later(std::chrono::milliseconds(30), [&] {
    offMainAfter = std::chrono::steady_clock::now() - start;
    offMainElsewhere = std::this_thread::get_id() != gui;
    // Set last, so that once the test sees it, the two values above are in place.
    offMainRan = true;
  });
  bool onMainRan = false;
  std::thread::id onMainThread;
  std::chrono::steady_clock::duration onMainAfter{};
  Runtime::later(
      std::chrono::milliseconds(30),
      [&] {
        onMainAfter = std::chrono::steady_clock::now() - start;
        onMainThread = std::this_thread::get_id();
        onMainRan = true;
      },
      true);
  ASSERT_TRUE(spinUntil([&] { return offMainRan && onMainRan; }));
  EXPECT_TRUE(offMainElsewhere);
  EXPECT_EQ(onMainThread, gui);
  // Never early: a timer can only run late on a busy machine.
  EXPECT_GE(offMainAfter.load(), std::chrono::milliseconds(30));
  EXPECT_GE(onMainAfter, std::chrono::milliseconds(30));
}

TEST(Runtime, AStrandOnTheIoContextRunsItsWorkOneAtATimeInOrder) {
  // The context is served by more than one thread, so only the strand keeps these jobs apart.
  auto strand = boost::asio::make_strand(Runtime::shared().io());
  constexpr int kJobs = 200;
  std::atomic<int> running{0}, overlaps{0};
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::post(strand, [&, i] {
      // `fetch_add` gives the previous value: 0 when the job runs alone, 1 if another is still
      // between its add and its subtract.
      if (running.fetch_add(1) != 0) ++overlaps;
      order.push_back(i);
      running.fetch_sub(1);
      ++done;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(done.load(), kJobs);
  EXPECT_EQ(overlaps.load(), 0);
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace tavlo
