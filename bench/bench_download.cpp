// Throughput, CPU and the daemon's peak memory of a large download that a phone takes from the
// app's file browser through the daemon (TLS, authentication, the streamed relay), over HTTP/1.1
// and over HTTP/2, against nginx serving a file of the same size over TLS with the same key type
// and suites (the anchor, when installed), and curl reading the same body from the app directly,
// in one run. Each download is taken twice: by curl, and by h2load, a client fast enough that the
// server's own cost decides the throughput. The app is the test stand-in, which generates the body
// as it sends it; the daemon is the real program from the bundle.
//
//   bench_download [MiB]   (default 1024)
//
// Runs itself in a network namespace of its own, so the daemon's fixed ports never meet a
// running daemon or app.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/free_port.h"
#include "bench/in_netns.h"
#include "bench/nginx.h"
#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kToken = "bench-token-of-a-phone-that-downloads-00000";
constexpr const char* kFilesGrant = "bench-files-grant-of-the-phone";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_download: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
uint64_t memory_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the daemon's peak resident memory afresh from what it holds now.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Download {
  uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;  // of the serving process
  double mib_per_second() const { return double(bytes) / (1024.0 * 1024.0) / seconds; }
};

Download curl(const std::string& arguments, uint64_t expected) {
  auto result = tavlo::testing::run(
      "/bin/sh", {"-c", "curl -sk -o /dev/null -w '%{size_download} %{time_total}' " + arguments},
      {}, std::chrono::minutes(10));
  Download download;
  if (std::sscanf(result.out.c_str(), "%lu %lf", &download.bytes, &download.seconds) != 2 ||
      download.bytes != expected || download.seconds <= 0) {
    fail("curl " + arguments + " gave '" + result.out + "'");
  }
  return download;
}

// A download from the server running as `pid`, with the CPU it used meanwhile.
Download curl_served_by(pid_t pid, const std::string& arguments, uint64_t expected) {
  double before = tavlo::bench::cpuSecondsOf(pid);
  Download download = curl(arguments, expected);
  download.cpu = tavlo::bench::cpuSecondsOf(pid) - before;
  return download;
}

constexpr const char* kH2load = "/usr/bin/h2load";

// A download by h2load (`protocol`: "--h1" or "" for h2) from the server running as `pid`, with
// the CPU it used meanwhile.
Download h2load_served_by(pid_t pid, const std::string& protocol, const std::string& arguments,
                          uint64_t expected) {
  double before = tavlo::bench::cpuSecondsOf(pid);
  auto result = tavlo::testing::run(
      "/bin/sh", {"-c", std::string(kH2load) + " -n 1 -c 1 " + protocol + arguments}, {},
      std::chrono::minutes(10));
  Download download;
  download.cpu = tavlo::bench::cpuSecondsOf(pid) - before;
  auto finished = result.out.find("finished in ");
  auto succeeded = result.out.find("1 succeeded");
  // h2load gives the time in the unit that suits it: "1.52s", but "947.65ms" under a second.
  char unit[3] = {};
  if (finished == std::string::npos || succeeded == std::string::npos ||
      std::sscanf(result.out.c_str() + finished, "finished in %lf%2[mus]", &download.seconds,
                  unit) != 2 ||
      download.seconds <= 0) {
    fail("h2load " + protocol + arguments + " gave '" + result.out + result.err + "'");
  }
  std::string_view in(unit);
  if (in == "ms")
    download.seconds /= 1e3;
  else if (in == "us")
    download.seconds /= 1e6;
  else if (in != "s")
    fail("h2load " + protocol + arguments + " gave a time in '" + std::string(in) + "'");
  download.bytes = expected;
  return download;
}

// Each row is the median of this many downloads: one download can take twice as long as the next
// on this machine.
constexpr int kTries = 3;

// The download of median time among kTries of `download`.
template <class Try>
Download median_of(Try download) {
  std::vector<Download> tries;
  for (int i = 0; i < kTries; ++i) tries.push_back(download());
  std::sort(tries.begin(), tries.end(),
            [](const Download& a, const Download& b) { return a.seconds < b.seconds; });
  return tries[tries.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  uint64_t length = mib * 1024 * 1024;

  tavlo::testing::TempDir home;
  auto now = int64_t(tavlo::unix_now());
  tavlo::e2e::write_paired_phones(home.path(),
                                  {{"0000000000d1", kToken, true, now, kFilesGrant, now + 3600}});
  std::string code = tavlo::e2e::access_code_of(home.path());
  if (code.empty()) fail("the daemon gave no access code");

  tavlo::testing::FakeApp app(code);
  tavlo::testing::FakeReply file;
  file.content_type = "application/octet-stream";
  file.stream_length = length;
  file.stream_piece = 1024 * 1024;
  app.route("GET", "/api/fs/get", file);

  tavlo::testing::Daemon daemon(home.path());
  if (!daemon.wait_ready(tavlo::loopback::kDefaultPhonePort)) {
    fail("the daemon did not start: " + daemon.process().err());
  }
  pid_t pid = daemon.process().pid();

  std::string phone_headers = std::string(" -H 'Authorization: Bearer ") + kToken +
                              "' -H 'x-files-grant: " + kFilesGrant + "'";
  const std::string target = "/api/fs/get?path=%2Fbig.bin'";
  std::string through =
      phone_headers + " 'https://127.0.0.1:" + std::to_string(tavlo::loopback::kDefaultPhonePort) +
      target;
  Download direct =
      curl("-H '" + std::string(tavlo::loopback::kAccessCodeHeader) + ": " + code +
               "' 'http://127.0.0.1:" + std::to_string(tavlo::loopback::kLocalApiPort) + target,
           length);
  uint64_t resting = memory_field(pid, "VmRSS");
  // The daemon's peak resident memory is the highest over all the tries of a protocol.
  reset_peak(pid);
  Download h1 = median_of([&] { return curl_served_by(pid, "--http1.1" + through, length); });
  uint64_t h1_peak = memory_field(pid, "VmHWM");
  reset_peak(pid);
  Download h2 = median_of([&] { return curl_served_by(pid, "--http2" + through, length); });
  uint64_t h2_peak = memory_field(pid, "VmHWM");
  const bool have_h2load = ::access(kH2load, X_OK) == 0;
  if (!have_h2load)
    std::fprintf(stderr, "h2load is not installed (scripts/setup): no h2load rows\n");
  std::string h2load_headers = std::string(" -H 'authorization: Bearer ") + kToken +
                               "' -H 'x-files-grant: " + kFilesGrant + "'";
  std::string h2load_through =
      h2load_headers + " 'https://127.0.0.1:" + std::to_string(tavlo::loopback::kDefaultPhonePort) +
      target;
  std::optional<Download> fast_h1, fast_h2;
  if (have_h2load) {
    fast_h1 = median_of([&] { return h2load_served_by(pid, "--h1", h2load_through, length); });
    fast_h2 = median_of([&] { return h2load_served_by(pid, "", h2load_through, length); });
  }

  // The anchor: a file of the same size (sparse: read from memory, as the stand-in generates).
  tavlo::testing::TempDir site;
  std::string big = site.path() + "/big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, length);
  std::optional<Download> nginx_h1, nginx_h2, nginx_fast_h1, nginx_fast_h2;
  if (auto nginx = tavlo::bench::Nginx::start(site.path(), tavlo::bench::freePort())) {
    std::string url = " 'https://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin'";
    pid_t server = nginx->pid();
    nginx_h1 = median_of([&] { return curl_served_by(server, "--http1.1" + url, length); });
    nginx_h2 = median_of([&] { return curl_served_by(server, "--http2" + url, length); });
    if (have_h2load) {
      nginx_fast_h1 = median_of([&] { return h2load_served_by(server, "--h1", url, length); });
      nginx_fast_h2 = median_of([&] { return h2load_served_by(server, "", url, length); });
    }
  }

  auto mib_of = [](uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); };
  std::printf("one download of %lu MiB, each row the median of %d\n", mib, kTries);
  std::printf("%-34s %10s %10s %18s\n", "", "MiB/s", "CPU s", "daemon peak MiB");
  std::printf("%-34s %10.0f %10s %18s\n", "curl straight from the app (HTTP)",
              direct.mib_per_second(), "-", "-");
  std::printf("%-34s %10.0f %10.2f %18.1f\n", "through the daemon, HTTP/1.1+TLS",
              h1.mib_per_second(), h1.cpu, mib_of(h1_peak));
  std::printf("%-34s %10.0f %10.2f %18.1f\n", "through the daemon, HTTP/2+TLS", h2.mib_per_second(),
              h2.cpu, mib_of(h2_peak));
  auto row = [](const char* name, const std::optional<Download>& download) {
    if (download) {
      std::printf("%-34s %10.0f %10.2f %18s\n", name, download->mib_per_second(), download->cpu,
                  "-");
    }
  };
  row("nginx, HTTP/1.1+TLS", nginx_h1);
  row("nginx, HTTP/2+TLS", nginx_h2);
  row("h2load: through the daemon, HTTP/1.1", fast_h1);
  row("h2load: through the daemon, HTTP/2", fast_h2);
  row("h2load: nginx, HTTP/1.1+TLS", nginx_fast_h1);
  row("h2load: nginx, HTTP/2+TLS", nginx_fast_h2);
  std::printf("daemon resident before the downloads: %.1f MiB\n", mib_of(resting));
  std::printf("through / direct: HTTP/1.1 %.2fx, HTTP/2 %.2fx the throughput\n",
              h1.mib_per_second() / direct.mib_per_second(),
              h2.mib_per_second() / direct.mib_per_second());
  if (nginx_h1 && nginx_h2) {
    std::printf("ratio daemon/nginx, curl: HTTP/1.1 %.2f, HTTP/2 %.2f (goal >= 0.7)\n",
                h1.mib_per_second() / nginx_h1->mib_per_second(),
                h2.mib_per_second() / nginx_h2->mib_per_second());
  }
  if (nginx_fast_h1 && nginx_fast_h2) {
    std::printf("ratio daemon/nginx, h2load: HTTP/1.1 %.2f, HTTP/2 %.2f (goal >= 0.7)\n",
                fast_h1->mib_per_second() / nginx_fast_h1->mib_per_second(),
                fast_h2->mib_per_second() / nginx_fast_h2->mib_per_second());
  }
  return 0;
}
