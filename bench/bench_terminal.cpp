// Throughput of a terminal's output through the terminal server to a client, and on through the
// real daemon's /ws/terminal bridge to a phone's WebSocket over TLS, against reading the same
// command's output straight from a pseudo-terminal, in one run; the source is `cat` of a file on
// a terminal without output processing, which fills the terminal as fast as it takes bytes, so the
// road, not the source, sets the pace. Then the time from a keystroke to its echo, typed into
// `cat` on a raw terminal, through the daemon against straight on a pseudo-terminal, the two in
// turn, with the times each program went to sleep and was woken per key; and the same for an
// echo written in two pieces a moment apart.
//
//   bench_terminal [megabytes]   (default 100: `stty -opost; cat` of a 100 MB file)
//
// Runs itself in a network namespace of its own, so the daemon's and the terminal server's fixed
// ports never meet a running Tavlo.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/Backends/Pty.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "Mac/Terminal/TerminalServer.h"
#include "bench/blocking_ws.h"
#include "bench/free_port.h"
#include "bench/in_netns.h"
#include "bench/percentile.h"
#include "common/clock.h"
#include "common/frame.h"
#include "common/loopback.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/terminal_backend.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "bench-access-code";
constexpr const char* kDeviceId = "0000000000b1";
constexpr const char* kToken = "bench-token-of-a-phone-at-a-terminal-00000";
constexpr const char* kElevation = "bench-elevation-of-the-terminal-phone";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_terminal: %s\n", what.c_str());
  std::exit(1);
}

// Keystrokes typed first, untimed.
constexpr int kWarmUpKeystrokes = 20;

// A program run on the terminal to time echoes, and what ends each echo.
struct EchoProgram {
  const char* name;
  const char* command;
  int keystrokes;
  // Each echo is over once this has come back; 0: once the key itself has.
  char mark;
};
// Each byte typed comes straight back, once.
constexpr EchoProgram kCat{"keystroke echo", "stty raw -echo; echo re\"a\"dy; exec cat", 1000, 0};
// Each byte comes back, then a mark written apart a moment later, as a shell that redraws its
// line writes more than once per key: a sender that holds a small write until the one before is
// acknowledged delays the mark by the receiver's delayed acknowledgement.
constexpr EchoProgram kTwoWrites{
    "echo in two writes",
    "stty raw -echo; echo re\"a\"dy; exec python3 -c 'import os, time\n"
    "while True:\n"
    "  os.write(1, os.read(0, 1))\n"
    "  time.sleep(0.001)\n"
    "  os.write(1, b\"!\")'",
    500, '!'};

// The output source: `cat` of a file of `megabytes` of text lines. A program writing through stdio
// (base64, say) writes a line at a time to a terminal, which times the program instead of the road.
class Source {
 public:
  Source(const std::string& folder, int megabytes) : path_(folder + "/output.txt") {
    std::string line;
    for (int i = 0; i < 79; ++i) line += char('!' + i % 94);
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < megabytes; ++i) out.write(block.data(), std::streamsize(block.size()));
    if (!out.flush()) fail("can't write the output source " + path_);
  }

  std::string command() const { return "stty -opost; exec cat " + path_; }

 private:
  std::string path_;
};

// The times each thread of a process has gone to sleep (voluntary context switches, each ended by a
// wake-up) and been put off the processor (involuntary), and the processor time they took, read
// from /proc.
struct Switches {
  std::map<pid_t, long> voluntary;
  long involuntary = 0;
  long cpuTicks = 0;

  // Every thread of `pid` but `except`; with `name`, only the threads of that name.
  static Switches of(pid_t pid, pid_t except = -1, const std::string& name = "") {
    Switches out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      pid_t tid = std::atoi(task.path().filename().c_str());
      if (tid == except) continue;
      if (!name.empty()) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
      }
      out.add(tid, task.path());
    }
    return out;
  }

  // This process's thread `tid` alone.
  static Switches ofThread(pid_t tid) {
    Switches out;
    out.add(tid, "/proc/self/task/" + std::to_string(tid));
    return out;
  }

  long sleeps() const {
    long total = 0;
    for (const auto& [tid, count] : voluntary) total += count;
    return total;
  }

 private:
  void add(pid_t tid, const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key;
      long count = 0;
      fields >> key >> count;
      if (key == "voluntary_ctxt_switches:") voluntary[tid] = count;
      if (key == "nonvoluntary_ctxt_switches:") involuntary += count;
    }
    // utime and stime are the 14th and 15th fields, after the name in parentheses.
    std::string stat;
    std::getline(std::ifstream(task / "stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    cpuTicks += utime + stime;
  }
};

// The terminal server's thread, named so by this program, so that the phone's threads in the same
// process are told apart from it.
constexpr const char* kServerThread = "terminal-server";

// What moving the output cost a program: its sleeps and its processor time per megabyte.
struct Cost {
  double sleepsPerMegabyte = 0;
  double cpuMillisPerMegabyte = 0;
  double preemptedPerMegabyte = 0;

  static Cost between(const Switches& before, const Switches& after, std::size_t bytes) {
    double megabytes = double(bytes) / 1e6;
    double tickMillis = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    return {double(after.sleeps() - before.sleeps()) / megabytes,
            double(after.cpuTicks - before.cpuTicks) * tickMillis / megabytes,
            double(after.involuntary - before.involuntary) / megabytes};
  }
};

struct Run {
  std::size_t bytes = 0;
  double seconds = 0;
  Cost app;
  Cost phone;  // this process's other threads: the one driving the phone, and the runtime's
  Cost daemon;
  double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
};

// Sleeps and switches per key typed, from the sums of Switches over the keys.
struct WakesPerKey {
  double wakes = 0;      // sleeps (each ended by a wake-up), all threads together
  int threads = 0;       // threads that slept at least once every ten keys
  double preempted = 0;  // involuntary switches
};

// What a process's threads did over the keys typed so far.
struct SwitchTally {
  std::map<pid_t, long> voluntary;
  long involuntary = 0;
  int keys = 0;

  void add(const Switches& before, const Switches& after) {
    for (const auto& [tid, count] : after.voluntary) {
      auto was = before.voluntary.find(tid);
      voluntary[tid] += count - (was == before.voluntary.end() ? 0 : was->second);
    }
    involuntary += after.involuntary - before.involuntary;
    ++keys;
  }

  WakesPerKey perKey() const {
    WakesPerKey out;
    if (keys == 0) return out;
    for (const auto& [tid, count] : voluntary) {
      out.wakes += double(count) / keys;
      if (count * 10 >= keys) ++out.threads;
    }
    out.preempted = double(involuntary) / keys;
    return out;
  }
};

// Keystroke to echo, in microseconds.
struct Echoes {
  std::vector<double> micros;
  double percentile(double p) const { return tavlo::bench::percentile(micros, p); }
};

// The baseline: `cat` on a pseudo-terminal, typed into through the master side and read back
// from it.
class PtyEcho {
 public:
  explicit PtyEcho(const EchoProgram& program) : program_(program) {
    auto child = tavlo::Pty::spawn("/bin/sh", {"sh", "-c", program.command}, {"PATH=/usr/bin:/bin"},
                                   "/", 80, 24);
    if (!child) fail("can't start cat on a pseudo-terminal");
    child_ = *child;
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      ssize_t n = ::read(child_.master, buffer_, sizeof buffer_);
      if (n <= 0) fail("cat on a pseudo-terminal did not start");
      seen.append(buffer_, std::size_t(n));
    }
  }
  ~PtyEcho() {
    ::close(child_.master);
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
  }
  PtyEcho(const PtyEcho&) = delete;
  PtyEcho& operator=(const PtyEcho&) = delete;

  bool echo(char key) {
    if (::write(child_.master, &key, 1) != 1) return false;
    for (;;) {
      ssize_t n = ::read(child_.master, buffer_, sizeof buffer_);
      if (n <= 0) return false;
      char until = program_.mark ? program_.mark : key;
      if (std::string_view(buffer_, std::size_t(n)).find(until) != std::string_view::npos) {
        return true;
      }
    }
  }

 private:
  const EchoProgram& program_;
  tavlo::Pty::Child child_;
  char buffer_[4096];
};

// The app's terminal server on loopback, read and written on the calling thread as the daemon's
// bridge reaches it.
class BlockingTcp {
 public:
  static std::unique_ptr<BlockingTcp> connect(uint16_t port) {
    auto socket = std::unique_ptr<BlockingTcp>(new BlockingTcp());
    boost::system::error_code ec;
    socket->socket_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) fail("can't reach the terminal server: " + ec.message());
    socket->socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    return socket;
  }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // What the next read gets; nothing once the connection has ended.
  std::optional<std::string> read() {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(buffer_), ec);
    if (ec) return std::nullopt;
    return std::string(buffer_.data(), n);
  }

 private:
  BlockingTcp() : socket_(io_) {}

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::vector<char> buffer_ = std::vector<char>(262144);
};

// A terminal of the app's protocol over `Socket` (the daemon's WebSocket or the server's own
// port), driven on this thread as the baseline reads its pseudo-terminal: what is timed is the
// road, not the test phone's threads.
template <class Socket>
class PhoneTerminal {
 public:
  explicit PhoneTerminal(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  bool send(tavlo::TermMessage type, std::string_view payload) {
    auto frame = tavlo::encode_frame(uint8_t(type), payload);
    return frame && socket_->send(*frame);
  }
  // Sends the hello the server lets a connection in with.
  bool authenticate(const std::string& code) {
    return socket_->send(tavlo::loopback::hello_frame(code));
  }

  // Reads frames until one of `type`; false when the connection ends first.
  bool awaitFrame(tavlo::TermMessage type) {
    for (;;) {
      tavlo::Frame frame;
      if (!next(frame)) return false;
      if (frame.type == uint8_t(type)) return true;
    }
  }

  bool next(tavlo::Frame& frame) {
    while (reader_.next(frame) != tavlo::FrameReader::Status::kFrame) {
      auto message = socket_->read();
      if (!message) return false;
      reader_.append(*message);
    }
    return true;
  }

 private:
  std::unique_ptr<Socket> socket_;
  tavlo::FrameReader reader_{0xFFFFFFFFu};
};

// `cat` on a new terminal opened through the daemon.
class EchoTerminal {
 public:
  EchoTerminal(std::unique_ptr<tavlo::bench::BlockingWebSocket> socket, const EchoProgram& program)
      : terminal_(std::move(socket)), program_(program) {
    terminal_.send(tavlo::TermMessage::open, "{}");
    if (!terminal_.awaitFrame(tavlo::TermMessage::opened))
      fail("the terminal server opened no terminal");
    terminal_.send(tavlo::TermMessage::input, std::string(program.command) + "\n");
    if (!awaitOutput("ready")) fail("cat did not start on the terminal");
  }

  bool echo(char key) {
    std::string typed(1, key);
    return terminal_.send(tavlo::TermMessage::input, typed) &&
           awaitOutput(program_.mark ? std::string(1, program_.mark) : typed);
  }

 private:
  // Reads output until what came since the last call holds `needle`.
  bool awaitOutput(std::string_view needle) {
    for (;;) {
      tavlo::Frame frame;
      if (!terminal_.next(frame)) return false;
      if (frame.type != uint8_t(tavlo::TermMessage::output)) continue;
      output_ += frame.payload;
      if (output_.find(needle) != std::string::npos) {
        output_.clear();
        return true;
      }
    }
  }

  PhoneTerminal<tavlo::bench::BlockingWebSocket> terminal_;
  const EchoProgram& program_;
  std::string output_;
};

struct EchoPair {
  const EchoProgram* program;
  Echoes direct;
  Echoes daemon;
  // The terminal server's threads (all of this process's but the phone's, this one) and the
  // daemon's, over the keys typed through the daemon.
  SwitchTally app;
  SwitchTally terminalThread;  // the terminal server's own thread among them
  SwitchTally bridge;
};

// Types the same keys into both in turn, so that both meet the same load on the machine. The
// context switches are read outside the timed span, around each key typed through the daemon.
EchoPair timeEchoesInTurn(const EchoProgram& program, PtyEcho& direct, EchoTerminal& daemon,
                          pid_t daemonPid) {
  EchoPair pair{&program, {}, {}, {}, {}, {}};
  pid_t self = ::getpid();
  auto time = [](auto& road, char key, Echoes& into, bool timed) {
    auto before = Clock::now();
    if (!road.echo(key)) fail(std::string("no echo of '") + key + "'");
    if (timed) {
      into.micros.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
  };
  for (int i = 0; i < kWarmUpKeystrokes + program.keystrokes; ++i) {
    char key = char('a' + i % 26);
    bool timed = i >= kWarmUpKeystrokes;
    time(direct, key, pair.direct, timed);
    auto app = Switches::of(self, self);
    auto terminalThread = Switches::of(self, -1, kServerThread);
    auto bridge = Switches::of(daemonPid);
    time(daemon, key, pair.daemon, timed);
    if (timed) {
      pair.app.add(app, Switches::of(self, self));
      pair.terminalThread.add(terminalThread, Switches::of(self, -1, kServerThread));
      pair.bridge.add(bridge, Switches::of(daemonPid));
    }
  }
  return pair;
}

// The baseline: the command's output read straight from the pseudo-terminal's master side.
Run direct(const Source& source) {
  pid_t self = pid_t(::gettid());
  auto before = Switches::ofThread(self);
  auto start = Clock::now();
  auto child = tavlo::Pty::spawn("/bin/sh", {"sh", "-c", source.command()}, {"PATH=/usr/bin:/bin"},
                                 "/", 80, 24);
  if (!child) fail("can't start the command on a pseudo-terminal");
  Run run;
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = ::read(child->master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the command has ended
    run.bytes += std::size_t(n);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The reader's own cost: what reading the terminal alone takes.
  run.app = Cost::between(before, Switches::ofThread(self), run.bytes);
  ::close(child->master);
  ::waitpid(child->pid, nullptr, 0);
  return run;
}

// The same command typed into a new terminal of `terminal`, which has been let in: the output
// counted until the terminal ends with the command.
template <class Socket>
Run typed(PhoneTerminal<Socket>& terminal, const Source& source, pid_t daemonPid = -1) {
  terminal.send(tavlo::TermMessage::open, "{}");
  if (!terminal.awaitFrame(tavlo::TermMessage::opened))
    fail("the terminal server opened no terminal");
  auto appBefore = Switches::of(::getpid(), -1, kServerThread);
  auto allBefore = Switches::of(::getpid());
  auto daemonBefore = daemonPid > 0 ? Switches::of(daemonPid) : Switches{};
  auto start = Clock::now();
  terminal.send(tavlo::TermMessage::input, "exec sh -c '" + source.command() + "'\n");
  Run run;
  // The terminal ends with the command: its type 35 follows the last output.
  for (;;) {
    tavlo::Frame frame;
    if (!terminal.next(frame)) fail("the terminal did not end");
    if (frame.type == uint8_t(tavlo::TermMessage::output)) run.bytes += frame.payload.size();
    if (frame.type == uint8_t(tavlo::TermMessage::exited)) break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto appAfter = Switches::of(::getpid(), -1, kServerThread);
  run.app = Cost::between(appBefore, appAfter, run.bytes);
  auto all = Cost::between(allBefore, Switches::of(::getpid()), run.bytes);
  run.phone = {all.sleepsPerMegabyte - run.app.sleepsPerMegabyte,
               all.cpuMillisPerMegabyte - run.app.cpuMillisPerMegabyte,
               all.preemptedPerMegabyte - run.app.preemptedPerMegabyte};
  if (daemonPid > 0) run.daemon = Cost::between(daemonBefore, Switches::of(daemonPid), run.bytes);
  return run;
}

// A client of the terminal server on a port of its own, as the daemon's bridge connects.
Run throughServer(const Source& source) {
  uint16_t port = tavlo::bench::freePort();
  tavlo::TerminalServer server({port, [] { return std::string(kCode); }});
  server.start();
  PhoneTerminal<BlockingTcp> terminal(BlockingTcp::connect(port));
  terminal.authenticate(kCode);
  return typed(terminal, source);
}

struct ThroughDaemon {
  Run output;
  std::vector<EchoPair> echoes;
};

// A phone paired in `home`, elevated and allowed terminals, on its /ws/terminal WebSocket to the
// real daemon over TLS; the terminal server listens where the daemon's bridge goes, with the
// daemon's access code. The output, then the echoes, each on a WebSocket of its own.
ThroughDaemon throughDaemon(const Source& source, const std::string& home) {
  auto now = int64_t(tavlo::unix_now());
  tavlo::e2e::FixturePhone phone;
  phone.id = kDeviceId;
  phone.token = kToken;
  phone.shell = true;
  phone.last_seen = now;
  tavlo::e2e::write_paired_phones(home, {phone});
  tavlo::e2e::write_elevation_grants(home, {{kElevation, kDeviceId, now + 3600, now}});
  std::string code = tavlo::e2e::access_code_of(home);
  if (code.empty()) fail("the daemon gave no access code");

  tavlo::TerminalServer server({tavlo::loopback::kTerminalPort, [code] { return code; }});
  server.start();
  tavlo::testing::Daemon daemon(home);
  if (!daemon.wait_ready(tavlo::loopback::kDefaultPhonePort))
    fail("the daemon did not start: " + daemon.process().err());

  tavlo::bench::BlockingWebSocket::Headers headers = {
      {"authorization", std::string("Bearer ") + kToken}, {"x-elevation", kElevation}};
  ThroughDaemon result;
  {
    auto socket = tavlo::bench::BlockingWebSocket::connect(tavlo::loopback::kDefaultPhonePort,
                                                           "/ws/terminal", headers);
    if (!socket) fail("the daemon refused the terminal: " + socket.error().message);
    PhoneTerminal<tavlo::bench::BlockingWebSocket> flooded(std::move(*socket));
    result.output = typed(flooded, source, daemon.process().pid());
  }
  for (const EchoProgram* program : {&kCat, &kTwoWrites}) {
    auto typing = tavlo::bench::BlockingWebSocket::connect(tavlo::loopback::kDefaultPhonePort,
                                                           "/ws/terminal", headers);
    if (!typing) fail("the daemon refused the terminal: " + typing.error().message);
    EchoTerminal throughDaemon(std::move(*typing), *program);
    PtyEcho direct(*program);
    result.echoes.push_back(
        timeEchoesInTurn(*program, direct, throughDaemon, daemon.process().pid()));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
  if (megabytes <= 0) megabytes = 100;
  // A home of its own, so that the login shell reads no personal start-up files; the daemon keeps
  // its paired phone there too.
  tavlo::testing::TempDir home;
  // The local shell is what is measured, whatever terminal backends this machine has.
  tavlo::e2e::chooseBackend(home.path(), "shell");

  Source source(home.path(), megabytes);
  std::promise<void> named;
  boost::asio::post(tavlo::Runtime::shared().interactive(), [&] {
    ::pthread_setname_np(::pthread_self(), kServerThread);
    named.set_value();
  });
  named.get_future().wait();

  Run baseline = direct(source);
  Run served = throughServer(source);
  ThroughDaemon bridged = throughDaemon(source, home.path());

  auto line = [](const char* name, const Run& run) {
    std::printf("%-32s %10zu bytes in %7.3f s = %8.1f MB/s\n", name, run.bytes, run.seconds,
                run.megabytesPerSecond());
  };
  auto cost = [](const char* name, const Cost& cost) {
    std::printf("  %-30s %8.1f sleeps/MB, %6.2f ms CPU/MB, %5.1f preempted/MB\n", name,
                cost.sleepsPerMegabyte, cost.cpuMillisPerMegabyte, cost.preemptedPerMegabyte);
  };
  std::printf("command: %s (%d MB)\n", source.command().c_str(), megabytes);
  line("pty directly:", baseline);
  cost("the reader:", baseline.app);
  line("through the server:", served);
  cost("the server's thread:", served.app);
  cost("the phone:", served.phone);
  line("through the daemon over TLS:", bridged.output);
  cost("the server's thread:", bridged.output.app);
  cost("the phone:", bridged.output.phone);
  cost("the daemon:", bridged.output.daemon);
  std::printf("ratio server/direct:  %.2f\n",
              served.megabytesPerSecond() / baseline.megabytesPerSecond());
  std::printf("ratio daemon/direct:  %.2f (goal >= 0.8)\n",
              bridged.output.megabytesPerSecond() / baseline.megabytesPerSecond());
  for (const auto& echoes : bridged.echoes) {
    double direct50 = echoes.direct.percentile(0.5), direct99 = echoes.direct.percentile(0.99);
    double daemon50 = echoes.daemon.percentile(0.5), daemon99 = echoes.daemon.percentile(0.99);
    std::printf(
        "%s, %d keys:  pty directly p50 %.0f us p99 %.0f us; through the daemon p50 %.0f us "
        "p99 %.0f us\n",
        echoes.program->name, echoes.program->keystrokes, direct50, direct99, daemon50, daemon99);
    std::printf("ratio %s daemon/direct: p50 %.2fx, p99 %.2fx (goal <= 2x)\n", echoes.program->name,
                daemon50 / direct50, daemon99 / direct99);
    auto app = echoes.app.perKey(), bridge = echoes.bridge.perKey();
    auto terminalThread = echoes.terminalThread.perKey();
    std::printf(
        "%s, per key: app %.2f sleeps on %d thread(s) (%.2f on its terminal thread), %.2f "
        "preempted; daemon %.2f sleeps on %d thread(s), %.2f preempted\n",
        echoes.program->name, app.wakes, app.threads, terminalThread.wakes, app.preempted,
        bridge.wakes, bridge.threads, bridge.preempted);
  }
  return 0;
}
