#include "daemon/src/state/settings_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/files.h"
#include "daemon/src/core/log.h"
#include "platform/power/power.h"
#include "tests/support/temp_home.h"

namespace tavlod::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps every byte for exact comparisons. A missing file reads as an empty string, the
// same as an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the folders first, so a test can plant a file before any store has written one. The
// temporary stream closes at the end of its statement, so the content is complete when a store
// loads it.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string fixture(const std::string& name) {
  return read_text(fs::path(TAVLO_SOURCE_DIR) / "tests/fixtures/settings" / name);
}

// Fields not named here keep their defaults, so the result compares equal to a parsed entry that
// held just these keys.
PairedDevice device(std::string id, std::string name, std::optional<std::string> phone_id = {}) {
  PairedDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.phone_id = std::move(phone_id);
  return d;
}

// Every test gets its own HOME, the stand-in power assertions and a capture of the log.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVLO_POWER", "stand-in", 1);
    ::unsetenv("TAVLO_POWER_FAIL");
    power_ = platform::power::create_stand_in();
    // The log and the clock are handed over as plain pointers to fixture members, which is why
    // TearDown has to take both out again.
    core::log::install_for_testing(&log_);
    tavlo::Clock::set_for_testing(&clock_);
  }
  // Runs before the members are destroyed, so no later test logs to, or reads the time from, an
  // object that is gone.
  void TearDown() override {
    tavlo::Clock::set_for_testing(nullptr);
    core::log::install_for_testing(nullptr);
    ::unsetenv("TAVLO_POWER_FAIL");
  }

  fs::path file() const { return settings_path(); }
  // The log lines without their time stamps: the level, right-aligned, and the message.
  std::string log() const {
    // A line is cut two characters after the first Z, past the Z and one blank. From "...Z  INFO
    // keep awake off" that leaves " INFO keep awake off", with the blank that pads the level to
    // five columns.
    std::istringstream lines(log_.str());
    std::string out, line;
    while (std::getline(lines, line)) out += line.substr(line.find('Z') + 2) + "\n";
    return out;
  }
  std::shared_ptr<SettingsStore> load() { return load_settings(*power_); }
  // Reads the file rather than the store. When it does not parse, the test is marked failed but
  // goes on with defaults, so no empty optional is dereferenced.
  Settings saved() const {
    auto parsed = parse_settings(read_text(file()));
    EXPECT_TRUE(parsed) << "server.json does not parse";
    return parsed.value_or(Settings{});
  }

  tavlo::testing::TempHome temp_home_{false};
  // Initialised from temp_home_, so it has to stay declared after it.
  const fs::path home_{temp_home_.path()};
  std::unique_ptr<platform::power::PowerAssertions> power_;
  std::ostringstream log_;
  // Expected times are computed from this clock too, for instance in the name of a .bad- file, so
  // it must not move between the store's reading and the test's.
  tavlo::ManualClock clock_;
};

// ----- the text form -----

TEST_F(SettingsTest, GoldenFilesRoundTripByteForByte) {
  for (const char* name : {"empty.json", "paired.json"}) {
    SCOPED_TRACE(name);
    std::string text = fixture(name);
    auto parsed = parse_settings(text);
    ASSERT_TRUE(parsed);
    // Compares text and not values, so key order, indentation, escapes and the missing final line
    // break are all pinned.
    EXPECT_EQ(format_settings(*parsed), text);
  }
  auto parsed = parse_settings(fixture("paired.json"));
  ASSERT_EQ(parsed->paired.size(), 3u);
  const auto& first = parsed->paired[0];
  EXPECT_EQ(first.name,
            "Quote \" back \\ slash / bs \b ff \f nl \n cr \r tab \t ctl \x01\x1f del \x7f");
  // The extremes of the signed 64-bit range show that integers do not pass through a double, which
  // could not hold INT64_MAX exactly.
  EXPECT_EQ(first.created, INT64_MIN);
  EXPECT_EQ(first.last_seen, INT64_MAX);
  EXPECT_FALSE(first.shell.has_value());
  // An unset optional does not equal false, so this also proves that the switch was stored.
  EXPECT_EQ(parsed->paired[1].shell, false);
  EXPECT_EQ(parsed->paired[1].phone_id, "PHONE-1");
  EXPECT_EQ(parsed->paired[2].phone_id, "");  // an empty phone id is not the same as none
}

TEST_F(SettingsTest, ReaderFillsDefaultsAndDropsUnknownKeys) {
  // All four kinds of JSON whitespace around an empty object are accepted.
  auto empty = parse_settings(" \t\r\n{}\n ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});

  // Unknown keys sit at both levels and hold values that a known integer key would refuse, such as
  // 1.5 and 1e99; skipping them must not depend on their type.
  auto one = parse_settings(
      R"({"future":{"a":[1.5,null]},"paired":[{"id":"abc","extra":1e99}],"keepAwake":true})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->paired.size(), 1u);
  EXPECT_EQ(one->paired[0], device("abc", ""));
  EXPECT_TRUE(one->keep_awake);
  // Writing fills in what was missing: the entry came in with one known key and goes out with all
  // eleven, unset optionals as null. The unknown keys are gone.
  EXPECT_EQ(format_settings(*one),
            "{\n  \"keepAwake\": true,\n  \"macId\": \"\",\n  \"paired\": [\n    {\n"
            "      \"id\": \"abc\",\n      \"name\": \"\",\n      \"tokenHash\": \"\",\n"
            "      \"seKey\": \"\",\n      \"created\": 0,\n      \"lastSeen\": 0,\n"
            "      \"shell\": null,\n      \"filesGrant\": null,\n      \"filesGrantExpires\": 0,\n"
            "      \"phoneId\": null,\n      \"kind\": null\n    }\n  ]\n}");

  // -0 is written as an integer and reads as 0, unlike 1.0, which the table of rejected texts
  // contains. A grant without an expiry is accepted as well.
  auto negative_zero = parse_settings(R"({"paired":[{"created":-0,"filesGrant":"x"}]})");
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(negative_zero->paired[0].created, 0);
  EXPECT_EQ(negative_zero->paired[0].files_grant, "x");
}

TEST_F(SettingsTest, DocumentsWithUnknownMembersAreWrittenInTheSameForm) {
  auto document = nlohmann::ordered_json::parse(
      R"({"macId":"M","future":{"b":[1,{}],"a":"\u00e5\n"},"paired":[],"keepAwake":true})");
  ASSERT_TRUE(write_settings_document(document));
  EXPECT_EQ(read_text(file()),
            "{\n  \"macId\": \"M\",\n  \"future\": {\n    \"b\": [\n      1,\n      {}\n    ],\n"
            "    \"a\": \"\u00e5\\n\"\n  },\n  \"paired\": [],\n  \"keepAwake\": true\n}");
}

// Not built on SettingsTest, because the parser works on text alone and needs no home folder, log
// or power assertions.
class RejectedSettings : public ::testing::TestWithParam<const char*> {};

TEST_P(RejectedSettings, ReadsAsNothing) {
  EXPECT_FALSE(parse_settings(GetParam()));
}

// The integer cases sit just past the limits: 9223372036854775808 is 2^63, one above the signed
// maximum though it would fit unsigned; -9223372036854775809 is one below the minimum;
// 18446744073709551616 is 2^64 and fits neither. 1.0 and 1e3 are whole in value but written as
// floating-point numbers, so they are refused too.
INSTANTIATE_TEST_SUITE_P(Table, RejectedSettings,
                         ::testing::Values(
                             // not one JSON object
                             "", "not json", "{} x", "{}{}", "null", "[]", "\"text\"",
                             "{\"paired\":[],}", "\xEF\xBB\xBF{}",
                             // wrong types
                             R"({"keepAwake":"true"})", R"({"keepAwake":null})",
                             R"({"keepAwake":1})", R"({"macId":5})", R"({"macId":null})",
                             R"({"paired":null})", R"({"paired":{}})", R"({"paired":[1]})",
                             R"({"paired":[null]})", R"({"paired":[{"id":null}]})",
                             R"({"paired":[{"name":7}]})", R"({"paired":[{"shell":"on"}]})",
                             R"({"paired":[{"shell":1}]})", R"({"paired":[{"filesGrant":false}]})",
                             R"({"paired":[{"phoneId":3}]})", R"({"paired":[{"kind":[]}]})",
                             R"({"paired":[{"created":null}]})", R"({"paired":[{"lastSeen":"1"}]})",
                             // integers that are not whole or do not fit in 64 signed bits
                             R"({"paired":[{"created":1.5}]})", R"({"paired":[{"created":1.0}]})",
                             R"({"paired":[{"created":1e3}]})",
                             R"({"paired":[{"lastSeen":9223372036854775808}]})",
                             R"({"paired":[{"filesGrantExpires":-9223372036854775809}]})",
                             R"({"paired":[{"created":18446744073709551616}]})",
                             // a key given twice within one object, at any level
                             R"({"macId":"a","macId":"a"})", R"({"paired":[{"id":"a","id":"b"}]})",
                             R"({"x":{"y":1,"y":2}})",
                             // text that is not UTF-8
                             "{\"macId\":\"\xff\"}"));

TEST_F(SettingsTest, PathFollowsHome) {
  EXPECT_EQ(settings_path(), (home_ / "Library/Application Support/Tavlo/server.json").string());
  ::unsetenv("HOME");
  // Without HOME the path turns relative to the working directory. The variable is restored
  // straight after, since the path is worked out anew at each call.
  EXPECT_EQ(settings_path(), "Library/Application Support/Tavlo/server.json");
  ::setenv("HOME", home_.c_str(), 1);
}

// ----- loading -----

TEST_F(SettingsTest, LoadsTheSavedSettings) {
  write_text(file(), fixture("paired.json"));
  auto store = load();
  // The expected value comes from the same parser, so this checks loading only; the golden file
  // test covers the parsing.
  EXPECT_EQ(settings_snapshot(*store), *parse_settings(fixture("paired.json")));
  // keepAwake was stored true: the Mac is kept awake again from start-up on.
  EXPECT_TRUE(keep_awake_active(*store));
  EXPECT_EQ(power_->held_count(), 1u);
}

TEST_F(SettingsTest, MissingFileStartsEmptyAndIsCreatedByTheFirstWrite) {
  auto store = load();
  EXPECT_EQ(settings_snapshot(*store), Settings{});
  EXPECT_FALSE(keep_awake_active(*store));
  // Loading alone must not create the file.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(set_mac_id(*store, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_EQ(read_text(file()),
            "{\n  \"keepAwake\": false,\n  \"macId\": \"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\",\n"
            "  \"paired\": []\n}");
}

TEST_F(SettingsTest, TheFileIsPrivateInAPrivateFolder) {
  // As an earlier version left them: readable to everyone.
  write_text(file(), fixture("empty.json"));
  // Mode 0644 on the file here and 0755 on the folder below, so both must be tightened and not
  // merely created tight.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  fs::permissions(file().parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  ::umask(022);
  // The umask of 022 lets group and others read new files, so the 0600 and 0700 expected below
  // have to come from the store's own modes.
  auto store = load();
  ASSERT_TRUE(set_mac_id(*store, "MAC"));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SettingsTest, UnparsableFileIsKeptAside) {
  // Valid JSON, but 1.5 is no whole number. One bad field in one device voids the whole document,
  // the good macId included.
  const std::string broken = R"({"macId":"OLD","paired":[{"id":"a","created":1.5}]})";
  write_text(file(), broken);
  auto store = load();
  EXPECT_EQ(settings_snapshot(*store), Settings{});
  fs::path aside = file().string() + ".bad-" + std::to_string(tavlo::unix_now());
  EXPECT_EQ(read_text(aside), broken);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_THAT(log(), HasSubstr(" WARN " + file().string() + " could not be parsed; kept it as " +
                               aside.string()));
  // The rename freed the path, so this store has no write refusal and saves normally. The copy set
  // aside must survive that save.
  ASSERT_TRUE(set_mac_id(*store, "NEW"));
  EXPECT_EQ(saved().mac_id, "NEW");
  EXPECT_EQ(read_text(aside), broken);
}

TEST_F(SettingsTest, UnreadableFileIsNeverOverwritten) {
  // A folder in the file's place cannot be read (and, as root, permissions would not stop us).
  fs::create_directories(file());
  // Gives the folder some content, so that replacing or emptying it would be noticed at the end of
  // the test.
  write_text(file() / "inside", "keep me");
  auto store = load();
  EXPECT_EQ(settings_snapshot(*store), Settings{});
  EXPECT_THAT(log(), HasSubstr("leaving the file untouched"));

  auto saved = set_mac_id(*store, "NEW");
  EXPECT_FALSE(saved);
  EXPECT_EQ(settings_snapshot(*store).mac_id, "NEW");  // kept in memory all the same
  // The text after the colon is the refusal that load_settings stored; no write is attempted at
  // all.
  EXPECT_THAT(log(), HasSubstr("could not save settings: not overwriting"));
  EXPECT_EQ(read_text(file() / "inside"), "keep me");
}

TEST_F(SettingsTest, LoadRemovesTemporariesOfInterruptedWrites) {
  write_text(file(), fixture("empty.json"));
  write_text(file().string() + ".tmp-0123456789ab", "{\"half\":");
  load();
  // A single entry means that the half-written temporary is gone and server.json is still there.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

// ----- updates -----

struct UpdateForm {
  const char* name;
  // ASSERT macros need a function that returns void, and a failing one leaves only this lambda:
  // the loop still goes on to `check`.
  std::function<void(SettingsStore&)> run;
  std::function<void(const Settings&)> check;
};

TEST_F(SettingsTest, EveryFormChangesTheSettingsAndRewritesTheFile) {
  const std::vector<UpdateForm> forms = {
      {"set_keep_awake", [](auto& s) { ASSERT_TRUE(set_keep_awake(s, true)); },
       [](const Settings& s) { EXPECT_TRUE(s.keep_awake); }},
      {"set_mac_id keeps a stored id", [](auto& s) { ASSERT_TRUE(set_mac_id(s, "OTHER")); },
       [](const Settings& s) { EXPECT_EQ(s.mac_id, "MAC"); }},
      {"add_paired_device",
       [](auto& s) { ASSERT_TRUE(add_paired_device(s, device("c", "New"), "", "New")); },
       [](const Settings& s) {
         // Three, because "New" matches neither "One" nor "Two", so nothing is replaced. The size
         // is asserted first since back() on an empty list is undefined.
         ASSERT_EQ(s.paired.size(), 3u);
         EXPECT_EQ(s.paired.back().id, "c");
       }},
      {"remove_paired_device",
       [](auto& s) {
         auto r = remove_paired_device(s, "a");
         EXPECT_TRUE(r.found);
         ASSERT_TRUE(r.saved);
       },
       [](const Settings& s) {
         ASSERT_EQ(s.paired.size(), 1u);
         EXPECT_EQ(s.paired[0].id, "b");
       }},
      {"remove_paired_device of an unknown id",
       [](auto& s) {
         auto r = remove_paired_device(s, "A");  // ids compare as exact bytes
         EXPECT_FALSE(r.found);
         ASSERT_TRUE(r.saved);
       },
       [](const Settings& s) { EXPECT_EQ(s.paired.size(), 2u); }},
      {"set_device_shell",
       [](auto& s) {
         auto r = set_device_shell(s, "b", true);
         EXPECT_TRUE(r.found);
         ASSERT_TRUE(r.saved);
       },
       [](const Settings& s) {
         // The other device must stay unset, which shows that the switch reached only the entry
         // with the id.
         EXPECT_EQ(s.paired[1].shell, true);
         EXPECT_FALSE(s.paired[0].shell.has_value());
       }},
      {"set_device_shell of an unknown id",
       [](auto& s) { EXPECT_FALSE(set_device_shell(s, "zz", true).found); },
       [](const Settings& s) { EXPECT_FALSE(s.paired[0].shell || s.paired[1].shell); }},
      {"touch_last_seen", [](auto& s) { ASSERT_TRUE(touch_last_seen(s, "b")); },
       [](const Settings& s) {
         // The clock is the test's own, so the exact second can be expected.
         EXPECT_EQ(s.paired[1].last_seen, int64_t(tavlo::unix_now()));
         EXPECT_EQ(s.paired[0].last_seen, 0);
       }},
      {"grant_files", [](auto& s) { ASSERT_TRUE(grant_files(s, "a", "hash", 42)); },
       [](const Settings& s) {
         EXPECT_EQ(s.paired[0].files_grant, "hash");
         EXPECT_EQ(s.paired[0].files_grant_expires, 42);
       }},
      {"grant_files to an unknown id drops the grant",
       [](auto& s) { ASSERT_TRUE(grant_files(s, "zz", "hash", 42)); },
       [](const Settings& s) { EXPECT_FALSE(s.paired[0].files_grant || s.paired[1].files_grant); }},
      {"revoke_files_grant",
       [](auto& s) {
         // A grant has to exist first, or the revoke would have nothing to clear and the check
         // would prove nothing.
         ASSERT_TRUE(grant_files(s, "a", "hash", 42));
         ASSERT_TRUE(revoke_files_grant(s, "a"));
       },
       [](const Settings& s) {
         EXPECT_FALSE(s.paired[0].files_grant.has_value());
         EXPECT_EQ(s.paired[0].files_grant_expires, 0);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Settings seed;
    // Set beforehand so that the set_mac_id case has a stored id to keep; "OTHER" must not replace
    // it.
    seed.mac_id = "MAC";
    seed.paired = {device("a", "One"), device("b", "Two")};
    write_text(file(), format_settings(seed));
    auto store = load();
    fs::remove(file());  // the form must write the file again, changed or not
    form.run(*store);
    Settings now = settings_snapshot(*store);
    form.check(now);
    // Ties file and memory together: `check` looked at memory, and the file must hold exactly that
    // state.
    EXPECT_EQ(read_text(file()), format_settings(now));
  }
}

TEST_F(SettingsTest, PairingAgainReplacesTheSamePhone) {
  struct Case {
    const char* name;
    std::string phone_id;  // of the new pairing
    // Ids in file order. The survivors keep their places and the new entry comes last.
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      // Phone id P removes the older entry of P (whatever its name) and the entry without a
      // phone id that has the same name, but not another phone's entry of the same name.
      {"with a phone id", "P", {"q-same-name", "r-other", "x-other-name", "new"}},
      // Without a phone id only entries without one and of the same name go.
      {"without a phone id", "", {"p-old", "q-same-name", "r-other", "x-other-name", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings seed;
    // One entry for each kind of match. With phone id "P", p-old goes by its id and n-same-name by
    // its name, while q-same-name stays because it has an id of its own. Without a phone id only
    // n-same-name goes.
    seed.paired = {device("p-old", "Old name", "P"), device("q-same-name", "N", "Q"),
                   device("n-same-name", "N"), device("r-other", "R", "R"),
                   device("x-other-name", "X")};
    write_text(file(), format_settings(seed));
    auto store = load();
    // An empty id in the table becomes an unset one in the new device, since a stored "" would be
    // something different.
    ASSERT_TRUE(add_paired_device(
        *store, device("new", "N", c.phone_id.empty() ? std::nullopt : std::optional(c.phone_id)),
        c.phone_id, "N"));
    std::vector<std::string> ids;
    // The loop's reference to a member of the returned temporary keeps the whole Settings alive
    // until the loop ends.
    for (const auto& d : saved().paired) ids.push_back(d.id);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST_F(SettingsTest, RemoveTakesEveryEntryOfTheId) {
  Settings seed;
  // The two entries sharing an id differ in name and are not adjacent, so removing only the first
  // match would show.
  seed.paired = {device("a", "1"), device("b", "2"), device("a", "3")};
  write_text(file(), format_settings(seed));
  auto store = load();
  EXPECT_TRUE(remove_paired_device(*store, "a").found);
  ASSERT_EQ(saved().paired.size(), 1u);
  EXPECT_EQ(saved().paired[0].id, "b");
}

TEST_F(SettingsTest, FailedWriteIsLoggedReturnedAndSavedLater) {
  auto store = load();
  // The folder appears only after loading, so the store carries no write refusal and the error
  // comes from the write itself.
  fs::create_directories(file());  // the rename over a folder fails
  auto result = add_paired_device(*store, device("a", "Phone"), "", "Phone");
  ASSERT_FALSE(result);
  EXPECT_THAT(log(),
              HasSubstr(" WARN could not save settings: could not write " + file().string()));
  EXPECT_EQ(settings_snapshot(*store).paired.size(), 1u);

  fs::remove_all(file());
  // No device has this id, so nothing changes, yet every update saves the whole current state.
  // That is how the pairing whose write failed reaches the file.
  ASSERT_TRUE(touch_last_seen(*store, "nobody"));
  ASSERT_EQ(saved().paired.size(), 1u);
  // No temporary file is left behind by either write.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

// A revoke or a switch that the file did not take would come back at the next start: it is not
// made at all, not even by a later write of another change.
TEST_F(SettingsTest, CommittedChangesThatCouldNotBeSavedAreNotMade) {
  auto store = load();
  ASSERT_TRUE(add_paired_device(*store, device("a", "Phone"), "", "Phone"));
  const Settings before = settings_snapshot(*store);
  // The first pairing was saved, so the file has to make way for the folder that blocks the next
  // write.
  fs::remove(file());
  fs::create_directories(file());  // the rename over a folder fails

  auto shell = set_device_shell(*store, "a", false);
  // Found although nothing was changed: the change ran on the copy, where the device exists,
  // before the write failed.
  EXPECT_TRUE(shell.found);
  EXPECT_FALSE(shell.saved);
  auto removal = remove_paired_device(*store, "a");
  EXPECT_TRUE(removal.found);
  EXPECT_FALSE(removal.saved);
  EXPECT_EQ(settings_snapshot(*store), before);
  EXPECT_THAT(log(), HasSubstr(" WARN could not save settings, so the change was not made: "
                               "could not write " +
                               file().string()));

  fs::remove_all(file());
  // A successful write of something else. Had either refused change stayed in memory, it would be
  // saved along with this one.
  ASSERT_TRUE(set_mac_id(*store, "MAC"));
  EXPECT_EQ(saved().paired, before.paired);
  // A second store loaded from the same file plays the part of the restarted daemon.
  EXPECT_EQ(settings_snapshot(*load()).paired, before.paired)
      << "a restart finds what was answered";

  // Once the file takes it, the change is made.
  auto removed = remove_paired_device(*store, "a");
  EXPECT_TRUE(removed.found && removed.saved);
  EXPECT_TRUE(settings_snapshot(*store).paired.empty());
  EXPECT_TRUE(saved().paired.empty());
}

TEST_F(SettingsTest, ConcurrentUpdatesEndWithTheNewestStateInTheFile) {
  auto store = load();
  constexpr int kRounds = 20;
  constexpr int kThreads = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All writers of a round start at once, so their saves overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Unique across rounds and used as the name too, so no pairing replaces another and the
        // count below is exact.
        std::string id = std::to_string(round) + "-" + std::to_string(t);
        start.arrive_and_wait();
        EXPECT_TRUE(add_paired_device(*store, device(id, id), "", id));
        // Even threads switch on and odd ones off, so the final value depends on timing. The
        // checks therefore compare file and assertion with memory instead of with a fixed value.
        EXPECT_TRUE(set_keep_awake(*store, t % 2 == 0));
      });
    }
    for (auto& thread : threads) thread.join();
    Settings newest = settings_snapshot(*store);
    // Every round adds twelve devices to the same store: 12 after the first round, 240 after the
    // twentieth. A smaller number would mean a lost update.
    ASSERT_EQ(newest.paired.size(), size_t((round + 1) * kThreads));
    ASSERT_EQ(read_text(file()), format_settings(newest));
    // Keep-awake follows the newest state too.
    ASSERT_EQ(keep_awake_active(*store), newest.keep_awake);
  }
}

// A daemon killed at any moment of a burst of writes leaves the previous or the next file,
// never a torn or empty one, and never loses a pairing that was saved.
TEST_F(SettingsTest, KilledWriterNeverLeavesABrokenFile) {
  // Seeded differently on each run, so the kills land at other points of the write each time.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // The file is carried over from round to round, so the number of saved devices has to keep
  // growing.
  size_t saved_devices = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Carries one byte from the child to say that its first save is done; before that there would
    // be no new pairing to count.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto store = load_settings(*platform::power::create_stand_in());
      std::string base = std::to_string(round) + "-";
      for (int i = 0; i < 100000; ++i) {
        std::string id = base + std::to_string(i);
        (void)add_paired_device(*store, device(id, id), "", id);
        // Sent only after add_paired_device has returned, so the write was attempted before the
        // parent starts its delay.
        if (i == 0) (void)!::write(ready[1], "x", 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // Waits for the child's byte. The parent has closed its own writing end, so a child that dies
    // early gives a read of 0 and a failed assertion, not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // at least one write of this round finished
    ::close(ready[0]);
    ::usleep(delay_us(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child has been waited for by now, so nothing is writing while the file is read.
    auto text = tavlo::read_file(file().string());
    ASSERT_EQ(text.status, tavlo::ReadStatus::kOk);
    auto parsed = parse_settings(text.bytes);
    ASSERT_TRUE(parsed) << "torn file: " << text.bytes.substr(0, 200);
    // Strictly more: if a round left 5 devices, the next child loads those 5 and saves at least
    // one more before it signals, so 6 is the least that may be found.
    EXPECT_GT(parsed->paired.size(), saved_devices);
    saved_devices = parsed->paired.size();
  }
  EXPECT_THAT(log(), Not(HasSubstr("could not be parsed")));
}

// ----- keep-awake -----

TEST_F(SettingsTest, KeepAwakeHoldsOneAssertionAndLogsEachChange) {
  auto store = load();
  ASSERT_TRUE(set_keep_awake(*store, true));
  // The repeat must neither take a second assertion nor log again, hence the count of one and the
  // single log line.
  ASSERT_TRUE(set_keep_awake(*store, true));
  EXPECT_TRUE(keep_awake_active(*store));
  EXPECT_EQ(power_->held_count(), 1u);
  EXPECT_EQ(log(), " INFO keep awake on (assertion 1)\n");

  ASSERT_TRUE(set_keep_awake(*store, false));
  EXPECT_FALSE(keep_awake_active(*store));
  EXPECT_EQ(power_->held_count(), 0u);
  // Switching off twice is just as quiet: the log still holds one line for each real change.
  ASSERT_TRUE(set_keep_awake(*store, false));
  EXPECT_EQ(log(), " INFO keep awake on (assertion 1)\n INFO keep awake off\n");
  EXPECT_FALSE(saved().keep_awake);
}

// The refusal's reason is logged once, not at every settings write that tries again.
TEST_F(SettingsTest, FailedAssertionIsLoggedOnceAndRetriedAtEachChange) {
  auto store = load();
  ::setenv("TAVLO_POWER_FAIL", "-536870199", 1);
  // Succeeds although no assertion was granted, because the result speaks only of the file.
  ASSERT_TRUE(set_keep_awake(*store, true));
  EXPECT_FALSE(keep_awake_active(*store));
  EXPECT_TRUE(saved().keep_awake);  // the wish is kept
  const std::string refused =
      " WARN keep awake: can't keep this Mac awake: power assertion refused (-536870199)\n";
  EXPECT_EQ(log(), refused);
  // Changes no device, but passes through update_settings, which tries for the assertion again.
  // The same refusal must not add a line.
  ASSERT_TRUE(touch_last_seen(*store, "nobody"));
  ASSERT_TRUE(touch_last_seen(*store, "nobody"));
  EXPECT_EQ(log(), refused);
  ::setenv("TAVLO_POWER_FAIL", "-536870184", 1);
  // The code is part of the compared text, so going from -536870199 to -536870184 counts as a new
  // reason and is logged.
  ASSERT_TRUE(touch_last_seen(*store, "nobody"));
  EXPECT_EQ(log(), refused +
                       " WARN keep awake: can't keep this Mac awake: power assertion refused "
                       "(-536870184)\n");

  ::unsetenv("TAVLO_POWER_FAIL");
  // With the failure switched off, the next change of any kind takes the assertion, because the
  // setting has been true all along.
  ASSERT_TRUE(touch_last_seen(*store, "nobody"));
  EXPECT_TRUE(keep_awake_active(*store));
  EXPECT_THAT(log(), HasSubstr(" INFO keep awake on (assertion 1)"));
}

}  // namespace
}  // namespace tavlod::state
