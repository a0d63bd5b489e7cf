#include "Mac/Terminal/Backends/ShellSession.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

struct SentFrame {
  TermMessage type;
  std::string payload;
};

// A connection that records what sessions send it.
class RecordingConnection : public TerminalConnection {
 public:
  std::vector<SentFrame> frames;
  bool closed = false;
  bool congested = false;
  std::function<void()> onDrained;

  void send(TermMessage type, std::string_view payload) override {
    if (!closed) frames.push_back({type, std::string(payload)});
  }
  bool isClosed() const override { return closed; }
  void close() override { closed = true; }
  bool isCongested() const override { return congested; }
  void whenDrained(std::function<void()> drained) override { onDrained = std::move(drained); }

  std::string output() const {
    std::string out;
    for (const auto& f : frames)
      if (f.type == TermMessage::output) out += f.payload;
    return out;
  }
  const SentFrame* find(TermMessage type) const {
    for (const auto& f : frames)
      if (f.type == type) return &f;
    return nullptr;
  }
};

class RecordingHost : public TerminalSessionHost {
 public:
  int changes = 0;
  std::vector<std::string> endedIds;
  void changed() override { ++changes; }
  void ended(const TerminalSession& session) override { endedIds.push_back(session.id()); }
};

class ShellSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sessions_.clear();
    io_.run_for(100ms);
  }

  std::shared_ptr<ShellSession> make(std::vector<std::string> argv, int cols = 80, int rows = 24) {
    std::optional<ShellSession::Program> program;
    if (!argv.empty()) program = ShellSession::Program{argv.front(), argv};
    auto session =
        ShellSession::make(io_.get_executor(), cols, rows, host_, std::nullopt, std::move(program));
    if (session) sessions_.push_back(session);
    return session;
  }

  // Runs the terminal thread's work until `done` holds; false when 10 s pass first.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(10ms);
    }
    return true;
  }

  bool hasEnded(const std::shared_ptr<ShellSession>& session) {
    return std::find(host_->endedIds.begin(), host_->endedIds.end(), session->id()) !=
           host_->endedIds.end();
  }

  testing::TempHome temp_{/*withLogs=*/false};
  const std::filesystem::path home_ = temp_.path();
  boost::asio::io_context io_;
  // Keeps run_for() working between sessions.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::vector<std::shared_ptr<ShellSession>> sessions_;
};

TEST_F(ShellSessionTest, LoginShellStartsInHomeWithDashArgv0) {
  auto session = make({});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id().size(), 8u);
  EXPECT_EQ(session->id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(session->answersQueries());

  auto client = std::make_shared<RecordingConnection>();
  session->attach(client);
  session->write("echo \"argv0=$0\"; echo \"dir=$(pwd)\"\n");
  ASSERT_TRUE(runUntil([&] { return client->output().find("dir=/") != std::string::npos; }))
      << client->output();
  EXPECT_NE(client->output().find("argv0=-"), std::string::npos) << client->output();
  EXPECT_NE(client->output().find("dir=" + home_.string() + "\r"), std::string::npos)
      << client->output();
  EXPECT_EQ(session->cwd(), "~");
}

TEST_F(ShellSessionTest, ChildEnvironmentIsTheTerminals) {
  ::setenv("XPC_SERVICE_NAME", "app.service", 1);
  ::setenv("__CFBundleIdentifier", "com.example", 1);
  ::setenv("OP_BIOMETRIC_UNLOCK_ENABLED", "true", 1);
  ::setenv("TERM", "dumb", 1);
  for (const char* lang : {"", "de_DE.UTF-8"}) {
    if (*lang) {
      ::setenv("LANG", lang, 1);
    } else {
      ::unsetenv("LANG");
    }
    auto session = make({"/usr/bin/env"});
    ASSERT_TRUE(session);
    ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
    std::string env(session->scrollback());
    for (const char* expected :
         {"TERM=xterm-256color\r", "COLORTERM=truecolor\r", "TERM_PROGRAM=Tavlo\r"})
      EXPECT_NE(env.find(expected), std::string::npos) << expected << " in " << env;
    EXPECT_NE(env.find(std::string("LANG=") + (*lang ? lang : "en_US.UTF-8") + "\r"),
              std::string::npos)
        << env;
    EXPECT_NE(env.find("HOME=" + home_.string() + "\r"), std::string::npos) << env;
    EXPECT_NE(env.find("SHELL=/"), std::string::npos) << env;
    for (const char* removed : {"XPC_SERVICE_NAME", "__CFBundleIdentifier", "OP_BIOMETRIC"})
      EXPECT_EQ(env.find(removed), std::string::npos) << removed;
  }
  for (const char* name :
       {"XPC_SERVICE_NAME", "__CFBundleIdentifier", "OP_BIOMETRIC_UNLOCK_ENABLED", "LANG"})
    ::unsetenv(name);
}

TEST_F(ShellSessionTest, ExitCodeIsReportedAndTheClientClosed) {
  struct Case {
    const char* script;
    int code;
  };
  for (Case c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 137}, Case{"exec /nonexistent/x", 127}}) {
    auto session = make({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(session);
    auto client = std::make_shared<RecordingConnection>();
    session->attach(client);
    ASSERT_TRUE(runUntil([&] { return hasEnded(session); })) << c.script;
    const SentFrame* exited = client->find(TermMessage::exited);
    ASSERT_NE(exited, nullptr) << c.script;
    EXPECT_EQ(nlohmann::json::parse(exited->payload), nlohmann::json({{"code", c.code}}))
        << c.script;
    EXPECT_TRUE(client->closed);
  }
}

TEST_F(ShellSessionTest, ExitWithoutClientOnlyLeavesTheTable) {
  auto session = make({"/bin/sh", "-c", "echo bye"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
  EXPECT_NE(session->scrollback().find("bye"), std::string::npos);
}

TEST_F(ShellSessionTest, ReplayIsTheLast512KiB) {
  // 600,000 bytes, each line numbered, before anybody attaches.
  auto session = make({"/bin/sh", "-c",
                       "i=0; while [ $i -lt 60000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; "
                       "echo done; exec sleep 100"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return session->scrollback().find("done") != std::string::npos; }));
  auto client = std::make_shared<RecordingConnection>();
  session->attach(client);
  const SentFrame* replay = client->find(TermMessage::replay);
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->payload.size(), ShellSession::kScrollbackLimit);
  // The pty turns "\n" into "\r\n": 11 bytes a line; the replay ends with the last lines.
  EXPECT_TRUE(replay->payload.ends_with("000059999\r\ndone\r\n"))
      << replay->payload.substr(replay->payload.size() - 40);
  EXPECT_EQ(client->frames.size(), 1u);
  session->terminate(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
}

TEST_F(ShellSessionTest, AttachWithoutOutputSendsNoReplay) {
  auto session = make({"/bin/sh", "-c", "exec sleep 100"});
  ASSERT_TRUE(session);
  auto client = std::make_shared<RecordingConnection>();
  session->attach(client);
  EXPECT_TRUE(client->frames.empty());
  EXPECT_EQ(session->client(), client);
  session->terminate(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
}

TEST_F(ShellSessionTest, TakeOverAndReattach) {
  auto session = make({"/bin/sh", "-c", "echo ready; exec sleep 100"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return !session->scrollback().empty(); }));

  // A first client whose close() tells the session, as a real connection does.
  struct DetachingConnection : RecordingConnection {
    std::weak_ptr<ShellSession> session;
    void close() override {
      if (closed) return;
      closed = true;
      if (auto s = session.lock()) s->detach(*this);
    }
  };
  auto first = std::make_shared<DetachingConnection>();
  first->session = session;
  session->attach(first);
  ASSERT_EQ(first->frames.size(), 1u);
  EXPECT_EQ(first->frames[0].type, TermMessage::replay);

  // The same client again: the replay again, no "taken".
  session->attach(first);
  ASSERT_EQ(first->frames.size(), 2u);
  EXPECT_EQ(first->frames[1].type, TermMessage::replay);
  EXPECT_FALSE(first->closed);

  // Another client: the first gets "taken" and closes, the second the replay.
  auto second = std::make_shared<RecordingConnection>();
  session->attach(second);
  ASSERT_EQ(first->frames.size(), 3u);
  EXPECT_EQ(first->frames[2].type, TermMessage::error);
  EXPECT_EQ(nlohmann::json::parse(first->frames[2].payload)["code"], "taken");
  EXPECT_TRUE(first->closed);
  ASSERT_EQ(second->frames.size(), 1u);
  EXPECT_EQ(second->frames[0].type, TermMessage::replay);
  EXPECT_EQ(session->client(), second);

  // Detaching a connection that is not the client changes nothing.
  session->detach(*first);
  EXPECT_EQ(session->client(), second);
  session->detach(*second);
  EXPECT_EQ(session->client(), nullptr);
  session->terminate(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
}

TEST_F(ShellSessionTest, WindowSizeHasMinimums) {
  auto tiny = make({"/bin/sh", "-c", "stty size"}, 0, 0);
  ASSERT_TRUE(tiny);
  ASSERT_TRUE(runUntil([&] { return hasEnded(tiny); }));
  EXPECT_NE(tiny->scrollback().find("5 20"), std::string::npos) << tiny->scrollback();

  auto session = make({"/bin/sh", "-c", "read line; stty size; read line; stty size"});
  ASSERT_TRUE(session);
  session->resize(10, 2);
  session->write("\n");
  ASSERT_TRUE(runUntil([&] { return session->scrollback().find("5 20") != std::string::npos; }));
  session->resize(300, 70000);
  session->write("\n");
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
  EXPECT_NE(session->scrollback().find("65535 300"), std::string::npos) << session->scrollback();
}

TEST_F(ShellSessionTest, TerminateKillsAShellThatIgnoresHangup) {
  auto session = make({"/bin/sh", "-c", "trap '' HUP; echo ready; exec sleep 100"});
  ASSERT_TRUE(session);
  auto client = std::make_shared<RecordingConnection>();
  session->attach(client);
  ASSERT_TRUE(runUntil([&] { return client->output().find("ready") != std::string::npos; }));
  auto asked = std::chrono::steady_clock::now();
  session->terminate(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
  // SIGHUP was ignored; SIGKILL came after the grace period.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, ShellSession::kKillDelay - 100ms);
  const SentFrame* exited = client->find(TermMessage::exited);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(nlohmann::json::parse(exited->payload)["code"], 137);
}

TEST_F(ShellSessionTest, TerminateEndsAProgramThatMissesHangupButReadsItsTerminal) {
  // As a shell that takes SIGHUP between two commands and still goes back to reading: the signal
  // alone leaves it waiting for input until the kill; the hung-up terminal ends its read.
  auto session = make({"/bin/sh", "-c", "trap '' HUP; echo ready; exec cat"});
  ASSERT_TRUE(session);
  auto client = std::make_shared<RecordingConnection>();
  session->attach(client);
  ASSERT_TRUE(runUntil([&] { return client->output().find("ready") != std::string::npos; }));
  session->terminate(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
  const SentFrame* exited = client->find(TermMessage::exited);
  ASSERT_NE(exited, nullptr);
  // cat ended by itself once its read of the hung-up terminal ended (at the end of the input or
  // with an error, as the hangup's timing falls), not by a signal: SIGKILL would give 137.
  EXPECT_LT(nlohmann::json::parse(exited->payload)["code"].get<int>(), 128);
}

TEST_F(ShellSessionTest, InputThatTheTerminalCannotTakeIsQueuedThenCapped) {
  // The program reads nothing until a file appears, so the terminal's input side fills up; then
  // it shows the last two of the bytes it expects.
  auto flag = home_ / "go";
  constexpr std::size_t kChunk = 300 * 1024;
  auto session = make({"/bin/sh", "-c",
                       "stty raw -echo; echo ready; while [ ! -e '" + flag.string() +
                           "' ]; do sleep 0.05; done; head -c " + std::to_string(3 * kChunk + 1) +
                           " | tail -c 2; echo"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return session->scrollback().find("ready") != std::string::npos; }));
  // More than the kernel takes: the rest waits in the session's queue, and this thread goes on.
  for (int i = 0; i < 3; ++i) session->write(std::string(kChunk, 'a'));
  // Beyond the cap a frame is dropped whole; what comes after it still goes through.
  session->write(std::string(ShellSession::kInputLimit + 1, 'b'));
  session->write("z");
  std::fclose(std::fopen(flag.c_str(), "w"));
  ASSERT_TRUE(runUntil([&] { return hasEnded(session); }));
  EXPECT_NE(session->scrollback().find("az"), std::string::npos) << session->scrollback();
}

TEST_F(ShellSessionTest, OutputHeldForASlowClientAllComesOnceItCatchesUp) {
  // The program writes far more than the terminal holds, then waits for input: once the client has
  // caught up, the output waiting in the full terminal is all the program will ever write.
  auto session = make({"/bin/sh", "-c",
                       "stty raw -echo; head -c 300000 /dev/zero | tr '\\0' x; echo END; "
                       "exec cat"});
  ASSERT_TRUE(session);
  auto client = std::make_shared<RecordingConnection>();
  client->congested = true;
  session->attach(client);
  ASSERT_TRUE(runUntil([&] { return client->onDrained != nullptr; }));
  EXPECT_EQ(client->output(), "");

  client->congested = false;
  std::exchange(client->onDrained, nullptr)();
  ASSERT_TRUE(runUntil([&] { return client->output().find("END") != std::string::npos; }))
      << client->output().size() << " bytes came";
  std::string output = client->output();
  EXPECT_EQ(output.size(), 300000u + 4);
  EXPECT_EQ(output.find_first_not_of('x'), 300000u);
  for (const auto& frame : client->frames) EXPECT_LE(frame.payload.size(), ShellSession::kReadSize);
}

TEST_F(ShellSessionTest, ReadingGoesOnAfterASendThatFailedOnItsSocket) {
  // A phone that dropped mid-output: its socket's write fails, and leaves its errno behind.
  struct DroppedConnection : RecordingConnection {
    void send(TermMessage type, std::string_view payload) override {
      RecordingConnection::send(type, payload);
      errno = EPIPE;
    }
  };
  auto session = make({"/bin/sh", "-c", "stty raw -echo; exec cat"});
  ASSERT_TRUE(session);
  auto client = std::make_shared<DroppedConnection>();
  session->attach(client);
  for (std::string key : {"a", "b", "c"}) {
    session->write(key);
    ASSERT_TRUE(runUntil([&] { return client->output().find(key) != std::string::npos; }))
        << "no \"" << key << "\" after \"" << client->output() << "\"";
  }
}

}  // namespace
}  // namespace tavlo
