/*
 * Runs a D-Bus daemon and an avahi-daemon of the tests' own, and publishes and browses services
 * through avahi's command-line tools. `start_bus` comes first: it refuses to run outside a
 * loopback-only network namespace and puts the bus address in the environment. `start_avahi` then
 * needs that bus, and `publish` and `browse` need the daemon. Configuration, logs and the bus
 * socket live in one temporary folder, which the destructor removes after stopping the processes.
 */
#include "tests/services/avahi.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/files.h"
#include "tests/services/child.h"

namespace tavlo::test_services {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 15s;
constexpr auto kBrowseLimit = 10s;

struct Captured {
  std::string out;
  int status = -1;  // as `stop` gives it
};

// Runs `argv` to its end (killed after `limit`): its standard output and how it ended.
Result<Captured> run_capture(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // Close-on-exec keeps these descriptors out of unrelated programs started meanwhile; one that
  // held the write end would delay the end of file the loop below waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error("pipe", errno);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn(argv, pipe_fds[1], devnull);
  ::close(pipe_fds[1]);
  ::close(devnull);
  // The parent's copy of the write end is closed by now, so the read end reports end of file once
  // the child and whatever inherited its output are done.
  if (!pid) {
    ::close(pipe_fds[0]);
    return pid.error();
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    // The remaining time is computed anew for each round, so a child that keeps printing can't
    // stretch the limit. Testing for 0 or less comes first because poll takes a negative timeout
    // as no limit at all.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  pid_t child = *pid;
  // Reached after end of file, a timeout or a read error alike; what was read so far is returned
  // with the status, so callers that care must check it.
  int status = stop(child);
  return Captured{std::move(output), status};
}

// Runs `argv` to its end; fails unless it exits with status 0.
Result<void> run_quietly(const std::vector<std::string>& argv) {
  auto ran = run_capture(argv, kStartLimit);
  if (!ran) return ran.error();
  if (ran->status != 0) return Error{argv[0] + " ended with status " + std::to_string(ran->status)};
  return {};
}

// The quoted strings of avahi-browse's TXT field ("a=1" "b=2"), still escaped.
std::vector<std::string> quoted_strings(std::string_view field) {
  std::vector<std::string> items;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '"') continue;
    std::string item;
    for (++i; i < field.size() && field[i] != '"'; ++i) {
      // Copies the backslash and moves on, so the next line takes the escaped character unseen by
      // the loop's test: an escaped quote doesn't end the item. The backslash stays for
      // `unescape_browse_text` to resolve.
      if (field[i] == '\\' && i + 1 < field.size()) item += field[i++];
      item += field[i];
    }
    items.push_back(std::move(item));
  }
  return items;
}

// `line` cut at every `separator`, empty parts included.
std::vector<std::string> split(std::string_view line, char separator) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = line.find(separator, start);
    parts.emplace_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// Answers true only when both checks pass: not the network namespace of process 1, as far as that
// can be read, and no interface but `lo`. A failure to read this process's namespace or the
// interface list counts as false.
bool in_private_network_namespace() {
  struct stat own {};
  struct stat first {};
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  // Unreadable for an unprivileged user, who runs the tests in a user namespace of its own.
  if (::stat("/proc/1/ns/net", &first) == 0 && own.st_dev == first.st_dev &&
      own.st_ino == first.st_ino) {
    return false;
  }
  // And whatever namespace this is, nothing in it may reach another machine.
  struct if_nameindex* interfaces = ::if_nameindex();
  if (!interfaces) return false;
  bool loopback_only = true;
  // The array ends with an entry whose index is 0.
  for (auto* entry = interfaces; entry->if_index != 0; ++entry) {
    if (std::strcmp(entry->if_name, "lo") != 0) loopback_only = false;
  }
  ::if_freenameindex(interfaces);
  return loopback_only;
}

std::string unescape_browse_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // avahi writes some bytes as a backslash and three decimal digits, not octal: `\032` is 32, a
    // space. This form is tested first, as the next branch would take the same text for an escaped
    // '0' followed by "32".
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(text[i + 1]) &&
        std::isdigit(text[i + 2]) && std::isdigit(text[i + 3])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3))));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

PrivateAvahi::PrivateAvahi() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavlo-avahi-XXXXXX").string();
  // `mkdtemp` replaces the X's in place. On failure `dir_` stays empty, which `start_bus` reports
  // and the destructor takes as nothing to remove.
  if (::mkdtemp(pattern.data())) dir_ = pattern;
}

PrivateAvahi::~PrivateAvahi() {
  // Stopped in reverse order of dependence: the publishers talk to avahi, and avahi to the bus.
  // The folder goes last, as it holds the bus socket and the logs.
  unpublish();
  stop_avahi();
  stop(bus_pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Result<void> PrivateAvahi::start_bus() {
  if (!in_private_network_namespace()) {
    return Error{"refusing to start D-Bus and avahi outside a private network namespace"};
  }
  if (dir_.empty()) return Error{"no temporary folder"};
  const std::string socket = dir_ + "/bus";
  auto written = write_file_atomic(dir_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
  if (!written) return written.error();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error("pipe", errno);
  // `--nofork` below keeps the daemon in the process that was spawned, so `*pid` is the one to
  // stop later. Its standard output is the pipe, where `--print-address` writes, and its errors go
  // to this log.
  int log = ::open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto pid =
      spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address"},
            pipe_fds[1], log);
  ::close(pipe_fds[1]);
  ::close(log);
  if (!pid) {
    ::close(pipe_fds[0]);
    return pid.error();
  }
  // Stored before the wait for the address, so the destructor stops the daemon even when that wait
  // fails.
  bus_pid_ = *pid;
  // The address is printed once the bus listens.
  std::string address;
  pollfd readable{pipe_fds[0], POLLIN, 0};
  // The address may arrive in pieces, so reading goes on until a newline. The limit applies to
  // each wait for more output, not to the whole loop.
  while (address.find('\n') == std::string::npos &&
         ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) >
             0) {
    char buffer[512];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    address.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  auto end = address.find('\n');
  if (end == std::string::npos) return Error{"dbus-daemon printed no address"};
  // Cuts the newline and anything after it. The variable set next is the one D-Bus clients consult
  // for the system bus, so it must be in place before avahi-daemon or its tools start.
  address.resize(end);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  return {};
}

Result<void> PrivateAvahi::start_avahi() {
  if (bus_pid_ <= 0) return Error{"start the bus first"};
  // avahi-daemon multicasts; here the only interface is loopback, which must allow it.
  if (auto up = run_quietly({"ip", "link", "set", "lo", "multicast", "on"}); !up) return up;
  auto written = write_file_atomic(dir_ + "/avahi.conf",
                                   "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                   "enable-dbus=yes\n[publish]\npublish-hinfo=no\n"
                                   "publish-workstation=no\n");
  if (!written) return written.error();

  const std::string log_path = dir_ + "/avahi.log";
  // Truncated because readiness is read from this log: the startup line of an earlier run would
  // otherwise count for the new daemon.
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // avahi-daemon keeps its pid file and socket in a fixed folder under /run: a private mount of
  // /run keeps them from those of any other avahi-daemon on this machine.
  auto pid = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot "
                    "--no-rlimits --no-proc-title -f \"$0\"",
                    dir_ + "/avahi.conf"},
                   log, log);
  ::close(log);
  if (!pid) return pid.error();
  // This is avahi-daemon's own process: `unshare` runs the shell in place and the shell's `exec`
  // replaces it in turn. The configuration path reaches the script as `$0`, so it needs no quoting
  // within the script text.
  avahi_pid_ = *pid;

  // Waits for the log line, not just for a running process. The two failures are told apart,
  // daemon gone or still not ready after the limit, and both carry the log.
  auto started = wait_serving(
      avahi_pid_,
      [this] { return avahi_log().find("Server startup complete") != std::string::npos; },
      kStartLimit);
  if (started == Readiness::serving) return {};
  if (started == Readiness::ended) return Error{"avahi-daemon ended: " + avahi_log()};
  return Error{"avahi-daemon did not start: " + avahi_log()};
}

void PrivateAvahi::stop_avahi() {
  stop(avahi_pid_);
}

// `avahi-publish` announces the service for as long as it runs, so the process is kept in
// `publishers_` and `unpublish` withdraws the service by stopping it. Success means only that the
// program was started; use `browse_until` to wait until the service can be seen.
Result<void> PrivateAvahi::publish(std::string_view type, const Service& service) {
  std::vector<std::string> argv = {"avahi-publish", "-s", service.name, std::string(type),
                                   std::to_string(service.port)};
  argv.insert(argv.end(), service.txt.begin(), service.txt.end());
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn(argv, devnull, devnull);
  ::close(devnull);
  if (!pid) return pid.error();
  publishers_.push_back(*pid);
  return {};
}

void PrivateAvahi::unpublish() {
  for (pid_t& pid : publishers_) stop(pid);
  publishers_.clear();
}

std::string PrivateAvahi::avahi_log() const {
  auto file = read_file(dir_ + "/avahi.log");
  return file.bytes;
}

std::vector<PrivateAvahi::Service> PrivateAvahi::browse(std::string_view type) const {
  // The options ask for resolved services (`-r`) in parsable form (`-p`), and for an exit once the
  // known ones are listed (`-t`). A failure to run the tool looks the same as finding nothing: an
  // empty list.
  auto browsed = run_capture({"avahi-browse", "-rpt", std::string(type)}, kBrowseLimit);
  std::vector<Service> services;
  if (!browsed) return services;
  std::istringstream lines(browsed->out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines starting with `=` are resolved and carry host, port and TXT; other events are
    // skipped. Fields count from 0: name 3, host 6, port 8, TXT from 9 on.
    if (!line.starts_with("=;")) continue;
    auto fields = split(line, ';');
    if (fields.size() < 10) continue;
    Service service;
    service.name = unescape_browse_text(fields[3]);
    service.host = fields[6];
    service.port = static_cast<uint16_t>(std::stoul(fields[8]));
    std::string txt_field = fields[9];
    // TXT values may contain ';' themselves, so the pieces after field 9 are joined again:
    // `"a=1;2"` was cut into `"a=1` and `2"`.
    for (size_t i = 10; i < fields.size(); ++i) txt_field += ";" + fields[i];
    // avahi lists the entries last first.
    for (const auto& item : quoted_strings(txt_field)) {
      // Inserting at the front turns avahi's order back into the one given to `publish`.
      service.txt.insert(service.txt.begin(), unescape_browse_text(item));
    }
    services.push_back(std::move(service));
  }
  return services;
}

std::vector<PrivateAvahi::Service> PrivateAvahi::browse_until(
    std::string_view type, const std::function<bool(const std::vector<Service>&)>& done,
    std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto services = browse(type);
    // The deadline is checked after a browse, so `done` sees at least one list, and a slow last
    // browse can run past `limit`. The last list is returned even when `done` refused it; callers
    // must check what they got.
    if (done(services) || std::chrono::steady_clock::now() > deadline) return services;
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace tavlo::test_services
