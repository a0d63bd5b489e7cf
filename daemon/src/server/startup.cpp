#include "daemon/src/server/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/encoding.h"
#include "common/instance_lock.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/discovery/discovery.h"
#include "daemon/src/discovery/endpoints.h"
#include "daemon/src/security/security.h"
#include "daemon/src/server/server.h"
#include "daemon/src/server/services.h"
#include "daemon/src/state/migrate.h"
#include "daemon/src/state/settings_store.h"
#include "daemon/src/telemetry/facts.h"
#include "daemon/src/telemetry/processes.h"
#include "daemon/src/telemetry/sampler.h"
#include "platform/keychain/keychain.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;

// The asynchronous runtime: one worker thread per core, each with an io_context of its own,
// blocking the main thread on `run_servers` until it returns (it does not in normal operation).
int run_runtime(std::shared_ptr<Services> services, uint16_t port, std::string certificate,
                std::string key) {
  core::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  std::promise<void> finished;
  asio::co_spawn(workers.first(),
                 server::run_servers(std::move(services), port, std::move(certificate),
                                     std::move(key), workers),
                 [&finished](std::exception_ptr) { finished.set_value(); });
  finished.get_future().wait();
  workers.stop();
  return 0;
}

constexpr std::string_view kTarget = "tavlod::server";

// A lock that is held while its file names no running process is being probed (the app's
// supervisor asks whether a daemon runs) or belongs to a daemon that is just starting: it is tried
// again for this long before this daemon gives up.
constexpr int kLockTries = 40;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(25);

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Takes the single-instance lock for the life of the process, before anything touches a file: a
// second daemon (started by hand, by an earlier app, by the service manager) would otherwise
// remove the running one's temporary files, its save in flight among them. Returns the exit
// status when another daemon holds it. A lock file that cannot be used at all does not stop the
// start-up: this daemon then runs as it would have without one.
std::optional<int> hold_single_instance() {
  static tavlo::UniqueFd held;
  const std::string path = tavlo::daemon_lock_path();
  for (int attempt = 1;; ++attempt) {
    auto lock = tavlo::take_instance_lock(path, std::to_string(::getpid()) + "\n");
    if (!lock) {
      core::log::warn(kTarget, "couldn't make sure that no other tavlod runs: {}",
                      lock.error().message);
      return std::nullopt;
    }
    if (!lock->holder) {
      held = std::move(lock->fd);
      return std::nullopt;
    }
    auto other = tavlo::pid_in_lock_text(*lock->holder);
    if ((other && process_exists(*other)) || attempt == kLockTries) {
      std::string who = other ? " (pid " + std::to_string(*other) + ")" : "";
      core::log::start_up_failure(kTarget, "another tavlod is already running" + who +
                                               "; this one exits and changes nothing");
      return 1;
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
}

}  // namespace

uint16_t port_from_env(std::optional<std::string_view> value) {
  if (!value || !tavlo::is_valid_utf8(*value)) return tavlo::loopback::kDefaultPhonePort;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tavlo::loopback::kDefaultPhonePort;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tavlo::loopback::kDefaultPhonePort;
    port = port * 10 + uint32_t(c - '0');
    if (port > 65535) return tavlo::loopback::kDefaultPhonePort;
  }
  return uint16_t(port);
}

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

int run_server() {
  core::log::install();
  // The lock's file lives in the settings folder, which the former product's folder may first
  // have to become.
  state::move_former_folder();
  if (auto status = hold_single_instance()) return *status;
  // Before the settings are loaded, so that they already lack the former product's pairings.
  state::migrate();

  const char* port_text = std::getenv("TAVLOD_PORT");
  uint16_t port =
      port_from_env(port_text ? std::optional<std::string_view>(port_text) : std::nullopt);

  // The TLS versions, cipher suites and groups are fixed where the phone server's TLS
  // configuration is built (tls.cpp); OpenSSL has no process-wide set to install first.

  // Saves of secrets that a kill cut off would otherwise stay in the secret store for good.
  platform::keychain::remove_stale_temporaries(security::kKeychainService);
  auto identity = security::tls_identity();
  if (!identity) {
    core::log::start_up_failure(kTarget, "TLS setup failed: " + identity.error().message);
    return 1;
  }
  core::log::info("tavlod::server", "TLS certificate pin {}", identity->pin);

  auto code = security::access_code();
  if (!code) {
    core::log::start_up_failure(kTarget, code.error().message);
    return 1;
  }

  auto sampler_record = std::make_shared<telemetry::SamplerRecord>(
      platform::sysinfo::sysctl_string("machdep.cpu.brand_string").value_or("Mac"),
      platform::sysinfo::sysctl_u32("hw.perflevel1.logicalcpu").value_or(0));
  // Sampling stops when the server ends.
  telemetry::SamplerThread sampler_thread(sampler_record);

  auto process_table = std::make_shared<telemetry::ProcessTable>();
  core::start_named_thread("processes", "processes thread",
                           [table = process_table] { telemetry::run_process_table(table); });

  auto services = std::make_shared<Services>();
  services->app->access_code = std::move(*code);
  services->sampler = std::move(sampler_record);
  services->processes = std::move(process_table);
  services->settings = state::load_settings();
  services->pin = identity->pin;
  services->elevations->load();
  services->https_port = port;

  telemetry::load_machine_info_in_background();

  // Made on the first start and kept for good: it names this Mac to phones and in the
  // advertisement.
  discovery::start_bonjour(port, discovery::ensure_mac_id(*services->settings));

  return run_runtime(std::move(services), port, std::move(identity->certificate),
                     std::move(identity->key));
}

}  // namespace tavlod::server
