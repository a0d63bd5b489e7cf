#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "daemon/src/security/security_state.h"
#include "daemon/src/state/settings_store.h"
#include "platform/keychain/keychain.h"

// The daemon's secrets: its Keychain items, the loopback access code shared with the app, the
// TLS identity whose pin the phones check, the lookup of phones by their bearer tokens, elevation
// grants, and pairing by code and by invite. Log target `tavlod::security`.
namespace tavlod::security {

// ---- Keychain items ----------------------------------------------------------------------------

// Every item of the daemon lives under this service; the account names the item.
inline constexpr std::string_view kKeychainService = "com.velmora.tavlo.agent";
inline constexpr std::string_view kAccessCodeAccount = "access-code";
inline constexpr std::string_view kTlsCertAccount = "tls-cert";
inline constexpr std::string_view kTlsKeyAccount = "tls-key";
inline constexpr std::string_view kElevationsAccount = "elevations";

// Reads the daemon's item of `account`, telling "not found" from "could not read".
platform::keychain::Item keychain_get(std::string_view account);
// Stores `bytes` as the item of `account`, adding it or replacing its data. On failure logs
// WARN "keychain write {account} failed: {why}" and returns false.
bool keychain_set(std::string_view account, std::string_view bytes);

// ---- Access code -------------------------------------------------------------------------------

// The credential of every loopback call into the app: 24 random bytes as URL-safe base64 without
// padding, made once by whichever daemon process first finds it missing and kept for good.
// Creation is serialised between processes by an exclusive lock on `.access-code.lock` in the
// Application Support folder. An item that cannot be read is an error, never a reason to make a
// new code (that would lock the running app out).
tavlo::Result<std::string> access_code();

// ---- TLS identity ------------------------------------------------------------------------------

// The phone server's self-signed identity.
struct TlsIdentity {
  std::string certificate;  // X.509, DER
  std::string key;          // P-256 private key, PKCS#8 DER
  std::string pin;          // 64 lower-case hex characters: SHA-256 of the public point
};

// The stored identity, or a new one (stored) when the items are missing, the key is unusable,
// or the certificate is damaged or does not belong to the key. An item that cannot be read is
// an error: replacing the identity would change the pin every paired phone relies on.
tavlo::Result<TlsIdentity> tls_identity();

// SHA-256 over the 65-byte uncompressed public point of a P-256 PKCS#8 private key, in lower-case
// hex; nothing when `pkcs8_der` is not such a key. Derived from the private scalar alone.
std::optional<std::string> tls_pin(std::string_view pkcs8_der);

// ---- Bearer tokens and grants ------------------------------------------------------------------

// The only stored form of bearer tokens, elevation tokens and files grants: the lower-case hex
// SHA-256 (64 characters) of the text's bytes exactly as the phone sent them (not decoded, not
// trimmed).
std::string token_hash(std::string_view text);

// The first device of `devices` (pairing order) whose stored `token_hash` equals `hash`. Hashes
// of equal length are compared over every byte, so the time does not tell where they differ; a
// stored hash of another length (empty, short, with blanks) never matches, nor does upper case.
std::optional<state::PairedDevice> find_device_by_hash(std::vector<state::PairedDevice> devices,
                                                       std::string_view hash);

// The paired device whose bearer token is `token`, as a copy. The settings lock is held only
// while the device list is copied, never while hashing or searching; nothing is changed.
std::optional<state::PairedDevice> device_for_token(const state::SettingsStore& store,
                                                    std::string_view token);

// Whether `presented` is the files grant whose hash the device stores (`stored`), compared in
// constant time. Expiry is the caller's business.
bool files_grant_matches(const std::optional<std::string>& stored, std::string_view presented);

// ---- Elevation grants --------------------------------------------------------------------------

// A new grant lives this long; sliding checks keep at least `kElevationSlide` left, never past
// `kElevationLongestLife` after creation. Sliding extensions reach the Keychain at most once per
// `kElevationSaveInterval`.
inline constexpr int64_t kElevationLifetime = 300;
inline constexpr int64_t kElevationSlide = 120;
inline constexpr int64_t kElevationLongestLife = 1800;
inline constexpr int64_t kElevationClockWindow = 60;
inline constexpr std::chrono::seconds kElevationSaveInterval{30};

// The text the phone signs to elevate: "elevate:<device id>:<time stamp>", the time stamp in
// decimal without leading zeros.
std::string elevation_challenge(std::string_view device_id, int64_t timestamp);

// Opens a grant for `device` when `signature` (standard base64 of a DER ECDSA signature; blanks
// around it are ignored) is the device's Secure Enclave key signing the challenge of `timestamp`,
// and that time stamp is within 60 s of the Mac's clock. Returns the grant's token (24 random
// bytes, URL-safe base64), or nothing; the reason is not reported. Saves the grants.
std::optional<std::string> create_elevation(SecurityState& security,
                                            const state::PairedDevice& device, int64_t timestamp,
                                            std::string_view signature);

// Whether `token` is a live grant of the device `device_id`. With `slide`, a grant with less than
// two minutes left is extended to two minutes, at most to 30 minutes after its creation (saved at
// most every 30 s).
bool check_elevation(SecurityState& security, std::string_view device_id, std::string_view token,
                     bool slide);

// Removes every grant of the device and saves.
void drop_device_elevations(SecurityState& security, std::string_view device_id);

// Writes `elevations` to the Keychain item `elevations`. The caller holds `elevations_mutex`.
// With `throttle`, nothing is written within 30 s of the last save. A failed write leaves the
// warning of keychain_set.
void save_elevations(SecurityState& security, const ElevationMap& elevations, bool throttle);

// Fills a new security state at start-up: the TLS pin, and the saved grants that are still
// live. An absent or malformed item gives no grants. The last save counts as now.
void load_elevations(SecurityState& security, std::string pin);

// Removes every grant whose expiry is not after the current time.
void prune_expired_elevations(ElevationMap& elevations);

// The stored form: compact JSON {"<token hash>":["<device id>",<expires>,<created>],...}.
std::string format_elevations(const ElevationMap& elevations);
// Nothing when `text` is not an object of such arrays (three elements: a string and two signed
// 64-bit integers).
std::optional<ElevationMap> parse_elevations(std::string_view text);

// ---- Pairing -----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kPairingSessionLifetime{120};
inline constexpr std::chrono::seconds kPairInviteLifetime{300};
inline constexpr std::chrono::seconds kAttemptWindow{60};

enum class PairingRefusal {
  kRateLimited,      // five code starts within the last minute
  kUnknownSession,   // never made, ended, or forgotten by a restart
  kExpired,          // the session was found after its expiry (and is removed now)
  kWrongCode,        // with `attempts_left`
  kBadKey,           // the Secure Enclave key is not base64 of a P-256 point
  kTooManyAttempts,  // ten failed invite proofs within the last minute
  kBadProof,         // no live invite matches the proof
  kNotSaved,         // the new device could not be written to server.json; nothing was paired
};

struct PairingFailure {
  PairingRefusal reason;
  uint32_t attempts_left = 0;
};

struct CodePairingStart {
  std::string session_id;  // 24 hex characters
  std::string key_base64;  // the 16-byte HMAC key, standard base64
  std::string code;        // six digits
};

// A device that pairing made, with the bearer token it hands out once.
struct NewDevice {
  std::string id;
  std::string token;
  std::string name;
};

template <class T>
using PairingResult = std::variant<T, PairingFailure>;

// The six digits of code pairing: the first four bytes of HMAC-SHA256 keyed with `key` over the
// pin's text, big-endian, modulo 1 000 000, with leading zeros. The phone computes the same from
// the key and the pin it sees, so it can tell whether it talks to the Mac that shows the code.
std::string pairing_code(std::string_view key, std::string_view pin);

// Starts a code-pairing session for the phone `name` (cut to 60 characters) and `kind`, valid for
// 120 s. At most five starts per minute.
PairingResult<CodePairingStart> start_code_pairing(SecurityState& security, std::string_view name,
                                                   std::string_view kind);

// Finishes a session with the code the user typed (blanks around it ignored). The session ends
// with the right code, the fifth wrong one, or a try after its expiry.
PairingResult<NewDevice> finish_code_pairing(SecurityState& security, state::SettingsStore& store,
                                             std::string_view session_id, std::string_view code,
                                             std::string_view se_key, std::string_view phone_id);

// Makes a one-time invite secret for the pairing QR code, valid for 300 s, and returns it as
// URL-safe base64 (22 characters). At most three live invites: a fourth drops the oldest.
std::string create_pair_invite(SecurityState& security);

// Finishes pairing by invite: `proof` is standard base64 of HMAC-SHA256 keyed with an invite's
// secret over the decoded Secure Enclave key bytes. A matching invite is used up; at most ten
// failed proofs per minute.
PairingResult<NewDevice> finish_qr_pairing(SecurityState& security, state::SettingsStore& store,
                                           std::string_view name, std::string_view kind,
                                           std::string_view phone_id, std::string_view proof,
                                           std::string_view se_key);

// Stores a new paired device for the phone's SEC1 key bytes, replacing an earlier entry of the
// same phone, and returns its id and new bearer token. When server.json cannot be written the
// device is taken out again (and a replaced entry put back), so that no phone holds a token
// that a restart would forget: kNotSaved.
PairingResult<NewDevice> create_device(state::SettingsStore& store, std::string_view name,
                                       std::string_view kind, std::string_view phone_id,
                                       std::string_view key_bytes);

// Drops every instant of the window that is 60 or more whole seconds old.
void prune_attempt_window(std::vector<Instant>& window, Instant now);

}  // namespace tavlod::security
