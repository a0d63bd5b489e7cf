/*
 * Runs coroutine work on a fixed set of threads, each looping over an io_context of its own that a
 * work guard keeps from running dry. A shared counter spreads new work over them, and blocking
 * jobs go to a separate pool. Stopping must come before joining, because a worker's thread ends
 * only once its io_context has been stopped.
 */
#include "daemon/src/core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/src/core/log.h"

namespace tavlod::core {

void abnormal_end(std::string_view diagnostic) {
  // abort need not flush stdio buffers, so text still waiting for standard output could be lost
  // without this.
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", int(diagnostic.size()), diagnostic.data());
  std::abort();
}

void start_named_thread(const char* name, std::string_view diagnostic, std::function<void()> body) {
  try {
    // `name` is captured as a bare pointer, so it must stay valid until the new thread has read
    // it. The catch below covers only the start of the thread: an exception that leaves `body`
    // ends the process through std::terminate.
    std::thread thread([name, body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    });
    thread.detach();
  } catch (const std::exception& e) {
    abnormal_end(std::string(diagnostic) + ": " + e.what());
  }
}

struct Workers::Worker {
  // One thread runs it: the scheduler may keep the handlers its own thread posts to itself.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

Workers::Workers(unsigned count) {
  // `first` and `next` rely on at least one worker; with none, the modulo in `next` would divide
  // by zero.
  count = std::max(1u, count);
  try {
    for (unsigned i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      std::string name = "worker-" + std::to_string(i);
      worker->thread = std::thread([io = &worker->io, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        // An exception from a handler leaves `run` without stopping the io_context, so it is
        // logged and `run` is entered again. A normal return means the io_context was stopped.
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            log::error("tavlod::core", "runtime task failed: {}", e.what());
          }
        }
      });
      workers_.push_back(std::move(worker));
    }
  } catch (const std::exception& e) {
    abnormal_end(std::string("failed to build the asynchronous runtime: ") + e.what());
  }
}

Workers::~Workers() {
  stop();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

boost::asio::any_io_executor Workers::first() const {
  return workers_.front()->io.get_executor();
}

boost::asio::any_io_executor Workers::next() {
  // With 3 workers the calls give 0, 1, 2, 0 and so on. Relaxed order is enough because the
  // counter guards no other data.
  std::size_t index = turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[index]->io.get_executor();
}

void Workers::stop() {
  for (auto& worker : workers_) worker->io.stop();
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: detached threads may still post jobs while the process ends.
  static auto* pool = new boost::asio::thread_pool();
  return *pool;
}

}  // namespace tavlod::core
