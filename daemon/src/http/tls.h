#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"

namespace boost::asio::ssl {
class context;
}

namespace tavlod::http {

// The phone server's TLS configuration: TLS 1.3 and 1.2 only, our fixed cipher suites and
// key-exchange groups, the one-certificate chain and its P-256 key (both DER), no client
// certificates. Fails when OpenSSL rejects the certificate or the key.
tavlo::Result<std::shared_ptr<boost::asio::ssl::context>> server_context(std::string_view cert_der,
                                                                         std::string_view key_der);

}  // namespace tavlod::http
