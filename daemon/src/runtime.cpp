#include "daemon/src/runtime.h"

#include <cstdio>
#include <cstdlib>

namespace tavlod::runtime {

void abnormal_end(std::string_view diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", int(diagnostic.size()), diagnostic.data());
  std::abort();
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: detached threads may still post jobs while the process ends.
  static auto* pool = new boost::asio::thread_pool();
  return *pool;
}

}  // namespace tavlod::runtime
