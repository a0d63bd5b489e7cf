#pragma once

#include <optional>
#include <string>
#include <string_view>

// The keys of paired phones: P-256 public keys of their Secure Enclave, sent as SEC1 points, and
// the ECDSA signatures they make.
namespace tavlod::security {

// Whether `sec1` is a point on P-256: the 65-byte uncompressed form or the 33-byte compressed one.
bool is_phone_key(std::string_view sec1);

// The phone's key text as it arrives (standard base64 of a SEC1 point, blanks around it ignored),
// decoded: nothing when it is not base64 of a P-256 point.
std::optional<std::string> decode_phone_key(std::string_view text);

// Whether `der_signature` is an ECDSA signature by the phone key `sec1` over the SHA-256 digest of
// `message`. OpenSSL takes only the strict DER form, with r and s in range.
bool phone_signature_verifies(std::string_view sec1, std::string_view message,
                              std::string_view der_signature);

}  // namespace tavlod::security
