// Claude Code through the real daemon: `claude-setup` installing its hooks into a settings file
// that is a link to a private file, and `claude-hook` reporting events that GET /api/now shows.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readText;
using testing::run;
using testing::tavlod_path;
using testing::writeText;

constexpr const char* kToken = "bearer-token-of-the-claude-phone";

// Reads from the source tree named at build time, so the result doesn't depend on the folder the
// tests are started in.
std::string fixture(const std::string& name) {
  return readText(std::string(TAVLO_SOURCE_DIR) + "/tests/fixtures/claude/" + name);
}

// Follows links, as stat does: for a link it gives the target's mode. When stat fails the zeroed
// struct gives 0, which then fails the comparison with 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

TEST(ClaudeSetup, InstallGivesTheGoldenFileThroughALinkAndKeepsItPrivate) {
  testing::TempDir home;
  const fs::path h = home.path();
  const fs::path settings = h / ".claude/settings.json";
  const fs::path real = h / "dotfiles/claude.json";
  writeText(real, fixture("settings.json"));
  // The target is private before the install, so 0600 afterwards shows that rewriting the file
  // kept its mode.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(settings.parent_path());
  fs::create_symlink(real, settings);

  std::string command = "\"" + tavlod_path() + "\" claude-hook";
  std::string golden = fixture("settings.installed.json");
  // dump() gives a complete JSON string, outer quotes included and the command's own quotes
  // escaped.
  std::string escaped = json(command).dump();
  // The placeholder stands between quotes in the golden file, and the escaped command brings
  // quotes of its own. So the replacement starts one character early and spans 8: the six of
  // @HOOK@ and a quote on each side. Each pass removes one placeholder, until none is left.
  while (golden.find("@HOOK@") != std::string::npos) {
    golden.replace(golden.find("@HOOK@") - 1, 8, escaped);
  }

  // The second round installs over an installed file and must give the same text, with no hook
  // added twice. The backup tells the rounds apart: it holds what the file was just before that
  // install, so the fixture after round 1 and the golden text after round 2.
  for (int round = 1; round <= 2; ++round) {
    auto installed = run(tavlod_path(), {"claude-setup", "install", "~/.claude"}, {{"HOME", h}});
    EXPECT_EQ(installed.status, 0) << round;
    EXPECT_EQ(installed.out, "{\"ok\":true}\n") << round;
    EXPECT_EQ(installed.err, "");
    // Renaming a new file over the link's own path would leave a regular file here and the target
    // unchanged, so both the link and the target's text are checked.
    EXPECT_TRUE(fs::is_symlink(settings)) << round;
    EXPECT_EQ(readText(real), golden) << round;
    EXPECT_EQ(mode_of(real), 0600u) << round;
    EXPECT_EQ(mode_of(h / ".claude/settings.json.tavlo-backup"), 0600u) << round;
    EXPECT_EQ(readText(h / ".claude/settings.json.tavlo-backup"),
              round == 1 ? fixture("settings.json") : golden);
  }
  // No temporary file is left beside either name.
  for (const auto& folder : {h / ".claude", h / "dotfiles"}) {
    // Both folders are searched because a temporary could have been made beside the link or beside
    // its target.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
    }
  }

  auto status = run(tavlod_path(), {"claude-setup", "status", "~/.claude"}, {{"HOME", h}});
  EXPECT_EQ(status.status, 0);
  // The output is compared byte for byte, so the expected object has to be an ordered_json: a
  // plain json would sort its keys. The file is reported under the link's path, not the target's.
  EXPECT_EQ(status.out, nlohmann::ordered_json(
                            {{"file", settings.string()},
                             {"exists", true},
                             {"events", {"UserPromptSubmit", "Notification", "Stop", "SessionEnd"}},
                             {"installed", true},
                             {"current", true},
                             {"command", command}})
                                .dump() +
                            "\n");

  auto removed = run(tavlod_path(), {"claude-setup", "remove", "~/.claude"}, {{"HOME", h}});
  EXPECT_EQ(removed.out, "{\"ok\":true}\n");
  // Removal takes out Tavlo's command and leaves the rest of the settings: check-bash must still
  // be there.
  EXPECT_EQ(readText(real).find("claude-hook"), std::string::npos);
  EXPECT_NE(readText(real).find("check-bash"), std::string::npos);
}

TEST(ClaudeSetup, RefusesAFileThatIsNotAJsonObjectAndUnknownActions) {
  testing::TempDir home;
  const fs::path file = fs::path(home.path()) / "c/settings.json";
  // An array parses as JSON but has no place for hooks, and it is refused with the same sentence
  // as text that doesn't parse.
  writeText(file, "[]");
  auto refused = run(tavlod_path(), {"claude-setup", "install", home.path() + "/c"}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.out,
      json({{"error", file.string() + " isn't valid JSON; Tavlo won't change it"}}).dump() + "\n");
  EXPECT_EQ(readText(file), "[]");
  // The refusal has to come before anything is written, the backup included.
  EXPECT_FALSE(fs::exists(file.string() + ".tavlo-backup"));

  writeText(file, " \n");
  auto unknown = run(tavlod_path(), {"claude-setup", "launch", home.path() + "/c"}, {});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\"error\":\"unknown action\"}\n");
}

TEST(ClaudeSetup, AMissingFileIsReportedPreviewedAndCreated) {
  testing::TempDir home;
  // Neither the folder nor its parent exists yet.
  const std::string folder = home.path() + "/new/.claude";
  const std::string file = folder + "/settings.json";
  std::string command = "\"" + tavlod_path() + "\" claude-hook";

  auto status = run(tavlod_path(), {"claude-setup", "status", folder}, {});
  // For a missing file, "installed" is false with no events, while "current" is still true.
  EXPECT_EQ(status.out, nlohmann::ordered_json({{"file", file},
                                                {"exists", false},
                                                {"events", json::array()},
                                                {"installed", false},
                                                {"current", true},
                                                {"command", command}})
                                .dump() +
                            "\n");

  auto preview = run(tavlod_path(), {"claude-setup", "preview", folder}, {});
  EXPECT_EQ(preview.status, 0);
  auto printed = json::parse(preview.out, nullptr, false);
  EXPECT_EQ(printed["file"], file);
  // "adds" is itself a string of JSON text. Parsing it in order and printing it again with two
  // spaces of indent must give the same text, which shows both that it is valid and how it is laid
  // out.
  auto adds = nlohmann::ordered_json::parse(printed["adds"].get<std::string>());
  EXPECT_EQ(adds.dump(2), printed["adds"]);
  EXPECT_EQ(adds["hooks"].size(), 4u);
  EXPECT_EQ(adds["hooks"]["SessionEnd"][0]["hooks"][0]["command"], command);
  // A preview writes nothing.
  EXPECT_FALSE(fs::exists(file));

  auto removed = run(tavlod_path(), {"claude-setup", "remove", folder}, {});
  EXPECT_EQ(removed.out, "{\"ok\":true}\n");
  // Removing from a missing file still succeeds, and it leaves an empty object that is private to
  // the user, with the folders above it created.
  EXPECT_EQ(readText(file), "{}\n");
  EXPECT_EQ(mode_of(file), 0600u);
}

// A hook event piped into `tavlod claude-hook` as Claude Code does, and the phone's "now" list.
TEST(ClaudeHook, ReportedEventsShowInTheNowList) {
  testing::TempDir home;
  // The phone is written down before the daemon starts, so its token is already known when the
  // first request comes.
  write_paired_phones(home.path(),
                      {{"0000000000c1", kToken, true, int64_t(unix_now()), "", 0, "", ""}});
  testing::Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort)) << daemon.process().err();
  auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);
  // A failed request is recorded without ending the test. The caller then gets a null value, whose
  // "claude" list has size 0, so the size check in the test stops there.
  auto now_list = [&] {
    auto reply =
        (*phone)->request("GET", "/api/now", {{"authorization", std::string("Bearer ") + kToken}});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  // The event goes through a file, so its quotes, backticks and newlines never meet the shell's
  // own quoting. The argument after the script becomes $0, and exec puts tavlod in the shell's
  // place, so the status is tavlod's own. HOME is the daemon's home too.
  auto hook = [&](const json& event) {
    writeText(home.path() + "/event.json", event.dump());
    return run("/bin/sh", {"-c", "exec \"$0\" claude-hook < \"$HOME/event.json\"", tavlod_path()},
               {{"HOME", home.path()}});
  };

  // The prompt carries Markdown and a blank line: "**checkout**", "`total`" and "#rounding" must
  // come out as plain words on one line. The project is the last part of cwd, so ".../code/shop"
  // gives "shop"; that folder need not exist.
  auto sent = hook({{"hook_event_name", "UserPromptSubmit"},
                    {"session_id", "s1"},
                    {"cwd", home.path() + "/code/shop"},
                    {"prompt", "Fix the **checkout**\n\n`total` #rounding"}});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out + sent.err, "");
  auto shown = now_list();
  ASSERT_EQ(shown["claude"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["claude"][0]["project"], "shop");
  EXPECT_EQ(shown["claude"][0]["status"], "working");
  EXPECT_EQ(shown["claude"][0]["message"], "Fix the checkout total rounding");
  EXPECT_EQ(shown["gaming"], nullptr);

  // The session id alone ties this event to the entry shown above, which must then be gone from
  // the list.
  EXPECT_EQ(hook({{"hook_event_name", "SessionEnd"}, {"session_id", "s1"}}).status, 0);
  EXPECT_EQ(now_list(), json::parse(R"({"claude":[],"gaming":null})"));
}

// No daemon was started for this home. The hook must still succeed and print nothing, so that a
// stopped daemon doesn't disturb the program that runs the hook.
TEST(ClaudeHook, EndsQuietlyWithoutADaemon) {
  testing::TempDir home;
  auto sent =
      run("/bin/sh",
          {"-c", "echo '{\"hook_event_name\":\"Stop\"}' | exec \"$0\" claude-hook", tavlod_path()},
          {{"HOME", home.path()}});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out + sent.err, "");
}

// The daemon asks the app for its state (to follow game mode) only while an app has said hello:
// never before, from the hello on, and again after a goodbye once an app says hello anew.
TEST(NowPoller, AsksTheAppOnlyOnceItHasSaidHello) {
  testing::TempDir home;
  // The code is fetched before the daemon starts because the fake app needs it, and the fake app
  // must be listening before the first hello.
  std::string code = access_code_of(home.path());
  ASSERT_FALSE(code.empty());
  testing::FakeApp app(code);
  app.route("GET", "/api/state", testing::FakeReply{});
  // Counts all requests the fake app received, whatever their path; the first one's path is
  // checked further down.
  auto polls = [&] { return app.requests().size(); };
  testing::Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort)) << daemon.process().err();
  // Sends the message an app would send, with this test's own pid, a process that stays alive
  // throughout. "Connection: close" lets the round trip end when the daemon closes the connection.
  // True means the answer was a 200.
  auto say = [&](const std::string& what) {
    std::string body = json({{"pid", int64_t(::getpid())}}).dump();
    auto answer = testing::roundTrip(
        loopback::kDaemonPort,
        "POST /local/app/" + what + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + code +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
    return answer.bytes.rfind("HTTP/1.1 200", 0) == 0;
  };

  // Up and answering the loopback, with no app yet: a goodbye of none starts nothing.
  ASSERT_TRUE(say("goodbye"));
  EXPECT_EQ(polls(), 0u);

  ASSERT_TRUE(say("hello"));
  ASSERT_TRUE(testing::eventually([&] { return polls() >= 1; }));
  EXPECT_EQ(app.requests()[0].path, "/api/state");
  EXPECT_EQ(app.requests()[0].header("X-Access-Code"), code);

  ASSERT_TRUE(say("goodbye"));
  // Counted after the goodbye was answered, so what must exceed it is a request that came later.
  std::size_t at_goodbye = polls();
  ASSERT_TRUE(say("hello"));
  EXPECT_TRUE(testing::eventually([&] { return polls() > at_goodbye; }));
}

}  // namespace
}  // namespace tavlo::e2e
