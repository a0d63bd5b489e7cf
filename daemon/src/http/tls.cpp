/*
 * Sets up an OpenSSL server context step by step: protocol versions, cipher suites, groups, then
 * the certificate, its key and the ALPN callback. The first step that fails ends the setup, and
 * openssl_error turns OpenSSL's error queue into the returned message. The context is handed out
 * only when complete.
 */
#include "daemon/src/http/tls.h"

#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

namespace tavlod::http {

namespace {

// In order of preference. With a P-256 key only the TLS 1.3 suites and the ECDHE-ECDSA ones can
// be negotiated; the ECDHE-RSA ones stay listed so the set is the same whatever the key.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.2 suites have their own list because OpenSSL configures them through a separate call from
// the TLS 1.3 ones.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// In order of preference. A client that asks for other protocols alone gets no ALPN answer and
// speaks HTTP/1.1 rather than failing the handshake.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  unsigned char* selected = nullptr;
  // The server's list comes first, so its order decides: a client offering "http/1.1" before "h2"
  // still gets "h2". Without a match `selected` may still be set, so only the return value tells.
  if (SSL_select_next_proto(&selected, out_length, kAlpn, sizeof(kAlpn), in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

tavlo::Error openssl_error(const char* what) {
  // Takes the oldest queued error, then drops the rest so that they cannot be blamed on a later
  // call. With an empty queue the code is 0 and the message is `what` alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    message += ": ";
    message += text;
  }
  return tavlo::Error{message};
}

}  // namespace

tavlo::Result<std::shared_ptr<boost::asio::ssl::context>> server_context(std::string_view cert_der,
                                                                         std::string_view key_der) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // The error queue belongs to the thread, so leftovers from earlier calls could otherwise end up
  // in a message from here.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return openssl_error("protocol versions");
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return openssl_error("cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return openssl_error("key-exchange groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // d2i_X509 advances the pointer it is given, hence a local one.
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &cert_bytes, long(cert_der.size()));
  if (!cert) return openssl_error("invalid certificate");
  int used = SSL_CTX_use_certificate(ctx, cert);
  // The context holds its own reference, so ours is released before the result is checked, on
  // success and failure alike. The key below is handled the same way.
  X509_free(cert);
  if (used != 1) return openssl_error("certificate rejected");

  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, long(key_der.size()));
  if (!key) return openssl_error("invalid private key");
  used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return openssl_error("private key rejected");
  // Compares the two loaded parts, so it has to come after both.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return openssl_error("the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

}  // namespace tavlod::http
