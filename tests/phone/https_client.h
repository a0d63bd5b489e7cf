#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct ssl_st;

namespace tavlo::phone {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;
  HeaderList headers;  // as received
  std::string body;    // as received (not decompressed)

  // The first value of `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// The pin a phone keeps for the Mac: SHA-256 of the 65-byte uncompressed public point of the
// certificate's P-256 key, in lower-case hex. Nothing for another kind of certificate.
std::optional<std::string> certificate_pin(std::string_view certificate_der);
// The pin of the certificate the server showed on an established TLS connection; "" when it
// showed none or not a P-256 one.
std::string peer_pin(ssl_st* ssl);

// A phone's HTTP/1.1 connection to the daemon, over TLS with pin checking or (for the loopback
// router) plain. Requests go out one after another on the one kept-alive connection.
// Not thread-safe: one test thread drives it. Reads and writes time out after 30 s, so a test
// never hangs on a silent server.
class HttpsClient {
 public:
  struct TlsOptions {
    // When set, the handshake fails unless the server's certificate has this pin.
    std::optional<std::string> pin;
    // Highest and lowest protocol version offered: 0x0303 is TLS 1.2, 0x0304 TLS 1.3.
    int min_version = 0x0303;
    int max_version = 0x0304;
    // Protocols offered in ALPN, in order; empty offers none.
    std::vector<std::string> alpn{"http/1.1"};
    // The loopback address the connection comes from ("127.0.0.2": another phone as the server
    // sees it); the system's choice when empty.
    std::string source;
  };

  static Result<std::unique_ptr<HttpsClient>> connect_tls(uint16_t port, TlsOptions options);
  static Result<std::unique_ptr<HttpsClient>> connect_tls(uint16_t port) {
    return connect_tls(port, TlsOptions{});
  }
  static Result<std::unique_ptr<HttpsClient>> connect_plain(uint16_t port);
  ~HttpsClient();

  // Sends one request (with `content-length` when it has a body) and reads the whole reply. A
  // HEAD request's reply has no body whatever its `content-length` says.
  Result<HttpReply> request(std::string_view method, std::string_view target,
                            const HeaderList& headers = {}, std::string_view body = {});

  // Sends `bytes` as they are (a head that declares a body it never sends, say) and reads one
  // reply, waiting at most `wait` for each piece of it.
  Result<HttpReply> exchange_raw(std::string_view bytes, std::chrono::seconds wait);

  // What the handshake settled (TLS only): "TLSv1.3" or "TLSv1.2", the ALPN protocol ("" for
  // none) and the server's pin.
  std::string tls_version() const;
  std::string alpn() const;
  std::string server_pin() const;

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::phone
