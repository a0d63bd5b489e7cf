/*
 * Checks the tmux code at two levels. The catalog, home-shortening and argument tests work on
 * fixed text and need no tmux. The TmuxServer tests run real commands: the code under test goes
 * through Tmux, while PrivateTmux sets up sessions and inspects the outcome independently. They
 * need an installed tmux and fail without one.
 */
#include "Mac/Terminal/Backends/Tmux.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Core/HomePath.h"
#include "Mac/Terminal/Backends/testing/PrivateTmux.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using testing::PrivateTmux;

// Builds one listing row: {"a", "b"} becomes "a\tb\n". Tests add a further "\n" where they want a
// blank line.
std::string line(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
  return out + "\n";
}

TEST(TmuxCatalog, GroupsWindowsBySessionInListingOrder) {
  // Besides ordinary rows, the listing has blank lines, a viewer session to hide, a row of seven
  // fields to skip, and $1 resumed after $3, which must still join the first group. Window @1 is
  // linked into both $1 and $4 and has to appear under each.
  std::string listing =
      line({"$1", "work", "1", "@1", "vim", "0", "/home/bob/src", "vim"}) + "\n" +
      line({"$2", "tavlo-1a2b3c4d", "1", "@1", "vim", "1", "/home/bob/src", "vim"}) +
      line({"$3", "other", "0", "@7", "zsh", "1", "/home/bobby", "zsh"}) +
      line({"$1", "work", "1", "@2", "logs", "1", "/home/bob", "tail"}) +
      line({"$1", "work", "1", "@3", "broken", "0", "/tmp"}) +
      line({"$4", "linked", "0", "@1", "vim", "1", "/var/tmp", "vim"}) + "\n";
  json catalog = TmuxCatalog::parse(listing, "tavlo-", "/home/bob");
  json expected = json::parse(R"([
    {"id": "tmux:$1", "label": "work", "activeWindow": "tmux:@2", "windows": [
      {"id": "tmux:@1", "label": "vim", "focused": "tmux:@1",
       "panes": [{"id": "tmux:@1", "label": "", "title": "vim", "cwd": "~/src"}]},
      {"id": "tmux:@2", "label": "logs", "focused": "tmux:@2",
       "panes": [{"id": "tmux:@2", "label": "", "title": "tail", "cwd": "~"}]}]},
    {"id": "tmux:$3", "label": "other", "activeWindow": "tmux:@7", "windows": [
      {"id": "tmux:@7", "label": "zsh", "focused": "tmux:@7",
       "panes": [{"id": "tmux:@7", "label": "", "title": "zsh", "cwd": "/home/bobby"}]}]},
    {"id": "tmux:$4", "label": "linked", "activeWindow": "tmux:@1", "windows": [
      {"id": "tmux:@1", "label": "vim", "focused": "tmux:@1",
       "panes": [{"id": "tmux:@1", "label": "", "title": "vim", "cwd": "/var/tmp"}]}]}
  ])");
  // The dump prints the whole catalog when the comparison fails.
  EXPECT_EQ(catalog, expected) << catalog.dump(2);
}

TEST(TmuxCatalog, ActiveWindowIsTheLastMarkedOrEmpty) {
  std::string listing = line({"$1", "a", "0", "@1", "one", "0", "/", "sh"}) +
                        line({"$1", "a", "0", "@2", "two", "0", "/", "sh"}) +
                        line({"$2", "b", "0", "@3", "x", "1", "/", "sh"}) +
                        line({"$2", "b", "0", "@4", "y", "1", "/", "sh"});
  json catalog = TmuxCatalog::parse(listing, "tavlo-", "/home/bob");
  ASSERT_EQ(catalog.size(), 2u);
  // Neither window of $1 is marked active, so the field keeps its empty default; $2 has both
  // marked, and the later @4 wins.
  EXPECT_EQ(catalog[0]["activeWindow"], "");
  EXPECT_EQ(catalog[1]["activeWindow"], "tmux:@4");
  // Every name starts with the empty prefix, so nothing is left to list.
  EXPECT_EQ(TmuxCatalog::parse(listing, "", "/home/bob"), json::array());
  EXPECT_EQ(TmuxCatalog::parse("", "tavlo-", "/home/bob"), json::array());
}

struct HomeCase {
  const char* path;
  const char* home;
  const char* shown;
};
// Runs one check per HomeCase, so a failure names the single path and home that broke.
class HomeShortening : public ::testing::TestWithParam<HomeCase> {};
TEST_P(HomeShortening, OnlyAtAComponentBoundary) {
  EXPECT_EQ(tildeHome(GetParam().path, GetParam().home), GetParam().shown);
}
// A shared prefix is not enough: "/home/bobby" is outside "/home/bob", with or without a trailing
// slash on the home. A home of "/" or "" shortens nothing, otherwise "/etc" would gain a "~".
INSTANTIATE_TEST_SUITE_P(All, HomeShortening,
                         ::testing::Values(HomeCase{"/home/bob", "/home/bob", "~"},
                                           HomeCase{"/home/bob/src/x", "/home/bob", "~/src/x"},
                                           HomeCase{"/home/bobby", "/home/bob", "/home/bobby"},
                                           HomeCase{"/home/bobby/x", "/home/bob/", "/home/bobby/x"},
                                           HomeCase{"/home/bob/x", "/home/bob/", "~/x"},
                                           HomeCase{"/etc", "/", "/etc"},
                                           HomeCase{"/etc", "", "/etc"}));

TEST(Tmux, AttachArgsAttachAndMarkTheViewer) {
  EXPECT_EQ(
      Tmux::attachArgs("tavlo-0a1b2c3d"),
      (std::vector<std::string>{"tmux", "attach-session", "-t", "tavlo-0a1b2c3d", ";", "set-option",
                                "-t", "tavlo-0a1b2c3d", "destroy-unattached", "on"}));
}

// Against a real tmux server of the test's own.
class TmuxServer : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without tmux gives one
  // clear error.
  void SetUp() override { ASSERT_TRUE(Tmux::path()); }

  static std::string sessionOf(const std::string& window) {
    // "?" stands in for a failed query, so a comparison with a real session name fails instead of
    // reading an empty optional.
    return PrivateTmux::run({"display-message", "-p", "-t", window, "#{session_name}"})
        .value_or("?");
  }
  static std::string sessions() {
    return PrivateTmux::run({"list-sessions", "-F", "#{session_name}"}).value_or("");
  }

  // Members are constructed in this order and destroyed in reverse, so the temporary home exists
  // before the tmux server object and outlasts it.
  testing::TempHome home_{false};
  PrivateTmux tmux_;
};

TEST_F(TmuxServer, RunTellsEmptyOutputFromFailure) {
  EXPECT_EQ(Tmux::run({"list-sessions"}), std::nullopt);  // no server yet
  ASSERT_TRUE(Tmux::run({"new-session", "-d", "-s", "work"}));
  // set-option prints nothing on success, so the result must be an empty string and not nullopt.
  // viewer() and newWindow() rely on that difference.
  EXPECT_EQ(Tmux::run({"set-option", "-t", "work", "status", "off"}), std::string());
}

TEST_F(TmuxServer, NewWindowGoesWherePlaced) {
  // A placement left at its defaults goes to the phone's session, as the checks below show.
  VazPlacement phone;
  // A session whose name only begins with "iPhone" is not the phone's.
  ASSERT_TRUE(PrivateTmux::run({"new-session", "-d", "-s", "iPhone-old"}));
  // No session is named exactly "iPhone" yet, so this call has to create it; the second call finds
  // it and adds a window. Without the exact match, "iPhone-old" would be taken for it.
  auto first = Tmux::newWindow(phone, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front(), '@');
  EXPECT_EQ(sessionOf(*first), "iPhone");
  auto second = Tmux::newWindow(phone, "/tmp");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(sessionOf(*second), "iPhone");
  EXPECT_EQ(PrivateTmux::run({"display-message", "-p", "-t", *second, "#{pane_start_path}"}),
            "/tmp");

  auto work = PrivateTmux::run({"new-session", "-d", "-s", "work", "-P", "-F", "#{session_id}"});
  ASSERT_TRUE(work);
  // The same session is addressed by tmux's bare id and by the prefixed id that the catalog hands
  // out; both must reach "work".
  for (std::string session : {*work, "tmux:" + *work}) {
    auto tab = Tmux::newWindow({VazPlacement::Kind::tab, session}, std::nullopt);
    ASSERT_TRUE(tab) << session;
    EXPECT_EQ(sessionOf(*tab), "work");
  }
  auto fresh = Tmux::newWindow({VazPlacement::Kind::newSession, ""}, std::nullopt);
  ASSERT_TRUE(fresh);
  // tmux picks the new session's name, so the test can only say which names it must not be.
  EXPECT_NE(sessionOf(*fresh), "iPhone");
  EXPECT_NE(sessionOf(*fresh), "work");

  // An unknown session must give nothing, rather than a window somewhere else.
  EXPECT_FALSE(Tmux::newWindow({VazPlacement::Kind::tab, "$999"}, std::nullopt));
}

TEST_F(TmuxServer, ViewerLinksOnlyTheWindowAndGoneWindowsMakeNothing) {
  // Keeps the server, and so its count of window ids, going throughout.
  ASSERT_TRUE(PrivateTmux::run({"new-session", "-d", "-s", "keep"}));
  auto window = Tmux::newWindow({}, std::nullopt);
  ASSERT_TRUE(window);
  auto viewer = Tmux::viewer(*window);
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->starts_with("tavlo-"));
  // "tavlo-" is 6 characters and the random part 8.
  EXPECT_EQ(viewer->size(), 14u);
  // Equality with the one id also proves that the viewer's own first window was removed, since a
  // second window would add a line.
  EXPECT_EQ(PrivateTmux::run({"list-windows", "-t", "=" + *viewer, "-F", "#{window_id}"}), *window);
  EXPECT_EQ(PrivateTmux::run({"show-options", "-v", "-t", *viewer, "status"}), "off");

  Tmux::killViewer(*viewer);
  // Killing the viewer removes only its link: the window lives on in "iPhone", so that session is
  // still there.
  EXPECT_EQ(sessions(), "iPhone\nkeep");
  ASSERT_TRUE(PrivateTmux::run({"kill-window", "-t", *window}));
  // The window was the only one in "iPhone", so killing it ended that session as well. The list
  // below then shows that the failed call left no viewer behind.
  EXPECT_FALSE(Tmux::viewer(*window));
  EXPECT_EQ(sessions(), "keep");
}

}  // namespace
}  // namespace tavlo
