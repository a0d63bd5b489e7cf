/*
 * Checks the public keys that phones send and the signatures made with them, using OpenSSL. Every
 * entry point builds its key through p256_public_key, so a key accepted at pairing meets the same
 * rules when a signature is verified later. Failures come back as false or nothing, and OpenSSL's
 * per-thread error queue is emptied so that a later call does not report them.
 */
#include "daemon/src/security/phone_keys.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/encoding.h"

namespace tavlod::security {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kUncompressedPointBytes = 65;
constexpr std::size_t kCompressedPointBytes = 33;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

PkeyPtr p256_public_key(std::string_view sec1) {
  // The size is compared first, so an empty text never has its first byte read.
  bool uncompressed = sec1.size() == kUncompressedPointBytes && sec1[0] == 0x04;
  bool compressed = sec1.size() == kCompressedPointBytes && (sec1[0] == 0x02 || sec1[0] == 0x03);
  if (!uncompressed && !compressed) return nullptr;
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 after it makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(sec1.data()), sec1.size()),
                         OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Importing the key also decodes the point, so coordinates that are not on the curve fail here.
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(key);
}

}  // namespace

bool is_phone_key(std::string_view sec1) {
  return p256_public_key(sec1) != nullptr;
}

std::optional<std::string> decode_phone_key(std::string_view text) {
  auto bytes = tavlo::base64_decode(tavlo::trim_white_space(text));
  if (!bytes || !is_phone_key(*bytes)) return std::nullopt;
  return bytes;
}

bool phone_signature_verifies(std::string_view sec1, std::string_view message,
                              std::string_view der_signature) {
  PkeyPtr key = p256_public_key(sec1);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  // Compared with 1 exactly: a wrong signature gives 0, but other errors can give a negative
  // value, which would count as true.
  bool valid =
      context &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), bytes_of(der_signature), der_signature.size(),
                       bytes_of(message), message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace tavlod::security
