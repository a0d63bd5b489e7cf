#include "platform/dnssd/dnssd.h"

#include <arpa/inet.h>
#include <cstdlib>

#include <dns_sd.h>

namespace platform::dnssd {
namespace {

// Avahi's compatibility layer prints a multi-line notice about itself to standard error on its
// first use, which would land in the daemon's log file. Set before main, while the process has
// one thread: setenv may not run beside other threads' getenv.
[[maybe_unused]] const bool kQuietLibraryNotice = ::setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;

}  // namespace

struct Registration::Impl {
  DNSServiceRef ref = nullptr;
  RegisterReply reply;
  // Avahi's layer reports a lost connection to avahi-daemon through the reply, as an unknown
  // error, and then never registers again by itself, where callers expect processing to fail.
  bool connection_lost = false;

  ~Impl() {
    if (ref) DNSServiceRefDeallocate(ref);
  }

  static void DNSSD_API on_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                 const char* name, const char*, const char*, void* context) {
    auto* impl = static_cast<Impl*>(context);
    if (error == kDNSServiceErr_Unknown) impl->connection_lost = true;
    if (impl->reply) impl->reply(error, name ? std::string_view(name) : std::string_view());
  }
};

std::string txt_record(const std::vector<std::pair<std::string, std::string>>& entries) {
  TXTRecordRef record;
  TXTRecordCreate(&record, 0, nullptr);
  std::string bytes;
  bool valid = true;
  for (const auto& [key, value] : entries) {
    // The library takes the key as a C string, so a NUL would cut it short unnoticed.
    if (key.find('\0') != std::string::npos || key.size() + 1 + value.size() > 255 ||
        TXTRecordSetValue(&record, key.c_str(), static_cast<uint8_t>(value.size()), value.data()) !=
            kDNSServiceErr_NoError) {
      valid = false;
      break;
    }
  }
  if (valid) {
    bytes.assign(static_cast<const char*>(TXTRecordGetBytesPtr(&record)),
                 TXTRecordGetLength(&record));
  }
  TXTRecordDeallocate(&record);
  return bytes;
}

Registration::Registration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registration::~Registration() = default;

int Registration::socket_fd() const {
  return DNSServiceRefSockFD(impl_->ref);
}

ErrorCode Registration::process_result() {
  DNSServiceErrorType result = DNSServiceProcessResult(impl_->ref);
  if (result == kDNSServiceErr_NoError && impl_->connection_lost) {
    return kDNSServiceErr_Unknown;
  }
  return result;
}

std::variant<std::unique_ptr<Registration>, ErrorCode> register_service(std::string_view name,
                                                                        std::string_view type,
                                                                        uint16_t port,
                                                                        std::string_view txt,
                                                                        RegisterReply reply) {
  if (txt.size() > UINT16_MAX) return ErrorCode{kDNSServiceErr_BadParam};
  auto impl = std::make_unique<Registration::Impl>();
  impl->reply = std::move(reply);
  const std::string name_text(name);
  const std::string type_text(type);
  DNSServiceErrorType result = DNSServiceRegister(
      &impl->ref, 0, 0, name_text.c_str(), type_text.c_str(), nullptr, nullptr, htons(port),
      static_cast<uint16_t>(txt.size()), txt.data(), &Registration::Impl::on_reply, impl.get());
  if (result != kDNSServiceErr_NoError) {
    impl->ref = nullptr;
    return ErrorCode{result};
  }
  return std::unique_ptr<Registration>(new Registration(std::move(impl)));
}

}  // namespace platform::dnssd
