#include "daemon/src/core/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace tavlod::core {

void abnormal_end(std::string_view diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", int(diagnostic.size()), diagnostic.data());
  std::abort();
}

void start_named_thread(const char* name, std::string_view diagnostic, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    });
    thread.detach();
  } catch (const std::exception& e) {
    abnormal_end(std::string(diagnostic) + ": " + e.what());
  }
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: detached threads may still post jobs while the process ends.
  static auto* pool = new boost::asio::thread_pool();
  return *pool;
}

}  // namespace tavlod::core
