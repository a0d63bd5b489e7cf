/*
 * Keeps the daemon's access code and TLS identity in the Keychain, and matches presented tokens
 * against stored hashes. access_code() and tls_identity() read first and make new values only when
 * the stored ones are absent or unusable; an unreadable item is an error and is never overwritten.
 * For TLS, the public point computed from the private key links the parts: certificate_fits
 * compares the certificate with it, and its SHA-256 is the pin. Device tokens are hashed before
 * they are compared, so the settings need no plain token.
 */
#include "daemon/src/security/security.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "daemon/src/core/log.h"

namespace tavlod::security {
namespace {

constexpr std::string_view kTarget = "tavlod::security";

// ---- Keychain and access code ------------------------------------------------------------------

constexpr std::size_t kAccessCodeBytes = 24;
// A stored value shorter than this, or not UTF-8, is not a code: it is replaced.
constexpr std::size_t kMinimumCodeLength = 16;
// Lives in the app support folder and serves only for its flock; nothing is written to it.
constexpr const char* kAccessCodeLockName = ".access-code.lock";

// The length is counted in bytes. Absent and unreadable items both give false, so callers must
// look at the status to tell them apart.
bool is_usable_code(const platform::keychain::Item& item) {
  return item.status == platform::keychain::ItemStatus::kFound &&
         item.data.size() >= kMinimumCodeLength && tavlo::is_valid_utf8(item.data);
}

// ---- OpenSSL -----------------------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Deleter {
  // The free function is a template argument, so the deleter has no state and the smart pointer
  // stays as small as a raw one.
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Fixed validity of every certificate we make, whatever the day: 2026-01-01 to 2036-01-01 UTC.
constexpr std::time_t kNotBefore = 1767225600;
constexpr std::time_t kNotAfter = 2082758400;
constexpr std::size_t kPublicPointBytes = 65;
constexpr std::size_t kSerialBytes = 16;

const unsigned char* der_bytes(std::string_view der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

// Reports the earliest queued error, usually the root cause, and empties the queue so the rest
// cannot leak into a later message. With nothing queued the text is `what` alone.
std::string openssl_problem(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The uncompressed public point (0x04, x, y) of a P-256 PKCS#8 private key, computed from the
// private scalar (the optional public key inside the PKCS#8 is not trusted).
std::optional<std::string> public_point(std::string_view pkcs8_der) {
  const unsigned char* cursor = der_bytes(pkcs8_der);
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(pkcs8_der.size())));
  // d2i moves the cursor past what it parsed, so a cursor short of the end means trailing bytes,
  // and the key is refused.
  if (!info || cursor != der_bytes(pkcs8_der) + pkcs8_der.size()) return std::nullopt;

  const ASN1_OBJECT* algorithm = nullptr;
  const X509_ALGOR* algorithm_info = nullptr;
  // The algorithm must be EC before its parameter is read as a curve name; an RSA key, for
  // example, ends here.
  if (!PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &algorithm_info, info.get()) ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
    return std::nullopt;
  }
  // Only the named curve, not explicit parameters that happen to describe it.
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm_info);
  // The type is checked before the cast, since the parameter is an object identifier only for
  // V_ASN1_OBJECT.
  if (parameter_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
    return std::nullopt;
  }

  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::nullopt;
  BIGNUM* raw_scalar = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it;
  // SecretBnPtr wipes it when it is freed.
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar)) {
    return std::nullopt;
  }
  SecretBnPtr scalar(raw_scalar);
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return std::nullopt;
  // A valid private scalar lies between 1 and the group order minus 1; zero, for one, would give
  // the point at infinity, which has no x and y.
  if (BN_is_zero(scalar.get()) || BN_is_negative(scalar.get()) ||
      BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return std::nullopt;
  }
  PointPtr point(EC_POINT_new(group.get()));
  // With the last point and factor null, this computes scalar times the curve's generator, which
  // is the public key.
  if (!point || !EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  unsigned char encoded[kPublicPointBytes];
  std::size_t length = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                          encoded, sizeof encoded, nullptr);
  // One form byte and two 32-byte coordinates make 65 bytes; 0 reports a failed encoding.
  if (length != kPublicPointBytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(encoded), length);
}

// Whether `certificate_der` is an intact certificate (it parses and its signature verifies
// with its own key) for the public point `point`.
bool certificate_fits(std::string_view certificate_der, std::string_view point) {
  const unsigned char* cursor = der_bytes(certificate_der);
  X509Ptr certificate(d2i_X509(nullptr, &cursor, long(certificate_der.size())));
  // As for the key, bytes after the certificate make it unfit.
  if (!certificate || cursor != der_bytes(certificate_der) + certificate_der.size()) return false;
  EVP_PKEY* public_key = X509_get0_pubkey(certificate.get());
  if (!public_key || !EVP_PKEY_is_a(public_key, "EC")) return false;
  unsigned char* encoded = nullptr;
  std::size_t length = EVP_PKEY_get1_encoded_public_key(public_key, &encoded);
  // The length test comes first: a failed encoding gives length 0 and a null pointer, and memcmp
  // must not run on that.
  bool same = length == point.size() && std::memcmp(encoded, point.data(), length) == 0;
  OPENSSL_free(encoded);
  // The key was compared with ours first, so a good signature here shows that the certificate was
  // signed with our own private key.
  return same && X509_verify(certificate.get(), public_key) == 1;
}

// A new P-256 key and its self-signed certificate: {certificate DER, PKCS#8 DER}.
tavlo::Result<std::pair<std::string, std::string>> make_identity() {
  // Must be called right after the failing step, while OpenSSL's error is still queued.
  auto fail = [](std::string_view what) {
    return tavlo::Error{openssl_problem("could not make the TLS identity: " + std::string(what))};
  };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");

  X509Ptr certificate(X509_new());
  // Version 3 is needed because the certificate carries an extension.
  if (!certificate || !X509_set_version(certificate.get(), X509_VERSION_3)) return fail("X509_new");

  std::string serial_bytes = tavlo::random_bytes(kSerialBytes);
  // For example, a first byte of 0xff becomes 0x7f and 0x80 becomes 0x01. The clear top bit keeps
  // the serial at 16 bytes in DER, with no sign byte in front.
  serial_bytes[0] = char((serial_bytes[0] & 0x7f) | 0x01);  // positive and never zero
  BnPtr serial(BN_bin2bn(der_bytes(serial_bytes), int(serial_bytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
    return fail("serial number");
  }

  // The name still belongs to the certificate, so adding an entry edits the subject in place and
  // nothing is freed here. The same name is then set as issuer, as a self-signed certificate
  // needs.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  static constexpr unsigned char kCommonName[] = "tavlod";
  if (!X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, kCommonName, -1, -1,
                                  0) ||
      !X509_set_issuer_name(certificate.get(), name)) {
    return fail("name");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), kNotBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), kNotAfter)) {
    return fail("validity");
  }
  if (!X509_set_pubkey(certificate.get(), key.get())) return fail("public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject of the extension context.
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  ExtensionPtr alt_names(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  if (!alt_names || !X509_add_ext(certificate.get(), alt_names.get(), -1)) {
    return fail("subject alternative names");
  }
  // Signed last, because the signature covers every field set above and any later change would
  // break it. The call returns the signature's size, so only zero or less is a failure.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return fail("signature");

  unsigned char* certificate_der = nullptr;
  // Given a null pointer, i2d allocates the buffer, which is copied into a string and then freed.
  int certificate_length = i2d_X509(certificate.get(), &certificate_der);
  if (certificate_length <= 0) return fail("certificate encoding");
  std::string certificate_bytes(reinterpret_cast<char*>(certificate_der),
                                std::size_t(certificate_length));
  OPENSSL_free(certificate_der);

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  unsigned char* key_der = nullptr;
  // A failed conversion is turned into length 0, so one check covers both steps.
  int key_length = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &key_der) : 0;
  if (key_length <= 0) return fail("key encoding");
  std::string key_bytes(reinterpret_cast<char*>(key_der), std::size_t(key_length));
  // Wiped before it is freed, because the buffer holds the private key in the clear.
  OPENSSL_clear_free(key_der, std::size_t(key_length));

  return std::pair{std::move(certificate_bytes), std::move(key_bytes)};
}

}  // namespace

platform::keychain::Item keychain_get(std::string_view account) {
  return platform::keychain::read(kKeychainService, account);
}

// The log line names the account and the problem but never the bytes, which may be secret. Callers
// have to act on false themselves.
bool keychain_set(std::string_view account, std::string_view bytes) {
  auto written = platform::keychain::write(kKeychainService, account, bytes);
  if (!written) {
    core::log::warn(kTarget, "keychain write {} failed: {}", account, written.error().message);
    return false;
  }
  return true;
}

// Looks for the code without the lock first, so the usual call touches no file. Only when none is
// usable does it take the lock, look again and then create one, which makes processes starting
// together agree on a single code.
tavlo::Result<std::string> access_code() {
  auto unreadable = [](const platform::keychain::Item& item) {
    return tavlo::Error{"could not read the access code from the Keychain: " + item.problem};
  };
  auto stored = keychain_get(kAccessCodeAccount);
  if (is_usable_code(stored)) return std::move(stored.data);
  // An unreadable item may still hold a good code, so it must not be treated as absent and
  // replaced.
  if (stored.status == platform::keychain::ItemStatus::kUnreadable) return unreadable(stored);

  std::string folder = tavlo::app_support_dir();
  if (auto made = tavlo::make_dirs(folder, 0777); !made) return made.error();
  std::string lock_path = tavlo::join_path(folder, kAccessCodeLockName);
  // Closing the lock file releases the flock.
  tavlo::UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return tavlo::system_error("could not open " + lock_path, errno);
  // Without the lock two processes could each make a code, and the app would hold the wrong one.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait, and then the lock is simply requested again.
    if (errno != EINTR) return tavlo::system_error("could not lock " + lock_path, errno);
  }

  // Another process may have made the code while this one waited.
  stored = keychain_get(kAccessCodeAccount);
  if (is_usable_code(stored)) return std::move(stored.data);
  if (stored.status == platform::keychain::ItemStatus::kUnreadable) return unreadable(stored);

  // 24 bytes encode to 32 characters, well over the minimum length, so the next read accepts the
  // code.
  std::string code = tavlo::base64url_encode(tavlo::random_bytes(kAccessCodeBytes));
  // A code that was not stored is not returned, since the next call would make a different one.
  if (!keychain_set(kAccessCodeAccount, code)) {
    return tavlo::Error{"could not store the access code in the Keychain"};
  }
  core::log::info(kTarget, "created the loopback access code (stored in the Keychain)");
  return code;
}

// Certificate and key are used only as a matching pair. If either is absent or they do not fit,
// both are made anew, and the pin changes with the key.
tavlo::Result<TlsIdentity> tls_identity() {
  auto certificate = keychain_get(kTlsCertAccount);
  auto key = keychain_get(kTlsKeyAccount);
  for (const auto* item : {&certificate, &key}) {
    if (item->status == platform::keychain::ItemStatus::kUnreadable) {
      return tavlo::Error{"could not read the TLS identity from the Keychain: " + item->problem};
    }
  }
  if (certificate.status == platform::keychain::ItemStatus::kFound &&
      key.status == platform::keychain::ItemStatus::kFound) {
    // A key write that failed after the certificate write leaves a pair that does not belong
    // together; the check brings it back in line with a new identity.
    if (auto point = public_point(key.data); point && certificate_fits(certificate.data, *point)) {
      // The pin covers the public point and not the certificate, so another certificate for the
      // same key would keep it.
      return TlsIdentity{std::move(certificate.data), std::move(key.data),
                         tavlo::sha256_hex(*point)};
    }
    ERR_clear_error();  // the parse failures are answered here, not by a later OpenSSL call
  }

  core::log::info(kTarget, "creating a new TLS certificate (stored in the Keychain)");
  auto made = make_identity();
  if (!made) return made.error();
  auto& [new_certificate, new_key] = *made;
  // The certificate goes first, and if that write fails the key is not written, so the stored key
  // stays as it was.
  if (!keychain_set(kTlsCertAccount, new_certificate) || !keychain_set(kTlsKeyAccount, new_key)) {
    return tavlo::Error{"could not store the TLS identity in the Keychain"};
  }
  // Computed from the encoded key just stored, by the same public_point check that the next start
  // applies to it.
  auto pin = tls_pin(new_key);
  if (!pin) return tavlo::Error{"bad key"};
  return TlsIdentity{std::move(new_certificate), std::move(new_key), std::move(*pin)};
}

// Gives nothing unless the key passes every check in public_point. The result is the lowercase or
// uppercase form sha256_hex uses, so compare it only with values made the same way.
std::optional<std::string> tls_pin(std::string_view pkcs8_der) {
  auto point = public_point(pkcs8_der);
  if (!point) {
    ERR_clear_error();
    return std::nullopt;
  }
  return tavlo::sha256_hex(*point);
}

// Stored hashes were made by this same function, so changing it would stop every paired device's
// token from matching.
std::string token_hash(std::string_view text) {
  return tavlo::sha256_hex(text);
}

// Takes the list by value, so the matching device can be moved out without touching the caller's
// copy. Hashes are compared in constant time, so timing does not show how much of one matched.
std::optional<state::PairedDevice> find_device_by_hash(std::vector<state::PairedDevice> devices,
                                                       std::string_view hash) {
  for (auto& device : devices) {
    if (tavlo::constant_time_equal(device.token_hash, hash)) return std::move(device);
  }
  return std::nullopt;
}

std::optional<state::PairedDevice> device_for_token(const state::SettingsStore& store,
                                                    std::string_view token) {
  std::string hash = token_hash(token);
  // Works on a snapshot, so the result is a copy: later changes to the settings do not reach it,
  // and changing it does not alter them.
  return find_device_by_hash(state::settings_snapshot(store).paired, hash);
}

// `stored` holds a hash and `presented` the plain token, so only the latter is hashed. Without a
// stored grant nothing matches, not even an empty token.
bool files_grant_matches(const std::optional<std::string>& stored, std::string_view presented) {
  return stored && tavlo::constant_time_equal(*stored, token_hash(presented));
}

}  // namespace tavlod::security
