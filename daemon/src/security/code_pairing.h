#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/src/security/new_device.h"

namespace tavlod::security {

inline constexpr std::chrono::seconds kPairingSessionLifetime{120};
// The longest a finish by code waits for the Mac's user to allow its session. The phone's request
// stays open meanwhile, and the HTTP/1.1 transport gives a request 60 s from the end of its body
// before it closes the connection: a device made after that would hold a token nobody received.
inline constexpr std::chrono::seconds kApprovalWait{50};

struct CodePairingStart {
  std::string session_id;  // 24 hex characters
  std::string key_base64;  // the 16-byte HMAC key, standard base64
  std::string code;        // six digits
};

// The six digits of code pairing: the first four bytes of HMAC-SHA256 keyed with `key` over the
// pin's text, big-endian, modulo 1 000 000, with leading zeros. The phone computes the same from
// the key and the pin it sees, so it can tell whether it talks to the Mac that shows the code.
std::string pairing_code(std::string_view key, std::string_view pin);

// Pairing by the six digits the Mac shows and the phone sends back: its sessions and the window of
// recent starts.
//
// The code proves nothing about who is at the Mac: the reply that starts a session carries the key
// and the pin the code is made of, so whoever starts a session can compute it. What admits a phone
// is the Mac's user allowing its session on the card that shows the code (`decide`). A finish with
// the right code therefore waits for that decision, up to `approval_wait` and never past the
// session's lifetime; a wrong code is answered at once and counted as before.
//
// Thread-safe: each member function takes `starts_mutex_` or `sessions_mutex_` for a short
// section, never both at once, and takes the settings lock only after releasing them. No lock is
// held across a wait.
class CodePairing {
 public:
  struct Options {
    std::chrono::milliseconds approval_wait = kApprovalWait;
  };

  // What the Mac's user said about a session.
  enum class Decision { kPending, kAllowed, kDeclined };

  CodePairing();
  explicit CodePairing(Options options);
  ~CodePairing();
  CodePairing(const CodePairing&) = delete;
  CodePairing& operator=(const CodePairing&) = delete;

  // The options of the daemon: `TAVLOD_PAIRING_WAIT_MS`, when it holds a decimal number of
  // milliseconds, shortens the approval wait (tests); it never lengthens it.
  static Options options_from_environment();

  // Starts a session for the phone `name` (cut to 60 characters) and `kind`, valid for 120 s,
  // whose code is that of the TLS `pin`. At most five starts per minute.
  PairingResult<CodePairingStart> start(std::string_view pin, std::string_view name,
                                        std::string_view kind);

  // Finishes a session with the code the user typed (blanks around it ignored). A wrong code, an
  // unknown or expired session and a bad key answer at once. With the right code and a good key
  // the finish waits until the Mac's user allows the session (then the device is made), declines
  // it (kDeclined), or nobody did in time (kNotAllowed). The session ends with the right code, the
  // fifth wrong one, a try after its expiry, or a decline.
  boost::asio::awaitable<PairingResult<NewDevice>> finish(state::SettingsStore& store,
                                                          std::string session_id, std::string code,
                                                          std::string se_key, std::string phone_id);

  // The Mac's user allowed or declined the session. A decline is final and ends the session for
  // any finish, waiting or to come; an allow admits the next finish with the right code. False
  // when there is no such live session, or it was declined before.
  bool decide(std::string_view session_id, bool allow);

  struct Waiter;

 private:
  struct Session {
    std::string code;
    std::string name;  // at most 60 characters
    std::string kind;
    Instant expires;
    uint32_t attempts = 0;  // codes tried, right or wrong
    Decision decision = Decision::kPending;
    // Finishes with the right code waiting for the decision; woken when it comes or the session
    // ends.
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  using Sessions = std::map<std::string, Session>;

  // Checks the code and the key; on success the time the finish may wait (zero when the session
  // is allowed already), with `waiter` registered on the session.
  PairingResult<std::chrono::steady_clock::duration> check(const std::string& session_id,
                                                           const std::string& code, bool key_ok,
                                                           const std::shared_ptr<Waiter>& waiter);
  // After the wait: the session's name and kind when it was allowed (the session ends here).
  PairingResult<std::pair<std::string, std::string>> settle(const std::string& session_id,
                                                            const std::shared_ptr<Waiter>& waiter);
  // Removes the session, waking whoever waits on it. Under `sessions_mutex_`.
  static void end(Sessions& sessions, Sessions::iterator session);

  Options options_;

  std::mutex starts_mutex_;
  std::vector<Instant> starts_;  // one instant per accepted start

  std::mutex sessions_mutex_;
  Sessions sessions_;  // by session id
};

}  // namespace tavlod::security
