#pragma once

// Benchmarks that start the real programs run them in a network namespace of their own, as the
// end-to-end tests do, so the fixed loopback ports never meet a running Tavlo.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace tavlo::bench {

// Re-runs this program through tests/support/in-netns unless it already runs there; returns only
// inside the namespace.
inline void runInOwnNetworkNamespace(int argc, char** argv) {
  if (std::getenv("TAVLO_BENCH_IN_NETNS")) return;
  ::setenv("TAVLO_BENCH_IN_NETNS", "1", 1);
  std::string launcher = std::string(TAVLO_SOURCE_DIR) + "/tests/support/in-netns";
  std::vector<char*> args{launcher.data()};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(launcher.c_str(), args.data());
  std::fprintf(stderr, "can't start %s\n", launcher.c_str());
  std::exit(1);
}

}  // namespace tavlo::bench
