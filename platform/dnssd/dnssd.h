#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Advertising and finding services over DNS Service Discovery (Bonjour) through the system's
// DNS-SD service.
namespace platform::dnssd {

// A DNS-SD error code (kDNSServiceErr_*): 0 for success, negative for a failure.
using ErrorCode = int32_t;

// What `error` means for a person reading the log, with its number. Avahi's compatibility layer
// answers every call with kDNSServiceErr_Unknown when no avahi-daemon answers on the system bus.
std::string describe(ErrorCode error);

// The TXT record in DNS-SD wire form: for each entry in order, one length byte and the text
// "key=value". Each key must be plain ASCII without "=", and the whole entry at most 255 bytes;
// the result is empty when an entry breaks these rules.
std::string txt_record(const std::vector<std::pair<std::string, std::string>>& entries);

// Called from within `Registration::process_result` with the outcome of the registration and the
// instance name the system registered (which may differ from the one asked for).
using RegisterReply = std::function<void(ErrorCode error, std::string_view registered_name)>;

// One registered service. Destroying it withdraws the service. Used by one thread at a time.
class Registration {
 public:
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The descriptor that becomes readable when a result of the DNS-SD service is pending.
  int socket_fd() const;
  // Reads the pending result and runs the reply. A non-zero code means that the connection to
  // the DNS-SD service broke and the registration is gone.
  ErrorCode process_result();

 private:
  friend std::variant<std::unique_ptr<Registration>, ErrorCode> register_service(
      std::string_view name, std::string_view type, uint16_t port, std::string_view txt,
      RegisterReply reply);
  struct Impl;
  explicit Registration(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Registers the instance `name` of `type` (such as "_http._tcp") on `port` with the TXT record
// `txt` (wire form), on all interfaces, in the default domain and under this machine's host
// name. `name` must not contain NUL bytes. Gives the registration, or the error code of the
// DNS-SD service when it refused or could not be reached.
std::variant<std::unique_ptr<Registration>, ErrorCode> register_service(std::string_view name,
                                                                        std::string_view type,
                                                                        uint16_t port,
                                                                        std::string_view txt,
                                                                        RegisterReply reply);

// One service instance that a browse found and resolved.
struct FoundService {
  std::string name;  // the instance name
  std::string host;  // the host name its address is found under
  uint16_t port = 0;
  // Its TXT record's entries in the order of the record: key and value; an entry without "="
  // has an empty value.
  std::vector<std::pair<std::string, std::string>> txt;
};

// Called on the browser's thread with every service found and resolved so far, each time that set
// changes: a service is found, or one goes away.
using BrowseReply = std::function<void(const std::vector<FoundService>& services)>;

// A running browse for the instances of one service type in the default domain, with a thread of
// its own that finds them, resolves each once and reports the whole set on every change.
// Destroying it stops the browse and waits for the thread: no reply runs afterwards, so a reply
// must not destroy its own browser.
class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  friend std::variant<std::unique_ptr<Browser>, ErrorCode> browse(std::string_view type,
                                                                  BrowseReply reply);
  struct Impl;
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts browsing for `type` (such as "_http._tcp") on all interfaces. Gives the browser, or the
// error code of the DNS-SD service when it refused or could not be reached.
std::variant<std::unique_ptr<Browser>, ErrorCode> browse(std::string_view type, BrowseReply reply);

}  // namespace platform::dnssd
