/*
 * Carries pairing by six digits from the first request to the new device. `start` limits the rate,
 * then stores a session under a random id with a code derived from a fresh key and the pin.
 * `finish` runs through `check`, an optional wait and `settle`, and calls `create_device` only
 * after `settle` has taken the session out of the map. `decide` reaches a waiting `finish` through
 * its `Waiter`. A session can change or vanish during the wait, so `settle` looks it up again by
 * id.
 */
#include "daemon/src/security/code_pairing.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "daemon/src/core/log.h"
#include "daemon/src/security/phone_keys.h"

namespace tavlod::security {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "tavlod::security";
// Errors come back as tuple values instead of exceptions, so cancelling the timer or the receive
// does not throw out of `finish`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPairingKeyBytes = 16;
constexpr std::size_t kSessionIdBytes = 12;
constexpr std::size_t kMaxCodeStarts = 5;
constexpr uint32_t kCodeAttempts = 5;
constexpr uint32_t kCodeModulus = 1'000'000;

Instant now_instant() {
  return tavlo::Clock::get().monotonic_now();
}

}  // namespace

// One finish waiting for the Mac's decision. The channel holds one wake, so a wake sent between
// the code check and the start of the wait is not lost.
struct CodePairing::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// Digest bytes 00 0F 42 47 give 1000007, which modulo 1000000 is 7, and five zeros of padding make
// it "000007".
std::string pairing_code(std::string_view key, std::string_view pin) {
  auto digest = tavlo::hmac_sha256(key, pin);
  uint32_t value = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                   uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
  std::string code = std::to_string(value % kCodeModulus);
  return std::string(6 - code.size(), '0') + code;
}

CodePairing::CodePairing() : CodePairing(Options{}) {}

CodePairing::CodePairing(Options options) : options_(options) {}

CodePairing::~CodePairing() = default;

// An unset or empty variable, a non-digit, or a value not below the default leaves the default in
// place. "200" gives 200 ms, while "50000" equals the default of 50 s and changes nothing.
CodePairing::Options CodePairing::options_from_environment() {
  Options options;
  const char* text = std::getenv("TAVLOD_PAIRING_WAIT_MS");
  if (!text || !*text) return options;
  uint64_t milliseconds = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return options;
    milliseconds = milliseconds * 10 + uint64_t(*c - '0');
    // Tested after each digit, so a very long number returns here before the multiplication can
    // overflow.
    if (milliseconds >= uint64_t(options.approval_wait.count())) return options;
  }
  options.approval_wait = std::chrono::milliseconds(milliseconds);
  return options;
}

PairingResult<CodePairingStart> CodePairing::start(std::string_view pin, std::string_view name,
                                                   std::string_view kind) {
  {
    // This lock has its own scope so that it is released before `sessions_mutex_` is taken below.
    // A refused start is not recorded and so does not prolong the limit.
    std::lock_guard lock(starts_mutex_);
    Instant now = now_instant();
    prune_attempt_window(starts_, now);
    if (starts_.size() >= kMaxCodeStarts) return PairingFailure{PairingRefusal::kRateLimited};
    starts_.push_back(now);
  }
  std::string key = tavlo::random_bytes(kPairingKeyBytes);
  CodePairingStart start{tavlo::hex_lower(tavlo::random_bytes(kSessionIdBytes)),
                         tavlo::base64_encode(key), pairing_code(key, pin)};

  std::lock_guard lock(sessions_mutex_);
  Instant now = now_instant();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The successor is taken first because `end` erases the element and invalidates `it`. This
    // sweep removes sessions that were started and then abandoned.
    auto next = std::next(it);
    if (it->second.expires <= now) end(sessions_, it);
    it = next;
  }
  Session session;
  session.code = start.code;
  session.name = std::string(tavlo::utf8_first_chars(name, kPhoneNameChars));
  session.kind = std::string(kind);
  session.expires = now + kPairingSessionLifetime;
  sessions_[start.session_id] = std::move(session);
  return start;
}

// `try_send` does not block, so it can run under the lock. The finish holds its own reference to
// the waiter, so the channel outlives the erased session. References into the session are dangling
// after this call.
void CodePairing::end(Sessions& sessions, Sessions::iterator session) {
  for (const auto& waiter : session->second.waiters)
    waiter->wake.try_send(boost::system::error_code{});
  sessions.erase(session);
}

bool CodePairing::decide(std::string_view session_id, bool allow) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return false;
  Session& session = found->second;
  if (session.expires < now_instant()) {
    end(sessions_, found);
    return false;
  }
  // Only a decline is final: an allowed session can still be declined until a finish takes it. The
  // declined session stays in the map so that a finish can report the decline.
  if (session.decision == Decision::kDeclined) return false;
  session.decision = allow ? Decision::kAllowed : Decision::kDeclined;
  for (const auto& waiter : session.waiters) waiter->wake.try_send(boost::system::error_code{});
  return true;
}

// Expiry and a decline are tested before the attempt is counted, and the key only after the code,
// so a bad key is reported only to a caller with the right code.
PairingResult<std::chrono::steady_clock::duration> CodePairing::check(
    const std::string& session_id, const std::string& code, bool key_ok,
    const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return PairingFailure{PairingRefusal::kUnknownSession};
  Session& session = found->second;
  Instant now = now_instant();
  if (session.expires < now) {
    end(sessions_, found);
    return PairingFailure{PairingRefusal::kExpired};
  }
  if (session.decision == Decision::kDeclined) {
    end(sessions_, found);
    return PairingFailure{PairingRefusal::kDeclined};
  }
  ++session.attempts;
  if (!tavlo::constant_time_equal(tavlo::trim_white_space(code), session.code)) {
    // Copied because `end` destroys the session. The first wrong code leaves 4 tries, the fifth
    // leaves 0 and ends the session. Right codes count too and can push the counter past the
    // limit, so the minimum keeps the unsigned subtraction from wrapping.
    uint32_t attempts = session.attempts;
    if (attempts >= kCodeAttempts) end(sessions_, found);
    return PairingFailure{PairingRefusal::kWrongCode,
                          kCodeAttempts - std::min(attempts, kCodeAttempts)};
  }
  // The right code ends the session when the key is unusable, as it would after pairing.
  if (!key_ok) {
    end(sessions_, found);
    return PairingFailure{PairingRefusal::kBadKey};
  }
  if (session.decision == Decision::kAllowed) return std::chrono::steady_clock::duration::zero();
  // Registered under the same lock that read the decision: a `decide` that ran earlier was seen
  // above, and a later one finds this waiter.
  session.waiters.push_back(waiter);
  // With 20 s of the session left and a 50 s approval wait, the finish waits 20 s; with 90 s left
  // it waits 50 s.
  auto left =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(session.expires - now);
  return std::min<std::chrono::steady_clock::duration>(options_.approval_wait, left);
}

// Judges by the stored decision and not by what woke the finish, so an allow that lands just as
// the timer fires still counts. When several finishes wait on one session, the first to get here
// removes it and the others find no session.
PairingResult<std::pair<std::string, std::string>> CodePairing::settle(
    const std::string& session_id, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return PairingFailure{PairingRefusal::kUnknownSession};
  Session& session = found->second;
  // Removed first so that `end` does not send a wake to the finish that is already running.
  std::erase(session.waiters, waiter);
  switch (session.decision) {
    case Decision::kAllowed: {
      // The session ends before the device is made, so one code makes at most one device.
      auto taken = std::pair{std::move(session.name), std::move(session.kind)};
      end(sessions_, found);
      return taken;
    }
    case Decision::kDeclined:
      end(sessions_, found);
      return PairingFailure{PairingRefusal::kDeclined};
    case Decision::kPending:
      break;
  }
  // Woken by neither decision: the wait ran out.
  end(sessions_, found);
  return PairingFailure{PairingRefusal::kNotAllowed};
}

asio::awaitable<PairingResult<NewDevice>> CodePairing::finish(state::SettingsStore& store,
                                                              std::string session_id,
                                                              std::string code, std::string se_key,
                                                              std::string phone_id) {
  // Decoded before the check but not acted on yet: `check` receives only whether it worked and
  // refuses a missing key, so `*key` holds a value at the end.
  auto key = decode_phone_key(se_key);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  auto checked = check(session_id, code, key.has_value(), waiter);
  if (auto* failure = std::get_if<PairingFailure>(&checked)) co_return *failure;

  auto wait = std::get<std::chrono::steady_clock::duration>(checked);
  // The wait is zero when the session is allowed already, and also when the configured approval
  // wait is 0. In the second case `settle` finds the decision pending and answers kNotAllowed.
  if (wait > std::chrono::steady_clock::duration::zero()) {
    core::log::info(kTarget, "pairing code right; waiting for the Mac's user to allow it");
    asio::steady_timer timer(waiter->wake.get_executor(), wait);
    // Whichever operation completes first cancels the other.
    co_await (timer.async_wait(kAwait) || waiter->wake.async_receive(kAwait));
  }
  auto settled = settle(session_id, waiter);
  if (auto* failure = std::get_if<PairingFailure>(&settled)) co_return *failure;
  auto& [name, kind] = std::get<std::pair<std::string, std::string>>(settled);
  co_return create_device(store, name, kind, phone_id, *key);
}

}  // namespace tavlod::security
