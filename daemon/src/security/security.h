#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "daemon/src/state/settings_store.h"
#include "platform/keychain/keychain.h"

// The daemon's secrets: its Keychain items, the loopback access code shared with the app, the
// TLS identity whose pin the phones check, and the lookup of phones by their bearer tokens. The
// state that changes has classes of its own, each with its lock: elevation grants
// (`Elevations`), pairing by code (`CodePairing`) and by invite (`InvitePairing`). Log target
// `tavlod::security`.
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

}  // namespace tavlod::security
