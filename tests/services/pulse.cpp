/*
 * Runs a pulseaudio process out of a temporary folder and talks to it as a client. The constructor
 * makes the folder, which holds the server's home, socket and log. `start` has to succeed before
 * `load_module` and `play_tone`, since both connect through that socket. A tone runs on its own
 * thread, which `stop_tone` ends through `playing_`. Destruction goes in reverse: tone, server,
 * folder.
 */
#include "tests/services/pulse.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/process.h"
#include "tests/services/child.h"

namespace tavlo::test_services {
namespace {

constexpr int kRate = 48'000;
constexpr int kBlockFrames = 480;  // 10 ms

}  // namespace

PrivatePulse::PrivatePulse() {
  // mkdtemp writes the chosen name over the Xs, so the pattern has to be a writable array.
  char pattern[] = "/tmp/tavlo-pulse-XXXXXX";
  dir_ = ::mkdtemp(pattern);
}

PrivatePulse::~PrivatePulse() {
  // The thread is joined first, because destroying a joinable std::thread terminates the program.
  stop_tone();
  stop(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<void> PrivatePulse::start() {
  std::filesystem::create_directories(dir_ + "/home");
  std::string log_path = dir_ + "/pulseaudio.log";
  // `-n` skips the default startup script, so the modules named here are what the server begins
  // with. Staying in the foreground keeps `pid_` the server's own id, and the idle time of -1
  // stops it from leaving while no client is connected.
  std::vector<std::string> args = {
      "/usr/bin/pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--disable-shm=yes",
      "-L",
      "module-null-sink sink_name=tavlo",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"};
  // This list replaces the inherited environment, so the user's own PulseAudio settings do not
  // reach the server.
  std::vector<std::string> env = {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int logFile = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFile < 0) return Error{"can't write the pulseaudio log"};
  auto started = spawn(args, logFile, logFile, envp.data(), /*own_group=*/true);
  ::close(logFile);
  if (!started) return Error{"can't start pulseaudio"};
  pid_ = *started;
  ::setenv("PULSE_SERVER", server().c_str(), 1);
  // Serving once a client can connect.
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
  // When the server ends early, `pid_` becomes -1 and the destructor has nothing to stop. After a
  // timeout it still runs, and the destructor ends it.
  auto serving = wait_serving(
      pid_,
      [&] {
        int error = 0;
        pa_simple* probe = pa_simple_new(server().c_str(), "tavlo-test", PA_STREAM_PLAYBACK,
                                         nullptr, "probe", &format, nullptr, nullptr, &error);
        if (!probe) return false;
        pa_simple_free(probe);
        return true;
      },
      std::chrono::seconds(20));
  if (serving == Readiness::serving) return {};
  if (serving == Readiness::ended) return Error{"pulseaudio ended:\n" + log()};
  return Error{"pulseaudio did not start serving:\n" + log()};
}

Result<void> PrivatePulse::load_module(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"--server=" + server(), "load-module"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.capture_errors = true;
  options.limit = std::chrono::seconds(10);
  auto run = run_program_capturing("/usr/bin/pactl", args, options);
  if (!run) return Error{"can't run pactl: " + run.error().message};
  if (run->status != 0) return Error{"pactl load-module failed: " + run->errors + log()};
  return {};
}

Result<void> PrivatePulse::play_tone(double hertz) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
  int error = 0;
  pa_simple* output = pa_simple_new(server().c_str(), "tavlo-test", PA_STREAM_PLAYBACK, nullptr,
                                    "tone", &format, nullptr, nullptr, &error);
  if (!output) return Error{std::string("can't play into the sink: ") + pa_strerror(error)};
  // Set before the thread starts, or its loop could see false and end without a sound.
  playing_ = true;
  player_ = std::thread([this, output, hertz] {
    std::vector<float> block(2 * kBlockFrames);
    // Counts on across blocks, so the sine wave has no jump where one block meets the next.
    uint64_t frame = 0;
    // The server takes blocks as fast as its buffer has room and then at the sink's pace.
    while (playing_) {
      for (int i = 0; i < kBlockFrames; ++i, ++frame) {
        // At 1000 Hz a cycle takes 48 frames, so frame 12 gives 0.5 * sin(pi / 2) = 0.5, the peak.
        float sample = float(0.5 * std::sin(2 * M_PI * hertz * double(frame) / kRate));
        block[2 * i] = sample;
        block[2 * i + 1] = sample;
      }
      int failed = 0;
      if (pa_simple_write(output, block.data(), block.size() * sizeof(float), &failed) < 0) break;
    }
    pa_simple_free(output);
  });
  return {};
}

void PrivatePulse::stop_tone() {
  // The thread looks at the flag between blocks, so the join waits for a write in progress.
  // Without a running tone there is nothing to join.
  playing_ = false;
  if (player_.joinable()) player_.join();
}

std::string PrivatePulse::log() const {
  std::ifstream file(dir_ + "/pulseaudio.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tavlo::test_services
