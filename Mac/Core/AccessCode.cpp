#include "Mac/Core/AccessCode.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/process.h"

namespace tavlo {
namespace {

// How long the app waits for `tavlod access-code` before it gives up and runs without a code: a
// daemon that hangs must not hold up the local API's queue, which asks for the code first.
constexpr auto kAccessCodeLimit = std::chrono::seconds(10);

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

AccessCode::AccessCode(std::optional<std::string> daemon, std::chrono::milliseconds limit,
                       std::chrono::milliseconds retryAfter, Runner runner)
    : daemon_(std::move(daemon)),
      limit_(limit),
      retryAfter_(retryAfter),
      runner_(std::move(runner)) {}

std::string AccessCode::get() {
  bool first = false;
  std::call_once(once_, [this, &first] {
    first = true;
    tried(obtain());
  });
  std::unique_lock lock(mutex_);
  // A daemon that was slow or failing once must not leave the app refusing every call from it
  // until it restarts.
  if (first || !code_.empty() || !daemon_ || trying_ ||
      std::chrono::steady_clock::now() - lastTry_ < retryAfter_) {
    return code_;
  }
  trying_ = true;
  lock.unlock();
  auto retry = [this] { tried(obtain()); };
  if (!runner_) {
    retry();
    lock.lock();
    return code_;
  }
  runner_(std::move(retry));
  return "";
}

void AccessCode::tried(std::string code) {
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
  trying_ = false;
  lastTry_ = std::chrono::steady_clock::now();
}

std::string AccessCode::value() {
  // Never destroyed: the servers' threads check codes until the process ends, after the static
  // objects have gone. A later try runs on the blocking pool: the callers are I/O handlers.
  static auto* shared =
      new AccessCode(AppBundle::daemon(), kAccessCodeLimit, kAccessCodeLimit,
                     [](std::function<void()> job) { Runtime::detached(std::move(job)); });
  return shared->get();
}

bool AccessCode::matches(std::string_view given, std::string_view expected) {
  return !given.empty() && !expected.empty() && constant_time_equal(given, expected);
}

std::string AccessCode::obtain() const {
  if (!daemon_) {
    log("no bundled tavlod: no access code, so the server can't reach this app");
    return "";
  }
  RunOptions options;
  options.capture_output = true;
  options.limit = limit_;
  // A daemon that hangs is stopped together with anything it started that still holds the pipe.
  auto run = run_program_capturing(*daemon_, {"access-code"}, options);
  if (!run) {
    if (run.error().code == ETIMEDOUT) {
      log("access code: tavlod did not answer within " + describe(limit_));
    } else {
      log(std::string("access code: ") + std::strerror(run.error().code));
    }
    return "";
  }
  std::string code = trim(utf8_lossy(run->output));
  if (code.empty()) {
    int exitStatus = run->signal ? -1 : run->status;
    log("access code: tavlod gave none (exit " + std::to_string(exitStatus) + ")");
  }
  return code;
}

}  // namespace tavlo
