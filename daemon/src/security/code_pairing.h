#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/security/new_device.h"

namespace tavlod::security {

inline constexpr std::chrono::seconds kPairingSessionLifetime{120};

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
// Thread-safe: each member function takes `starts_mutex_` or `sessions_mutex_` for a short
// section, never both at once, and takes the settings lock only after releasing them.
class CodePairing {
 public:
  // Starts a session for the phone `name` (cut to 60 characters) and `kind`, valid for 120 s,
  // whose code is that of the TLS `pin`. At most five starts per minute.
  PairingResult<CodePairingStart> start(std::string_view pin, std::string_view name,
                                        std::string_view kind);

  // Finishes a session with the code the user typed (blanks around it ignored). The session ends
  // with the right code, the fifth wrong one, or a try after its expiry.
  PairingResult<NewDevice> finish(state::SettingsStore& store, std::string_view session_id,
                                  std::string_view code, std::string_view se_key,
                                  std::string_view phone_id);

 private:
  struct Session {
    std::string code;
    std::string name;  // at most 60 characters
    std::string kind;
    Instant expires;
    uint32_t attempts = 0;  // codes tried, right or wrong
  };

  std::mutex starts_mutex_;
  std::vector<Instant> starts_;  // one instant per accepted start

  std::mutex sessions_mutex_;
  std::map<std::string, Session> sessions_;  // by session id
};

}  // namespace tavlod::security
