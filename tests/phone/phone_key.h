#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavlo::phone {

// The phone's Secure Enclave key as our test phone plays it: a P-256 key pair that signs with
// ECDSA over SHA-256. Move-only; one thread at a time.
class PhoneKey {
 public:
  // A fresh key pair.
  PhoneKey();
  PhoneKey(PhoneKey&&) noexcept;
  PhoneKey& operator=(PhoneKey&&) noexcept;
  ~PhoneKey();

  // The public point in SEC1 form: 65 bytes uncompressed, or 33 compressed.
  std::string public_point(bool compressed = false) const;
  // What the phone sends as `seKey`: standard base64 of the uncompressed point.
  std::string public_key_base64() const;
  // The DER ECDSA signature over SHA-256 of `message`.
  std::string sign(std::string_view message) const;
  // The same as standard base64, as the phone sends signatures.
  std::string sign_base64(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The challenge the phone signs to elevate: "elevate:<device id>:<time stamp>".
std::string elevation_challenge(std::string_view device_id, int64_t timestamp);

// The code the phone expects the Mac to show for code pairing: HMAC-SHA256 keyed with the
// decoded `nonce` (standard base64) over the pin text, first four bytes big-endian, modulo one
// million, six digits. Empty when the nonce is not base64.
std::string expected_pairing_code(std::string_view nonce_base64, std::string_view pin);

// The proof of pairing by invite: standard base64 of HMAC-SHA256 keyed with the invite secret
// (URL-safe base64 from the QR link) over the raw SEC1 bytes of the phone's key. Empty when the
// secret is not URL-safe base64.
std::string invite_proof(std::string_view secret_base64url, std::string_view public_point);

}  // namespace tavlo::phone
