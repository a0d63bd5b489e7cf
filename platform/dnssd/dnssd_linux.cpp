/*
 * Registers and browses services through the C interface of dns_sd.h, whose callbacks find their
 * state through a context pointer into a heap-allocated `Impl`. A registration has no thread: its
 * owner polls `socket_fd` and calls `process_result`, which runs `on_reply`. A browse has a thread
 * in `run`: `on_browse` lists an instance and starts resolving it, `on_resolve` fills in its
 * details, and both set `changed` when the set to report differs. `run` then passes the resolved
 * instances to the reply.
 */
#include "platform/dnssd/dnssd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <thread>

#include <dns_sd.h>

namespace platform::dnssd {
namespace {

// Avahi's compatibility layer prints a multi-line notice about itself to standard error on its
// first use, which would land in the daemon's log file. Set before main, while the process has
// one thread: setenv may not run beside other threads' getenv.
[[maybe_unused]] const bool kQuietLibraryNotice = ::setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;

}  // namespace

// Its address is the context of the DNS-SD callback, so it must stay put while `ref` is live. The
// destructor gives up `ref` before the members, `reply` among them, are destroyed.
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
    // A string_view must not be built from a null pointer, so a missing name becomes an empty
    // view.
    if (impl->reply) impl->reply(error, name ? std::string_view(name) : std::string_view());
  }
};

std::string txt_record(const std::vector<std::pair<std::string, std::string>>& entries) {
  TXTRecordRef record;
  // With no buffer given, the library allocates the record's storage itself. That is why the bytes
  // are copied out before TXTRecordDeallocate, which runs for a refused record too.
  TXTRecordCreate(&record, 0, nullptr);
  std::string bytes;
  bool valid = true;
  // The size counts the "=": key "k" with 253 bytes of value makes 1 + 1 + 253 = 255 and passes,
  // one byte more is refused. Checking this first also keeps the cast of the value's size to
  // uint8_t from cutting it.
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

std::string describe(ErrorCode error) {
  std::string number = "error " + std::to_string(error);
  switch (error) {
    case kDNSServiceErr_Unknown:
      return "no Avahi daemon answers (" + number + ")";
    case kDNSServiceErr_NameConflict:
      return "the name is taken on this network (" + number + ")";
    case kDNSServiceErr_BadParam:
      return "the service's name, type or TXT record was refused (" + number + ")";
    default:
      return number;
  }
}

Registration::Registration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registration::~Registration() = default;

int Registration::socket_fd() const {
  return DNSServiceRefSockFD(impl_->ref);
}

ErrorCode Registration::process_result() {
  DNSServiceErrorType result = DNSServiceProcessResult(impl_->ref);
  // `on_reply` runs inside the call above, so the flag is already up to date here. It is never
  // cleared: once the connection is lost, each later call fails as well.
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
  // The library takes the length as 16 bits, so a longer record would be cut by the cast below.
  if (txt.size() > UINT16_MAX) return ErrorCode{kDNSServiceErr_BadParam};
  auto impl = std::make_unique<Registration::Impl>();
  impl->reply = std::move(reply);
  // A string_view need not end in a NUL, which the C interface requires, hence the copies.
  const std::string name_text(name);
  const std::string type_text(type);
  DNSServiceErrorType result = DNSServiceRegister(
      &impl->ref, 0, 0, name_text.c_str(), type_text.c_str(), nullptr, nullptr, htons(port),
      static_cast<uint16_t>(txt.size()), txt.data(), &Registration::Impl::on_reply, impl.get());
  if (result != kDNSServiceErr_NoError) {
    // After a failure there is no reference to give up, and a null `ref` keeps the destructor from
    // trying.
    impl->ref = nullptr;
    return ErrorCode{result};
  }
  return std::unique_ptr<Registration>(new Registration(std::move(impl)));
}

// The browse runs on its own thread, which alone touches the DNS-SD references and the instance
// list; the pipe's write end is how the owner tells it to stop.
struct Browser::Impl {
  // One instance the browse reported, resolved once.
  struct Instance {
    // `on_resolve` receives only the instance as its context and reaches `changed` through this.
    Impl* owner = nullptr;
    std::string name, type, domain;
    uint32_t interface = 0;
    // Set only while a resolve is under way; `run` polls just the instances that have one.
    DNSServiceRef resolver = nullptr;
    bool resolved = false;
    FoundService found;
  };

  BrowseReply reply;
  DNSServiceRef browser = nullptr;
  // A list, because resolve contexts and the `waiting` pointers in `run` hold addresses of its
  // elements, which must survive other instances coming and going.
  std::list<Instance> instances;
  int stop_read = -1;
  int stop_write = -1;
  bool changed = false;
  std::thread thread;

  ~Impl() {
    // The thread must end before the references are released, since it uses them without a lock.
    // `run` polls without a timeout, so the byte in the pipe is what wakes it. No thread exists
    // yet when `browse` fails early.
    if (thread.joinable()) {
      char stop = 1;
      (void)!::write(stop_write, &stop, 1);
      thread.join();
    }
    for (auto& instance : instances) {
      if (instance.resolver) DNSServiceRefDeallocate(instance.resolver);
    }
    if (browser) DNSServiceRefDeallocate(browser);
    for (int fd : {stop_read, stop_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface,
                                  DNSServiceErrorType error, const char* name, const char* type,
                                  const char* domain, void* context) {
    auto* impl = static_cast<Impl*>(context);
    if (error != kDNSServiceErr_NoError || !name || !type || !domain) return;
    // The interface is part of the identity, so a service seen on two interfaces is two instances,
    // resolved and reported separately.
    auto same = [&](const Instance& instance) {
      return instance.name == name && instance.type == type && instance.domain == domain &&
             instance.interface == interface;
    };
    auto known = std::find_if(impl->instances.begin(), impl->instances.end(), same);
    if (!(flags & kDNSServiceFlagsAdd)) {
      if (known == impl->instances.end()) return;
      if (known->resolver) DNSServiceRefDeallocate(known->resolver);
      // Losing an instance that never resolved does not alter what was reported, so it causes no
      // new report.
      impl->changed = impl->changed || known->resolved;
      impl->instances.erase(known);
      return;
    }
    if (known != impl->instances.end()) return;
    // The instance goes into the list before the resolve starts, so that the address passed as
    // context is its final one.
    auto& instance = impl->instances.emplace_back();
    instance.owner = impl;
    instance.name = name;
    instance.type = type;
    instance.domain = domain;
    instance.interface = interface;
    if (DNSServiceResolve(&instance.resolver, 0, interface, name, type, domain, &on_resolve,
                          &instance) != kDNSServiceErr_NoError) {
      instance.resolver = nullptr;
    }
  }

  static void DNSSD_API on_resolve(DNSServiceRef, DNSServiceFlags, uint32_t,
                                   DNSServiceErrorType error, const char*, const char* host,
                                   uint16_t port, uint16_t txt_length, const unsigned char* txt,
                                   void* context) {
    auto& instance = *static_cast<Instance*>(context);
    // Resolved once; the reference goes after its processing returns (see `run`).
    if (instance.resolved || error != kDNSServiceErr_NoError) return;
    instance.resolved = true;
    instance.found.name = instance.name;
    instance.found.host = host ? host : "";
    instance.found.port = ntohs(port);
    uint16_t count = TXTRecordGetCount(txt_length, txt);
    for (uint16_t i = 0; i < count; ++i) {
      // An entry holds at most 255 bytes, so its key and the closing NUL fit.
      char key[256];
      uint8_t value_length = 0;
      const void* value = nullptr;
      if (TXTRecordGetItemAtIndex(txt_length, txt, i, sizeof key, key, &value_length, &value) !=
          kDNSServiceErr_NoError) {
        continue;
      }
      instance.found.txt.emplace_back(
          key, value ? std::string(static_cast<const char*>(value), value_length) : "");
    }
    instance.owner->changed = true;
  }

  void report() {
    std::vector<FoundService> found;
    for (const auto& instance : instances) {
      if (instance.resolved) found.push_back(instance.found);
    }
    if (reply) reply(found);
  }

  void run() {
    for (;;) {
      // The first two entries are the stop pipe and the browse; the resolver of `waiting[i]` is at
      // `i + 2`. Both lists are rebuilt each round because the callbacks add, finish and remove
      // instances.
      std::vector<pollfd> fds{{stop_read, POLLIN, 0}, {DNSServiceRefSockFD(browser), POLLIN, 0}};
      std::vector<Instance*> waiting;
      for (auto& instance : instances) {
        if (!instance.resolver) continue;
        fds.push_back({DNSServiceRefSockFD(instance.resolver), POLLIN, 0});
        waiting.push_back(&instance);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping comes before pending results, so no further report starts once the stop is seen.
      if (fds[0].revents) return;
      // Resolvers first: processing the browse may remove instances.
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!fds[i + 2].revents) continue;
        Instance& instance = *waiting[i];
        bool broken = DNSServiceProcessResult(instance.resolver) != kDNSServiceErr_NoError;
        // A resolve answered with an error while the connection holds keeps its reference and goes
        // on waiting. Releasing it here rather than in `on_resolve` avoids freeing a reference the
        // library is still processing.
        if (instance.resolved || broken) {
          DNSServiceRefDeallocate(instance.resolver);
          instance.resolver = nullptr;
        }
      }
      if (fds[1].revents) {
        // A lost DNS-SD service ends the browse: nothing is found any more.
        if (DNSServiceProcessResult(browser) != kDNSServiceErr_NoError) {
          // Noted before the list is cleared: the final, empty report is sent only if some
          // instance had resolved.
          bool had = std::any_of(instances.begin(), instances.end(),
                                 [](const Instance& instance) { return instance.resolved; });
          for (auto& instance : instances) {
            if (instance.resolver) DNSServiceRefDeallocate(instance.resolver);
          }
          instances.clear();
          if (had) report();
          return;
        }
      }
      // Several changes in one round lead to a single report.
      if (changed) {
        changed = false;
        report();
      }
    }
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() = default;

std::variant<std::unique_ptr<Browser>, ErrorCode> browse(std::string_view type, BrowseReply reply) {
  auto impl = std::make_unique<Browser::Impl>();
  impl->reply = std::move(reply);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ErrorCode{kDNSServiceErr_NoMemory};
  impl->stop_read = pipe_fds[0];
  impl->stop_write = pipe_fds[1];
  const std::string type_text(type);
  DNSServiceErrorType result = DNSServiceBrowse(&impl->browser, 0, 0, type_text.c_str(), nullptr,
                                                &Browser::Impl::on_browse, impl.get());
  if (result != kDNSServiceErr_NoError) {
    impl->browser = nullptr;
    return ErrorCode{result};
  }
  // Started last, when the pipe and `browser` are set, since the thread reads them without a lock.
  // The raw pointer stays valid because the destructor of `Impl` joins the thread.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

}  // namespace platform::dnssd
