// Download throughput of a large file through the app's local API (GET /api/fs/get, 256 KiB
// chunks, one in flight) against reading the same file with `cat`, in one run.
//
//   bench_files [megabytes]   (default 1024: a 1 GiB file)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Mac/API/LocalAPI.h"
#include "Mac/Files/FileRoutes.h"
#include "bench/free_port.h"
#include "common/crypto.h"

// Times two ways of moving one large file into this process and prints their throughput and ratio.
// main writes a temporary file, starts the API server in the same process, reads the file once
// untimed, then alternates the two readers and keeps the fastest run of each. Both readers count
// bytes through the same drain loop, so they share its buffer size and read cost.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "bench-access-code";
constexpr int kRounds = 3;

struct Run {
  std::size_t bytes = 0;
  double seconds = 0;
  // Decimal megabytes, while the file size is given in MiB: 1024 MiB is 1,073,741,824 bytes, so
  // 0.5 s gives about 2147 MB/s.
  double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
};

// Reads `fd` to its end, counting the bytes.
std::size_t drain(int fd) {
  // Static keeps 1 MiB off the stack; calls share it, so drain must not run on two threads at
  // once.
  static char buffer[1 << 20];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += std::size_t(n);
  }
}

// The baseline: `cat` writing the file into a pipe that this process reads.
Run withCat(const std::string& file) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char cat[] = "cat";
  // argv needs writable char pointers, which the const parameter cannot give, hence the copy.
  std::string path = file;
  char* argv[] = {cat, path.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Run run;
  // The read returns 0 only once no process holds the pipe's write end, so the parent had to close
  // its own copy first or this would block forever.
  run.bytes = drain(out[0]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // Taken after waitpid, so the time covers starting the process and its exit as well as the
  // copying.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// The same file downloaded from the local API over loopback TCP; the head is counted too.
Run withLocalAPI(uint16_t port, const std::string& file) {
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  std::string request = "GET /api/fs/get?path=" + file +
                        " HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + kCode + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    std::exit(1);
  }
  Run run;
  // Counts until the server closes the connection, so connecting and closing are part of the time.
  run.bytes = drain(fd);
  ::close(fd);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to 1 MiB.
  int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  char folder[] = "/tmp/tavlo-bench-files-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  std::string file = std::string(folder) + "/big.bin";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block = tavlo::random_bytes(1 << 20);
    for (int i = 0; i < megabytes; ++i) {
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
    }
    ::close(fd);
  }

  tavlo::LocalAPI::Options options;
  options.port = tavlo::bench::freePort();
  options.accessCode = [] { return std::string(kCode); };
  tavlo::LocalAPI api(options);
  tavlo::FileRoutes::registerRoutes(api);
  api.start();

  withCat(file);  // warm the page cache
  Run cat, local;
  for (int round = 0; round < kRounds; ++round) {
    Run c = withCat(file);
    Run l = withLocalAPI(options.port, file);
    // Round 0 is taken unconditionally because the initial 0 seconds would beat any real time.
    // Times of 0.42, 0.40 and 0.45 s leave 0.40.
    if (round == 0 || c.seconds < cat.seconds) cat = c;
    if (round == 0 || l.seconds < local.seconds) local = l;
  }
  std::filesystem::remove_all(folder);

  std::printf("file: %d MiB, best of %d rounds\n", megabytes, kRounds);
  std::printf("cat:       %8.0f MB/s (%zu bytes in %.3f s)\n", cat.megabytesPerSecond(), cat.bytes,
              cat.seconds);
  std::printf("local API: %8.0f MB/s (%zu bytes in %.3f s)\n", local.megabytesPerSecond(),
              local.bytes, local.seconds);
  // Above 1 the API was faster; 1500 against 2000 MB/s prints 0.75.
  std::printf("ratio local API / cat: %.2f\n",
              local.megabytesPerSecond() / cat.megabytesPerSecond());
  return 0;
}
