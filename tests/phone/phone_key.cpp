/*
 * Plays the phone's side of the cryptography with OpenSSL: it holds a generated P-256 key, exports
 * its public point and signs messages. The free functions below need no key object; they compute
 * the texts and codes that both sides must agree on. Apart from key generation, which throws,
 * failures come back as empty strings.
 */
#include "tests/phone/phone_key.h"

#include <cstdlib>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/encoding.h"

namespace tavlo::phone {

// Sole owner of the OpenSSL key; freeing a null key is harmless, so a failed generation needs no
// special case.
struct PhoneKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

PhoneKey::PhoneKey() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  if (!impl_->key) throw std::runtime_error("P-256 key generation failed");
}

// A moved-from key has no Impl, so it may only be assigned to or destroyed.
PhoneKey::PhoneKey(PhoneKey&&) noexcept = default;
PhoneKey& PhoneKey::operator=(PhoneKey&&) noexcept = default;
PhoneKey::~PhoneKey() = default;

std::string PhoneKey::public_point(bool compressed) const {
  // The encoded-point format is a parameter of the key; set it on a copy so this key stays as is.
  EVP_PKEY* copy = EVP_PKEY_dup(impl_->key);
  // OSSL_PARAM takes a non-const char pointer, hence the local arrays; they must live until the
  // parameters have been set. The size 0 below makes OpenSSL measure the string itself.
  char format[] = "compressed";
  char uncompressed[] = "uncompressed";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       compressed ? format : uncompressed, 0),
      OSSL_PARAM_construct_end()};
  unsigned char* encoded = nullptr;
  std::size_t length = 0;
  if (copy && EVP_PKEY_set_params(copy, params) == 1) {
    length = EVP_PKEY_get1_encoded_public_key(copy, &encoded);
  }
  std::string point(reinterpret_cast<char*>(encoded), length);
  OPENSSL_free(encoded);
  EVP_PKEY_free(copy);
  return point;
}

std::string PhoneKey::public_key_base64() const {
  return base64_encode(public_point());
}

std::string PhoneKey::sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature;
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // The first EVP_DigestSign call, without a buffer, reports only the largest possible size. A DER
  // signature varies in length, so the string is cut to the real size after the second call.
  if (context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(context, nullptr, &length, bytes, message.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       message.size()) == 1) {
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(context);
  return signature;
}

std::string PhoneKey::sign_base64(std::string_view message) const {
  return base64_encode(sign(message));
}

std::string elevation_challenge(std::string_view device_id, int64_t timestamp) {
  return "elevate:" + std::string(device_id) + ":" + std::to_string(timestamp);
}

std::string expected_pairing_code(std::string_view nonce_base64, std::string_view pin) {
  auto key = base64_decode(nonce_base64);
  if (!key) return {};
  auto digest = hmac_sha256(*key, pin);
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  uint32_t value = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                   uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
  // Leading zeros are lost here and restored below: digest bytes 00 0F 42 47 give 1000007, the
  // remainder is 7, and the code is "000007". The remainder has at most six digits, so the padding
  // length cannot go negative.
  std::string code = std::to_string(value % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

std::string invite_proof(std::string_view secret_base64url, std::string_view public_point) {
  auto secret = base64url_decode(secret_base64url);
  if (!secret) return {};
  return base64_encode(to_string(hmac_sha256(*secret, public_point)));
}

}  // namespace tavlo::phone
