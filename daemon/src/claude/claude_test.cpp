/*
 * Checks the path of a hook event from settings file to phone: the command and entries that are
 * installed, the report made from an event and its transcript, the local route that cleans and
 * stores it, and the "now" list that shows it. The first tests call plain functions on literal
 * input. The list tests run on a manual clock, so ages of seconds or hours are exact and cost no
 * waiting. The gaming tests talk to a fake app over HTTP, and the last one runs the poller on its
 * own thread.
 */
#include "daemon/src/claude/claude.h"

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/clock.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/claude_routes.h"
#include "daemon/src/claude/now.h"
#include "daemon/src/claude/now_poller.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/http/testing/whole_body.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlod::claude {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// A blank in the path needs nothing more than the double quotes; a double quote, "$", backquote or
// backslash switches the whole path to single quotes, where the shell expands nothing.
TEST(HookCommand, IsDoubleQuotedUnlessThePathCouldBreakOut) {
  struct Case {
    const char* path;
    const char* command;
  };
  // Inside single quotes an apostrophe cannot be escaped, so "it's" becomes it'\''s: the quote is
  // closed, an escaped apostrophe added, and the quote opened again.
  for (auto c : {Case{"/Applications/Tavlo.app/Contents/MacOS/tavlod",
                      R"("/Applications/Tavlo.app/Contents/MacOS/tavlod" claude-hook)"},
                 Case{"/Users/me/My Apps/Tavlo.app/tavlod",
                      R"("/Users/me/My Apps/Tavlo.app/tavlod" claude-hook)"},
                 Case{"/tmp/a\"b/tavlod", R"('/tmp/a"b/tavlod' claude-hook)"},
                 Case{"/tmp/$(rm -rf ~)/tavlod", R"('/tmp/$(rm -rf ~)/tavlod' claude-hook)"},
                 Case{"/tmp/`x`/it's/tavlod", R"('/tmp/`x`/it'\''s/tavlod' claude-hook)"},
                 Case{"/tmp/a\\b/tavlod", R"('/tmp/a\b/tavlod' claude-hook)"}}) {
    EXPECT_EQ(claude_hook_command(c.path), c.command) << c.path;
  }
  // The program name and the sub-command must both match, in exact case, while the folder and the
  // quoting are free. A looser match would let a removal delete the user's own hooks.
  for (auto [command, own] :
       {std::pair{R"("/x/tavlod" claude-hook)", true},
        std::pair{"/old/quorvantd claude-hook", true}, std::pair{"/x/tavlod probe", false},
        std::pair{"other claude-hook", false}, std::pair{"/x/TAVLOD claude-hook", false}}) {
    EXPECT_EQ(is_own_hook_command(command), own) << command;
  }
}

// The expected text is compared as a dump, so that a change in the order of the user's keys fails
// the test as well.
TEST(HookSettings, InstallReplacesOurEntriesAndKeepsEverythingElseInOrder) {
  const std::string command = R"("/new/tavlod" claude-hook)";
  // The "Stop" group mixes an own hook with a foreign one, and the "Notification" group holds
  // nothing but an own one: the first must survive without our hook, the second must go entirely.
  auto settings = ordered_json::parse(R"({
    "model": "opus",
    "hooks": {
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"}]}],
      "Stop": [{"hooks": [{"type": "command", "command": "/old/quorvantd claude-hook"},
                          {"type": "command", "command": "say done"}]}],
      "Notification": [{"hooks": [{"type": "command", "command": "\"/old/tavlod\" claude-hook"}]}]
    },
    "env": {"KEY": "secret"}
  })");
  install_hooks(settings, command);
  const std::string entry =
      R"({"hooks":[{"type":"command","command":"\"/new/tavlod\" claude-hook","timeout":5}]})";
  // "Stop" keeps its place because "say done" remains there, and our entry follows as a group of
  // its own. "Notification" was emptied, so it comes back behind "UserPromptSubmit", in the order
  // of kHookEvents.
  EXPECT_EQ(settings.dump(),
            R"({"model":"opus","hooks":{)"
            R"("PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]}],)"
            R"("Stop":[{"hooks":[{"type":"command","command":"say done"}]},)" +
                entry + "]," + R"("UserPromptSubmit":[)" + entry + "]," + R"("Notification":[)" +
                entry + "]," + R"("SessionEnd":[)" + entry + "]}," + R"("env":{"KEY":"secret"}})");

  // A second install must give the same document, or repeated set-ups would pile up entries and
  // run the hook several times for one event.
  auto again = settings;
  install_hooks(again, command);
  EXPECT_EQ(again, settings);

  // Removal also drops the events that held nothing but our entry, so the result is the user's
  // document without empty arrays left behind.
  remove_own_hooks(settings);
  EXPECT_EQ(settings.dump(), ordered_json::parse(R"({"model":"opus","hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]}],
    "Stop":[{"hooks":[{"type":"command","command":"say done"}]}]},"env":{"KEY":"secret"}})")
                                 .dump());

  // Hooks of another shape are left alone and receive nothing.
  auto odd = ordered_json::parse(R"({"hooks": "off"})");
  install_hooks(odd, command);
  EXPECT_EQ(odd, ordered_json::parse(R"({"hooks": "off"})"));
  // Emptiness travels upwards: the group without hooks goes, then "Stop" without groups, then
  // "hooks" itself, which leaves an empty object.
  auto emptied = ordered_json::parse(R"({"hooks":{"Stop":[{"hooks":[]}]}})");
  remove_own_hooks(emptied);
  EXPECT_EQ(emptied, ordered_json::object());
}

// Events without a report are an idle notification, a stop with stop_hook_active set, an event of
// another name and one without a name.
TEST(HookRunner, ReportsTheEventsItFollows) {
  struct Case {
    const char* event;
    std::optional<const char*> report;
  };
  for (
      const auto& c : {
          // The trailing slash of the folder is cut before its last component is taken, which
          // gives "site". In the prompt "#" and "*" vanish, and the two line breaks become two
          // blanks that collapse into one.
          Case{
              R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","cwd":"/Users/me/site/",
                    "prompt":"Fix the #parse step\n\n**now**"})",
              R"({"event":"prompt","session":"s1","project":"site","message":"Fix the parse step now"})"},
          Case{
              R"({"hook_event_name":"Notification","session_id":"s1"})",
              R"({"event":"waiting","session":"s1","project":"Claude Code","message":"Waiting for your input"})"},
          Case{R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})",
               std::nullopt},
          Case{R"({"hook_event_name":"Stop","stop_hook_active":true,"last_assistant_message":"x"})",
               std::nullopt},
          Case{R"({"hook_event_name":"Stop","cwd":"/","last_assistant_message":"All `done`."})",
               R"({"event":"stop","session":"","project":"Claude Code","message":"All done."})"},
          Case{R"({"hook_event_name":"SessionEnd","session_id":"s2","cwd":"/a/b","message":"bye"})",
               R"({"event":"end","session":"s2","project":"b","message":""})"},
          Case{R"({"hook_event_name":"PreToolUse"})", std::nullopt},
          Case{R"({"session_id":"s1"})", std::nullopt},
      }) {
    // A folder of "/" has no last component, so the project falls back to "Claude Code". The
    // message of a SessionEnd is ignored: its report carries an empty one.
    auto report = hook_report(json::parse(c.event));
    // This has to stop the test on a mismatch, since the comparison below reads c.report whenever
    // there is a report.
    ASSERT_EQ(report.has_value(), c.report.has_value()) << c.event;
    if (report) EXPECT_EQ(report->dump(), *c.report) << c.event;
  }
  EXPECT_EQ(tidy_message(std::string(300, 'a')), std::string(120, 'a'));
  // CR and LF each turn into a blank, "#" is dropped, and the run collapses to one blank with the
  // ends trimmed. The two-byte letters stay whole.
  EXPECT_EQ(tidy_message(" \xC3\xA9\r\n#\xC3\xA9 "), "\xC3\xA9 \xC3\xA9");
}

TEST(HookRunner, TheStopTextComesFromTheLatestAssistantLineOfTheTranscript) {
  tavlo::testing::TempDir dir;
  const std::string path = dir.path() + "/transcript.jsonl";
  // Read from the end, the "Read" line has no text block, "not json" does not parse and the user
  // line has the wrong type. The line before them ends in CR LF, and its blocks are also walked
  // backwards: past the tool call to "Last **block**".
  tavlo::testing::writeText(
      path,
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"older"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"first block"},{"type":"text","text":"Last **block**"},{"type":"tool_use","name":"Bash"}]}})"
      "\r\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})"
      "\nnot json\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})"
      "\n");
  EXPECT_EQ(last_assistant_text(path), "Last **block**");
  // An empty last_assistant_message counts as a missing one and sends the search to the
  // transcript. The raw text loses its asterisks here, in hook_report, and not in
  // last_assistant_text.
  auto report = hook_report(
      json{{"hook_event_name", "Stop"}, {"last_assistant_message", ""}, {"transcript_path", path}});
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["message"], "Last block");
  EXPECT_EQ(last_assistant_text(dir.path() + "/missing"), std::nullopt);
}

// The path comes from the event: only a regular file is read, and only its newest part, so a
// pipe never holds the hook up and a device or a huge file costs no more than that part.
TEST(HookRunner, ReadsOnlyTheNewestPartOfARegularTranscript) {
  tavlo::testing::TempDir dir;
  const std::string pipe = dir.path() + "/pipe.jsonl";
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here: a
  // reader that did not check the file type would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(last_assistant_text(pipe), std::nullopt);
  EXPECT_EQ(last_assistant_text("/dev/zero"), std::nullopt);

  const std::string answer =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})";
  // One filler line is a little over 1,000 bytes, so 3 MiB hold nearly 3,000 of them. The limit of
  // 400 lines, about 430 KB, is therefore reached before that of 512 KiB.
  const std::string filler =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
      std::string(1000, 'x') + "\"}]}}\n";
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += filler;
  const std::string path = dir.path() + "/transcript.jsonl";
  // The same answer stands at both ends of the file. Here it is found one line before the end;
  // without that late copy, the first line is far out of reach.
  tavlo::testing::writeText(path, answer + "\n" + big + answer + "\n" + filler);
  EXPECT_EQ(last_assistant_text(path), "done");
  // The newest part holds no assistant line: the older ones are not looked for.
  tavlo::testing::writeText(path, answer + "\n" + big);
  EXPECT_EQ(last_assistant_text(path), std::nullopt);
}

// Reports come from any local program with the access code: what the phone is shown of them is
// as short and as plain as a message.
TEST(HookReports, KeepSessionsAndProjectsAsShortAndPlainAsMessages) {
  auto now = std::make_shared<NowState>();
  http::Router phone;
  http::Router local;
  add_routes(phone, local, now);
  // Sends one report through the real router, so the cleaning done in the route is part of what is
  // tested, and returns the HTTP status.
  auto report = [&](const json& body) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/local/claude";
    request.body_stream = std::make_shared<http::testing::WholeBody>(body.dump());
    return tavlod::testing::run_to_end(local.handle(request)).status;
  };
  const std::string long_name(500'000, 'p');
  // The session ids differ only in their last character, far behind the cut. The message mixes a
  // line break, a tab, two C1 characters, DEL and an accented letter.
  EXPECT_EQ(report({{"event", "prompt"},
                    {"session", std::string(500'000, 's') + "1"},
                    {"project", "\x1b[2J\x1b]0;title\x07" + long_name},
                    {"message", "line\none\ttab \u0085\u009b31mred\x7f\u00e9"}}),
            200u);
  auto shown = json::parse(now->now_items().dump())["claude"];
  ASSERT_EQ(shown.size(), 1u);
  // ESC and BEL are dropped before the text is cut, so the 11 characters left of the escape
  // sequences count towards the 160 and leave room for 149 of the name.
  EXPECT_EQ(shown[0]["project"], "[2J]0;title" + long_name.substr(0, 160 - 11));
  EXPECT_EQ(shown[0]["message"], "line one tab 31mred\u00e9");

  EXPECT_EQ(report({{"event", "waiting"}, {"session", std::string(500'000, 's') + "2"}}), 200u);
  shown = json::parse(now->now_items().dump())["claude"];
  ASSERT_EQ(shown.size(), 1u) << "one session: the ids are the same in their first 160 characters";
  EXPECT_EQ(shown[0]["status"], "waiting");
}

// Puts the manual clock in place of the global one for the length of a test. The destructor takes
// it out again before clock_ is destroyed, so that no later test reads a dead clock.
class NowList : public ::testing::Test {
 protected:
  NowList() { tavlo::Clock::set_for_testing(&clock_); }
  ~NowList() override { tavlo::Clock::set_for_testing(nullptr); }

  // Whole seconds of the same clock the list reads, so an expected "since" can be compared for
  // equality.
  int64_t now() { return int64_t(tavlo::unix_seconds(clock_.wall_now())); }
  static json item(const char* project, const char* status, const char* message, int64_t since) {
    return {{"project", project}, {"status", status}, {"message", message}, {"since", since}};
  }
  // Going through text turns the ordered document into a plain json value, which compares with
  // item() whatever the order of the keys.
  json claude() { return json::parse(now_.now_items().dump())["claude"]; }

  tavlo::ManualClock clock_;
  NowState now_;
};

TEST_F(NowList, ASessionGoesFromWorkingToWaitingToDoneWithinOneTurn) {
  int64_t start = now();
  now_.record_claude_event("prompt", "s1", "site", "Fix the parse step");
  EXPECT_EQ(claude(), json::array({item("site", "working", "Fix the parse step", start)}));
  clock_.advance(30s);
  // The empty message leaves the prompt's text in place, and "since" stays at the start of the
  // turn.
  now_.record_claude_event("waiting", "s1", "site", "");
  EXPECT_EQ(claude(), json::array({item("site", "waiting", "Fix the parse step", start)}));
  clock_.advance(30s);
  now_.record_claude_event("stop", "s1", "site", "Fixed it.");
  EXPECT_EQ(claude(), json::array({item("site", "done", "Fixed it.", start)}));

  // A done session shows for 599 s after its last report, and no longer from 600 s on.
  clock_.advance(599s);
  EXPECT_EQ(claude().size(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(claude(), json::array());

  // A stop for a session not seen before still makes an entry, whose turn starts now. An end for
  // an unknown session changes nothing.
  now_.record_claude_event("stop", "s2", "Claude Code", "");
  EXPECT_EQ(claude(), json::array({item("Claude Code", "done", "", now())}));
  now_.record_claude_event("end", "s2", "Claude Code", "");
  now_.record_claude_event("end", "never-seen", "Claude Code", "");
  EXPECT_EQ(now_.now_items().dump(), R"({"claude":[],"gaming":null})");
}

TEST_F(NowList, WaitingComesFirstAndSilentSessionsGoAfterSixHours) {
  now_.record_claude_event("prompt", "old", "api", "build");
  clock_.advance(10s);
  now_.record_claude_event("waiting", "new", "web", "Allow Bash?");
  auto shown = claude();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["status"], "waiting");
  EXPECT_EQ(shown[1]["status"], "working");

  // This is exactly 6 hours after the report of "old", which is deleted as the next report comes
  // in. "new" reported 10 seconds later, so its age is 21,590 seconds and it stays.
  clock_.advance(6h - 10s);
  now_.record_claude_event("prompt", "other", "docs", "");
  shown = claude();
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0]["project"], "web");
  EXPECT_EQ(shown[1]["project"], "docs");

  // Pruning empties the table only when everything in it is done and idle beyond 10 minutes.
  now_.record_claude_event("stop", "new", "web", "");
  now_.record_claude_event("stop", "other", "docs", "");
  // One second more than for hiding: pruning wants an age above 600 seconds, whereas the list
  // hides a session at 600.
  clock_.advance(601s);
  now_.record_claude_event("end", "none", "", "");
  now_.prune_sessions();
  // "since" tells whether the table was emptied: a surviving "other" would have kept the start of
  // its earlier turn, while a new entry starts now.
  now_.record_claude_event("waiting", "other", "docs", "");
  EXPECT_EQ(claude(), json::array({item("docs", "waiting", "", now())}));
}

TEST_F(NowList, GamingFollowsTheGameMonitorInTheAppsState) {
  const std::string code = "access-code-of-the-now-tests";
  tavlo::testing::FakeApp app(code, 0);
  app_link::AppLink link{code, app_link::AppClient({5s, std::nullopt}, app.port())};
  // Sets the app's next answer, runs one poll to its end and returns the "gaming" part. Without a
  // state the app answers 404 with a body that is not JSON.
  auto poll_with = [&](std::optional<std::string> state) {
    tavlo::testing::FakeReply reply;
    reply.status = state ? 200 : 404;
    reply.body = state.value_or("<html>");
    app.route("GET", "/api/state", reply);
    tavlod::testing::run_to_end(poll_app_state(now_, link));
    return json::parse(now_.now_items().dump())["gaming"];
  };
  int64_t start = now();
  EXPECT_EQ(poll_with(R"({"monitors":[{"name":"built-in"},{"game":15,"current":15}]})"),
            json({{"since", start}}));
  clock_.advance(60s);
  // A minute later the console still shows, and the time of the first sighting must not move.
  EXPECT_EQ(poll_with(R"({"monitors":[{"game":15,"current":15}]})"), json({{"since", start}}));
  // A state without a game input, like a failed request, says nothing about the console, so the
  // running time is kept.
  EXPECT_EQ(poll_with(R"({"monitors":[{"name":"no game input"}]})"), json({{"since", start}}));
  EXPECT_EQ(poll_with(std::nullopt), json({{"since", start}}));
  // Here the monitor is known to show another input, 17 instead of 15, and that ends the gaming
  // time.
  EXPECT_EQ(poll_with(R"({"monitors":[{"game":15,"current":17}]})"), nullptr);
  EXPECT_EQ(poll_with(R"({"monitors":[{"game":15}]})"), nullptr);
  ASSERT_TRUE(app.wait_for_requests(6));
  EXPECT_EQ(app.requests().back().header("X-Access-Code"), code);
}

// The poller opens no connection to the app while none has said hello, asks at once when one
// does, and stops at its goodbye. The app's hello and goodbye are the calls their routes make.
TEST_F(NowList, ThePollerAsksTheAppOnlyBetweenItsHelloAndItsGoodbye) {
  const std::string code = "access-code-of-the-poller-test";
  tavlo::testing::FakeApp app(code, 0);
  tavlo::testing::FakeReply state;
  state.body = R"({"monitors":[{"game":15,"current":15}]})";
  app.route("GET", "/api/state", state);
  auto link = std::make_shared<const app_link::AppLink>(
      app_link::AppLink{code, app_link::AppClient({5s, std::nullopt}, app.port())});
  auto watch = std::make_shared<app_link::AppWatchState>();
  auto now = std::make_shared<NowState>();
  // Counts the poller's rounds. It is shared with the other thread, hence atomic, and lets the
  // test wait for rounds instead of guessing a sleep.
  auto wakes = std::make_shared<std::atomic<uint64_t>>(0);
  auto polls = [&] { return app.requests().size(); };
  // Waits until the poller has woken `count` more times from now.
  auto woken = [&](uint64_t count) {
    uint64_t until = *wakes + count;
    return tavlo::testing::eventually([&] { return *wakes >= until; });
  };

  boost::asio::io_context io;
  // The poller is queued before the thread starts, because run() returns at once when it has no
  // work.
  boost::asio::co_spawn(io, run_now_poller(now, link, watch, {20ms, 2, wakes}),
                        boost::asio::detached);
  std::thread runner([&] { io.run(); });

  // Four rounds without a request show that the poller is awake and holds back, not that it has
  // yet to start.
  ASSERT_TRUE(woken(4));
  EXPECT_EQ(polls(), 0u);

  // The test's own process id plays the app, as it belongs to a process that is surely running.
  app_link::register_app_pid(*watch, ::getpid());
  ASSERT_TRUE(tavlo::testing::eventually([&] { return polls() >= 3; }));
  EXPECT_TRUE(json::parse(now->now_items().dump())["gaming"].is_object());

  app_link::forget_app_pid(*watch, ::getpid());
  // A poll under way at the goodbye may still end; the one after it sees no app.
  ASSERT_TRUE(woken(2));
  std::size_t at_goodbye = polls();
  ASSERT_TRUE(woken(4));
  EXPECT_EQ(polls(), at_goodbye);

  app_link::register_app_pid(*watch, ::getpid());
  EXPECT_TRUE(tavlo::testing::eventually([&] { return polls() > at_goodbye; }));

  // The poller is still waiting for its next round, so run() would not return by itself. The
  // thread must be joined before the objects it uses go out of scope.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tavlod::claude
