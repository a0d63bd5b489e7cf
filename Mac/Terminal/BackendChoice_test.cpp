/*
 * Checks how a backend choice is resolved, listed and stored. The rule tests use a made-up Mac
 * that records which program it was asked about, so they catch a needless lookup as well as a
 * wrong answer. The last two tests work on real state instead: preferences in a temporary home,
 * and a tools folder where a Vaz program appears midway.
 */
#include "Mac/Terminal/BackendChoice.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using B = TerminalBackend;

// What the Mac has, and which of the two it was asked about.
struct Mac {
  bool vaz = false;
  bool tmux = false;
  // Mutable because installed() is const, yet the functions it returns set these flags.
  mutable bool askedVaz = false;
  mutable bool askedTmux = false;
  BackendChoice::Installed installed() const {
    // The comma notes the question first, then returns the answer. Both functions hold a pointer
    // to this Mac, so it must outlive the Installed made from it.
    return {[this] { return askedVaz = true, vaz; }, [this] { return askedTmux = true, tmux; }};
  }
};

struct ChoiceCase {
  B choice;
  bool vaz, tmux;
  B effective;
  bool asksVaz, asksTmux;
};
class EffectiveBackend : public ::testing::TestWithParam<ChoiceCase> {};
TEST_P(EffectiveBackend, ResolvesAgainstWhatIsInstalledAskingOnlyWhatItNeeds) {
  const auto& c = GetParam();
  Mac mac{c.vaz, c.tmux};
  EXPECT_EQ(BackendChoice::effectiveFor(c.choice, mac.installed()), c.effective);
  // Read after effectiveFor has run, since that call is what sets the flags.
  EXPECT_EQ(mac.askedVaz, c.asksVaz);
  EXPECT_EQ(mac.askedTmux, c.asksTmux);
}
// The first row has both programs, yet expects tmux unasked because Vaz already settles it. The
// fourth chooses Vaz with only tmux present and expects the shell, with tmux again unasked.
INSTANTIATE_TEST_SUITE_P(
    All, EffectiveBackend,
    ::testing::Values(ChoiceCase{B::automatic, true, true, B::vaz, true, false},
                      ChoiceCase{B::automatic, false, true, B::tmux, true, true},
                      ChoiceCase{B::automatic, false, false, B::shell, true, true},
                      ChoiceCase{B::vaz, false, true, B::shell, true, false},
                      ChoiceCase{B::vaz, true, false, B::vaz, true, false},
                      ChoiceCase{B::tmux, true, false, B::shell, false, true},
                      ChoiceCase{B::tmux, false, true, B::tmux, false, true},
                      ChoiceCase{B::shell, true, true, B::shell, false, false}));

TEST(BackendChoice, AvailableListsWhatThisMacHasThenTheShell) {
  // The braces fill vaz and tmux in that order; the asked flags keep their false defaults.
  Mac neither, both{true, true}, onlyTmux{false, true};
  EXPECT_EQ(BackendChoice::available(neither.installed()), std::vector<B>{B::shell});
  EXPECT_EQ(BackendChoice::available(both.installed()),
            (std::vector<B>{B::vaz, B::tmux, B::shell}));
  EXPECT_EQ(BackendChoice::available(onlyTmux.installed()), (std::vector<B>{B::tmux, B::shell}));
}

TEST(BackendChoice, IsInstalledAsksOnlyAboutTheBackendInQuestion) {
  struct Case {
    B backend;
    bool vaz, tmux;
    bool installed, asksVaz, asksTmux;
  };
  const Case cases[] = {{B::vaz, true, false, true, true, false},
                        {B::vaz, false, true, false, true, false},
                        {B::tmux, false, true, true, false, true},
                        {B::tmux, true, false, false, false, true},
                        {B::shell, false, false, true, false, false},
                        {B::automatic, false, false, true, false, false}};
  for (const auto& c : cases) {
    // A new Mac for each case, so flags set by an earlier one can't carry over.
    Mac mac{c.vaz, c.tmux};
    std::string name(BackendChoice::rawValue(c.backend));
    EXPECT_EQ(BackendChoice::isInstalled(c.backend, mac.installed()), c.installed) << name;
    EXPECT_EQ(mac.askedVaz, c.asksVaz) << name;
    EXPECT_EQ(mac.askedTmux, c.asksTmux) << name;
  }
}

TEST(BackendChoice, ChoiceIsStoredAsItsRawValueAndOnlyExactValuesCount) {
  // Comes before the first read, because the next check expects no stored choice.
  testing::TempHome home(false);
  auto& defaults = platform::Defaults::standard();
  EXPECT_EQ(BackendChoice::chosen(), B::automatic);
  // Automatic comes last, so it has to replace a stored shell and can't pass merely by being the
  // default.
  for (B backend : {B::vaz, B::tmux, B::shell, B::automatic}) {
    ASSERT_TRUE(BackendChoice::setChosen(backend));
    EXPECT_EQ(defaults.stringValue("terminal.backend"), BackendChoice::rawValue(backend));
    EXPECT_EQ(BackendChoice::chosen(), backend);
  }
  for (const char* stored : {"Tmux", "VAZ", "zsh", ""}) {
    ASSERT_TRUE(defaults.set("terminal.backend", platform::Plist::string(stored)));
    EXPECT_EQ(BackendChoice::chosen(), B::automatic) << stored;
  }
  // A value of another type under the same key has to read as automatic too.
  ASSERT_TRUE(defaults.setBool("terminal.backend", true));
  EXPECT_EQ(BackendChoice::chosen(), B::automatic);
}

TEST(BackendChoice, TmuxIsFoundHereAndVazOnlyWhereItsServerProgramIs) {
  testing::TempDir tools;
  ::setenv("TAVLO_TOOLS_DIR", tools.path().c_str(), 1);
  // The same object is used before and after Vaz appears, which shows that its functions look when
  // called, not when created.
  auto here = BackendChoice::Installed::here();
  EXPECT_TRUE(here.tmux());  // tmux is installed on this machine
  EXPECT_FALSE(here.vaz());
  // Vaz installed while the app runs is seen at the next call.
  std::string server = tools.path() + "/vaz";
  // A one-line script with its execute bit set is enough to count as the server program.
  testing::writeText(server, "#!/bin/sh\n");
  ::chmod(server.c_str(), 0755);
  EXPECT_TRUE(here.vaz());
  // Uses the default argument, so the real lookup runs; Vaz wins although tmux is found as well.
  EXPECT_EQ(BackendChoice::effectiveFor(B::automatic), B::vaz);
  ::unsetenv("TAVLO_TOOLS_DIR");
}

}  // namespace
}  // namespace tavlo
