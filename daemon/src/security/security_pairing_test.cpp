// Elevation grants and pairing, on a manual clock, with the test phone's keys.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/security/code_pairing.h"
#include "daemon/src/security/elevations.h"
#include "daemon/src/security/invite_pairing.h"
#include "daemon/src/security/security.h"
#include "daemon/src/state/settings_store.h"
#include "platform/power/power.h"
#include "tests/phone/phone_key.h"
#include "tests/support/temp_home.h"

namespace tavlod::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavlo::phone::PhoneKey;

// A fixed pin in the same lower-case hex form that `tls_pin` gives, so no TLS identity has to be
// made. The literal codes "040907" and "000967" further down were computed with it, so a change
// here changes them too.
constexpr const char* kPin = "abababababababababababababababababababababababababababababababab";

// An empty `piece` is found in any text, so a check with one proves nothing.
bool has(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// Repeats whole pieces rather than single bytes, so that a letter of several UTF-8 bytes can be
// repeated without being split.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A clean home (Keychain and server.json), a manual clock, a captured log, and no grants,
// sessions or invites yet.
class GrantsTest : public ::testing::Test {
 protected:
  // The clock and the log are installed as process-wide pointers to members of this fixture. They
  // must be in place before a test creates its first grant or session, because those take their
  // times from the clock.
  void SetUp() override {
    ::setenv("TAVLO_POWER", "stand-in", 1);
    power_ = platform::power::create_stand_in();
    store_ = std::make_unique<state::SettingsStore>(state::Settings{}, *power_);
    tavlo::Clock::set_for_testing(&clock_);
    core::log::install_for_testing(&log_);
  }
  // Runs before the members are destroyed. Without it the global clock and log would point into a
  // fixture that no longer exists when the next test starts.
  void TearDown() override {
    core::log::install_for_testing(nullptr);
    tavlo::Clock::set_for_testing(nullptr);
  }

  // Whole seconds, signed, so that tests can add negative offsets and subtract times without
  // wrapping round.
  int64_t now() const { return int64_t(tavlo::unix_now()); }
  void advance(std::chrono::seconds by) { clock_.advance(by); }

  // A paired device for `key`, as pairing stores it.
  state::PairedDevice device(const PhoneKey& key, std::string id = "0123456789ab") {
    // The device is only handed to `elevations_` and is not added to `store_`. Fields not set
    // here, such as the token hash, keep their defaults, since a grant needs just the id, the name
    // for the log and the key.
    state::PairedDevice d;
    d.id = std::move(id);
    d.name = "Anna's iPhone";
    d.se_key = key.public_key_base64();
    return d;
  }
  // Signs the matching challenge for the same id and time that it passes on, so with the device's
  // own key only `ts` can cause a refusal. Returns the plain token, which exists nowhere else
  // afterwards.
  std::optional<std::string> elevate(const state::PairedDevice& d, const PhoneKey& key,
                                     int64_t ts) {
    return elevations_.create(d, ts, key.sign_base64(elevation_challenge(d.id, ts)));
  }
  // Grants are filed under the token's hash, hence the hashing here. `at` throws when the token
  // has no grant, which fails the test instead of giving an empty grant.
  Elevation grant(const std::string& token) { return elevations_.grants().at(token_hash(token)); }
  std::string saved_elevations() {
    auto item = keychain_get(kElevationsAccount);
    return item.status == platform::keychain::ItemStatus::kFound ? item.data : "<none>";
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int logged(std::string_view text) const {
    int count = 0;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) count += has(line, text);
    return count;
  }
  // Takes a fresh snapshot at each call, so a list kept from before an action can be compared with
  // the list after it.
  std::vector<state::PairedDevice> paired() const {
    return state::settings_snapshot(*store_).paired;
  }
  // A finish by code, run to its end: one that waits for the Mac's decision waits the whole
  // approval wait (50 s by default), so tests that expect an answer at once use this.
  PairingResult<NewDevice> finish_code(const std::string& session_id, const std::string& code,
                                       const std::string& se_key, const std::string& phone_id = "",
                                       CodePairing* pairing = nullptr) {
    // Null means the fixture's own pairing. A test that builds a `CodePairing` with other options
    // has to pass it, because sessions are known only to the object that started them.
    CodePairing& used = pairing ? *pairing : code_pairing_;
    return testing::run_to_end(used.finish(*store_, session_id, code, se_key, phone_id));
  }
  // The same after the Mac's user allowed the session.
  PairingResult<NewDevice> finish_allowed(const std::string& session_id, const std::string& code,
                                          const std::string& se_key,
                                          const std::string& phone_id = "") {
    // The decision is made before the finish begins, so the finish finds it and does not wait. Its
    // result is ignored on purpose: if the session is gone, the finish reports that itself.
    code_pairing_.decide(session_id, true);
    return finish_code(session_id, code, se_key, phone_id);
  }

  // Members are built in this order and destroyed in reverse. The temporary home comes first
  // because `home_` reads its path, and so that it outlives everything below that may use files in
  // it.
  tavlo::testing::TempHome temp_home_{false};
  const fs::path home_{temp_home_.path()};
  tavlo::ManualClock clock_;
  // Declared before `store_`, which is built from `*power_`, so the store is destroyed first.
  std::unique_ptr<platform::power::PowerAssertions> power_;
  std::unique_ptr<state::SettingsStore> store_;
  std::ostringstream log_;
  Elevations elevations_;
  CodePairing code_pairing_;
  InvitePairing invite_pairing_;
};

// ---- Elevation grants --------------------------------------------------------------------------

TEST_F(GrantsTest, SignedTimeStampMayBeAtMostAMinuteOff) {
  PhoneKey key;
  auto d = device(key);
  // Both limits are inclusive and apply in both directions: 60 s early or late is accepted, 61 s
  // is not. Every try is signed for its own time stamp, so the distance from the clock alone
  // decides.
  for (int64_t offset : {-61, -60, 0, 60, 61}) {
    bool accepted = elevate(d, key, now() + offset).has_value();
    EXPECT_EQ(accepted, offset >= -60 && offset <= 60) << offset;
  }
}

TEST_F(GrantsTest, SignatureMustBeTheDevicesKeyOverItsOwnChallenge) {
  PhoneKey key;
  PhoneKey other_key;
  auto d = device(key);
  int64_t ts = now();
  // Passes the real device and time with whatever signature it gets, so each case below differs
  // from an accepted request in one thing: the id, the time, the key, the signed text or the
  // missing signature.
  auto refused = [&](std::string signature) {
    return !elevations_.create(d, ts, signature).has_value();
  };
  EXPECT_TRUE(refused(key.sign_base64(elevation_challenge("ba9876543210", ts))));
  EXPECT_TRUE(refused(key.sign_base64(elevation_challenge(d.id, ts - 1))));
  EXPECT_TRUE(refused(other_key.sign_base64(elevation_challenge(d.id, ts))));
  // The right key, id and time, but put together by hand in another form. It is refused, so a
  // phone has to sign exactly what `elevation_challenge` returns.
  EXPECT_TRUE(refused(key.sign_base64("elevation:" + d.id + ":" + std::to_string(ts))));
  EXPECT_TRUE(refused(""));

  // A device whose stored key is not a P-256 point never elevates.
  for (const std::string& bad_key : {std::string(), std::string("bm90IGEga2V5"), " " + d.se_key}) {
    // The last bad key is the good one with a blank in front. The stored key is taken as it
    // stands, unlike a key sent while pairing, whose blanks are trimmed before it is stored.
    auto broken = d;
    broken.se_key = bad_key;
    EXPECT_FALSE(elevations_.create(broken, ts, key.sign_base64(elevation_challenge(d.id, ts))))
        << bad_key;
  }
  // A refused request leaves no trace: nothing is written to the Keychain, not even an empty map,
  // and nothing is logged as elevated.
  EXPECT_EQ(saved_elevations(), "<none>");
  EXPECT_EQ(logged("elevated"), 0);
}

TEST_F(GrantsTest, SignatureIsStandardBase64WithPaddingAndMayHaveBlanksAround) {
  PhoneKey key;
  auto d = device(key);
  int64_t ts = now();
  // A DER signature of 70 or 71 bytes ends in padding, and one with '+' or '/' differs in the
  // URL-safe alphabet: sign until both show.
  std::string signature;
  do {
    signature = key.sign_base64(elevation_challenge(d.id, ts));
  } while (!signature.ends_with('=') || signature.find_first_of("+/") == std::string::npos);

  // Only the alphabet is changed and the padding stays, so this form and the unpadded one each
  // break a single rule. If the signature lacked '+', '/' or '=', one of them would equal the
  // accepted text and the refusal could not be tested.
  std::string url_safe = signature;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = signature.substr(0, signature.find('='));
  EXPECT_FALSE(elevations_.create(d, ts, url_safe));
  EXPECT_FALSE(elevations_.create(d, ts, unpadded));
  EXPECT_TRUE(elevations_.create(d, ts, "  " + signature + "\n"));
  // The same signature is accepted a second time. A challenge is not used up by a grant; what
  // limits its reuse is the minute allowed around its time stamp.
  EXPECT_TRUE(elevations_.create(d, ts, signature));
}

TEST_F(GrantsTest, NewGrantIsLiveForItsDeviceOnlyAndSavedAtOnce) {
  PhoneKey key;
  auto d = device(key);
  auto token = elevate(d, key, now());
  ASSERT_TRUE(token);
  // 24 random bytes make 24 * 8 / 6 = 32 base64 characters, so there is no padding to strip.
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(tavlo::base64url_decode(*token).value_or("").size(), 24u);

  EXPECT_TRUE(elevations_.check(d.id, *token, false));
  // A grant belongs to the device it was made for: the right token shown with another device's id
  // is refused.
  EXPECT_FALSE(elevations_.check("ba9876543210", *token, false));
  EXPECT_FALSE(elevations_.check(d.id, *token + "x", false));
  EXPECT_FALSE(elevations_.check(d.id, "", false));

  // Only the token's hash is kept, in memory and in the Keychain.
  int64_t t = now();
  // The saved form maps the token's hash to the device id, the end time and the creation time, in
  // that order. The creation time has to be saved because the half-hour limit on sliding is
  // counted from it.
  EXPECT_EQ(saved_elevations(), "{\"" + token_hash(*token) + "\":[\"0123456789ab\"," +
                                    std::to_string(t + 300) + "," + std::to_string(t) + "]}");
  EXPECT_EQ(logged(" INFO elevated 'Anna's iPhone' for 300 s (Face ID)"), 1);
}

TEST_F(GrantsTest, GrantWithoutSlidingEndsExactlyFiveMinutesAfterCreation) {
  PhoneKey key;
  auto d = device(key);
  auto token = *elevate(d, key, now());
  // The end time itself is already too late: with 1 s left the grant holds, at exactly 300 s it
  // does not. Asking for sliding then does not revive it, because expiry is checked before any
  // extension.
  advance(299s);
  EXPECT_TRUE(elevations_.check(d.id, token, false));
  advance(1s);
  EXPECT_FALSE(elevations_.check(d.id, token, false));
  EXPECT_FALSE(elevations_.check(d.id, token, true));
}

TEST_F(GrantsTest, SlidingKeepsTwoMinutesLeftUpToHalfAnHourAfterCreation) {
  PhoneKey key;
  auto d = device(key);
  int64_t created = now();
  auto token = *elevate(d, key, created);

  // Enough time left: nothing moves.
  advance(100s);
  // At 100 s the grant still has 200 s left, more than the 120 s that sliding guarantees, so the
  // end stays at 300 s and is not pulled in to 220 s.
  ASSERT_TRUE(elevations_.check(d.id, token, true));
  EXPECT_EQ(grant(token).expires_at, created + 300);

  advance(100s);  // 200 s in, 100 s left
  ASSERT_TRUE(elevations_.check(d.id, token, true));
  // With 100 s left the end moves from 300 s to 200 + 120 = 320 s after creation. The next check,
  // at 250 s, finds 70 s left and moves it to 370 s.
  EXPECT_EQ(grant(token).expires_at, now() + 120);
  advance(50s);  // 250 s in
  ASSERT_TRUE(elevations_.check(d.id, token, true));
  EXPECT_EQ(grant(token).expires_at, now() + 120);

  // A check without sliding never extends.
  advance(10s);
  ASSERT_TRUE(elevations_.check(d.id, token, false));
  EXPECT_EQ(grant(token).expires_at, now() + 110);

  // Steps of 100 s stay below the 120 s that each slide leaves, so the grant is still live at
  // every check. They start at 260 s and stop at 1760 s, where 1760 + 120 = 1880 is cut to the
  // limit of 1800.
  while (now() + 100 < created + 1800) {
    advance(100s);
    ASSERT_TRUE(elevations_.check(d.id, token, true)) << now() - created;
  }
  EXPECT_EQ(grant(token).expires_at, created + 1800);
  // Jumps to the last second before the limit. The grant is still good there, but a slide can no
  // longer move its end, and one second later it is over however often it was used.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(created + 1799)));
  EXPECT_TRUE(elevations_.check(d.id, token, true));
  EXPECT_EQ(grant(token).expires_at, created + 1800);
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(created + 1800)));
  EXPECT_FALSE(elevations_.check(d.id, token, true));
}

TEST_F(GrantsTest, SlidingExtensionsReachTheKeychainAtMostEveryThirtySeconds) {
  PhoneKey key;
  auto d = device(key);
  auto token = *elevate(d, key, now());
  std::string at_creation = saved_elevations();

  advance(200s);  // the last save is 200 s old
  ASSERT_TRUE(elevations_.check(d.id, token, true));
  std::string first_slide = saved_elevations();
  EXPECT_NE(first_slide, at_creation);
  // The commas on both sides make this match a whole number in the saved text and not part of a
  // longer one or of the hash.
  EXPECT_TRUE(has(first_slide, "," + std::to_string(now() + 120) + ","));

  advance(10s);
  // Only 10 s after the last save, so the new end time is kept in memory alone. A restart at this
  // point would lose just the extension, not the grant, whose earlier end time is in the Keychain.
  ASSERT_TRUE(elevations_.check(d.id, token, true));
  EXPECT_EQ(grant(token).expires_at, now() + 120);
  EXPECT_EQ(saved_elevations(), first_slide);

  // A creation always writes, whatever the last save.
  auto second = *elevate(d, key, now());
  EXPECT_TRUE(has(saved_elevations(), token_hash(second)));
  // A save writes the whole map, so the creation also carries out the slide that was held back.
  // The end time found here is the first grant's, because the second one ends at now + 300.
  EXPECT_TRUE(has(saved_elevations(), "," + std::to_string(now() + 120) + ","));
}

TEST_F(GrantsTest, RestartKeepsLiveGrantsAndDropsExpiredOnes) {
  PhoneKey key;
  auto d = device(key);
  auto early = *elevate(d, key, now());
  advance(100s);
  auto late = *elevate(d, key, now());
  advance(250s);  // `early` ended 50 s ago, `late` has 50 s left

  // A second object stands for the daemon after a restart: it shares nothing with `elevations_`
  // except the Keychain item, which `load` reads.
  Elevations restarted;
  restarted.load();
  EXPECT_FALSE(restarted.check(d.id, early, false));
  EXPECT_TRUE(restarted.check(d.id, late, false));
  EXPECT_EQ(restarted.grants().size(), 1u);

  // The load counts as a save: a slide within 30 s of start-up stays in memory.
  std::string before = saved_elevations();
  advance(10s);
  // 110 - 70 = 40 s are left here, so the slide is due and moves the end to now + 120. That shows
  // in memory, while the saved text stays as it was.
  ASSERT_TRUE(restarted.check(d.id, late, true));
  EXPECT_EQ(restarted.grants().begin()->second.expires_at, now() + 120);
  EXPECT_EQ(saved_elevations(), before);
}

TEST_F(GrantsTest, UnreadableOrMalformedSavedGrantsStartEmpty) {
  const char* cases[] = {
      "",
      "[]",
      "not json",
      R"({"h":["dev",1,2],"g":["dev",1]})",
      R"({"h":["dev","1",2]})",
      R"({"h":["dev",1.5,2]})",
      R"({"h":["dev",1,9223372036854775808]})",
      R"({"h":[7,1,2]})",
  };
  // One bad entry discards the whole map: in the fourth case "h" is well formed, yet nothing is
  // loaded because "g" lacks a time. Times must be JSON integers that fit a signed 64-bit value;
  // 9223372036854775808 is one too large.
  for (const char* text : cases) {
    ASSERT_TRUE(keychain_set(kElevationsAccount, text));
    Elevations loaded;
    loaded.load();
    EXPECT_TRUE(loaded.grants().empty()) << text;
  }
  // The stored form round-trips, negative numbers included.
  ElevationMap map{{"b", {"dev", 2'000'000'000, -5}}, {"a", {"x\"y", 9'000'000'000, 0}}};
  std::string text = format_elevations(map);
  // Entries come out in the order of their keys, not in the order they were added, so equal maps
  // give equal text. Quotes inside a device id are escaped.
  EXPECT_EQ(text, R"({"a":["x\"y",9000000000,0],"b":["dev",2000000000,-5]})");
  EXPECT_EQ(parse_elevations(text), map);
  EXPECT_EQ(format_elevations({}), "{}");
}

TEST_F(GrantsTest, DroppingADeviceEndsEveryGrantOfItAtOnce) {
  PhoneKey key;
  // Both devices share one key, so only their ids can tell the grants apart.
  auto mine = device(key, "aaaaaaaaaaaa");
  auto theirs = device(key, "bbbbbbbbbbbb");
  auto first = *elevate(mine, key, now());
  auto second = *elevate(mine, key, now());
  auto kept = *elevate(theirs, key, now());

  elevations_.drop_device(mine.id);
  EXPECT_FALSE(elevations_.check(mine.id, first, false));
  EXPECT_FALSE(elevations_.check(mine.id, second, false));
  EXPECT_TRUE(elevations_.check(theirs.id, kept, false));
  // The drop is written at once, although the last save is under 30 s old. If it waited as slides
  // do, a restart could bring back the grants of a removed device.
  EXPECT_FALSE(has(saved_elevations(), mine.id));
  EXPECT_TRUE(has(saved_elevations(), theirs.id));
}

// ---- Pairing by code ---------------------------------------------------------------------------

TEST(PairingCode, IsTheFirstFourHmacBytesModuloAMillionWithLeadingZeros) {
  // The key is the bytes 0 to 15, a fixed input, so the expected code can be written out.
  std::string key(16, '\0');
  for (int i = 0; i < 16; ++i) key[i] = char(i);
  EXPECT_EQ(pairing_code(key, kPin), "040907");
  std::string small(16, '\0');
  small[14] = '\x04';
  small[15] = '\x5c';
  // For this key the remainder is 967, which has to be padded to six digits. Codes are compared as
  // text, so a dropped zero would make the right code fail.
  EXPECT_EQ(pairing_code(small, kPin), "000967");
  // The phone's own computation agrees.
  EXPECT_EQ(tavlo::phone::expected_pairing_code(tavlo::base64_encode(key), kPin), "040907");
}

// Also serves as the check that a start was accepted, which is why some tests ignore its result.
// After a refusal it returns an empty start, so the test is marked as failed but runs on.
CodePairingStart started(PairingResult<CodePairingStart> result) {
  auto* start = std::get_if<CodePairingStart>(&result);
  EXPECT_TRUE(start) << "start refused";
  return start ? *start : CodePairingStart{};
}

// The value returned for an unexpected success is only a filler: the failed expectation has marked
// the test by then, even where `kNotSaved` is the reason being looked for.
PairingRefusal refusal(const PairingResult<NewDevice>& result) {
  auto* failure = std::get_if<PairingFailure>(&result);
  EXPECT_TRUE(failure) << "pairing succeeded";
  return failure ? failure->reason : PairingRefusal::kNotSaved;
}

TEST_F(GrantsTest, StartHandsOutSessionKeyAndTheCodeOfThePin) {
  auto start = started(code_pairing_.start(kPin, "Anna", "iphone"));
  // 24 hex characters are 12 bytes. The key is also 24 characters long, but as padded base64 of 16
  // bytes.
  EXPECT_EQ(start.session_id.size(), 24u);
  EXPECT_TRUE(tavlo::hex_decode(start.session_id));
  EXPECT_EQ(start.key_base64.size(), 24u);
  EXPECT_EQ(tavlo::base64_decode(start.key_base64).value_or("").size(), 16u);
  EXPECT_EQ(start.code, tavlo::phone::expected_pairing_code(start.key_base64, kPin));

  // A second start is a session of its own; both can be finished.
  auto other = started(code_pairing_.start(kPin, "Ben", ""));
  EXPECT_NE(other.session_id, start.session_id);
  EXPECT_NE(other.key_base64, start.key_base64);
  PhoneKey key;
  for (const auto& s : {start, other}) {
    auto result = finish_allowed(s.session_id, s.code, key.public_key_base64());
    EXPECT_TRUE(std::holds_alternative<NewDevice>(result));
  }
  // One key paired twice under different names gives two entries, so the key is not what
  // identifies a phone. An empty kind is stored as none.
  ASSERT_EQ(paired().size(), 2u);
  EXPECT_EQ(paired()[0].name, "Anna");
  EXPECT_EQ(paired()[0].kind, "iphone");
  EXPECT_EQ(paired()[1].name, "Ben");
  EXPECT_EQ(paired()[1].kind, std::nullopt);
}

TEST_F(GrantsTest, AtMostFiveStartsInAnyMinute) {
  for (int i = 0; i < 5; ++i) {
    started(code_pairing_.start(kPin, "Anna", ""));
    advance(10s);
  }
  // The five starts were made at 0, 10, 20, 30 and 40 s and the clock is at 50 s, so all of them
  // still count.
  auto sixth = code_pairing_.start(kPin, "Anna", "");
  ASSERT_TRUE(std::holds_alternative<PairingFailure>(sixth));
  EXPECT_EQ(std::get<PairingFailure>(sixth).reason, PairingRefusal::kRateLimited);
  advance(9s);  // the first start is 59 s old
  EXPECT_TRUE(std::holds_alternative<PairingFailure>(code_pairing_.start(kPin, "Anna", "")));
  advance(1s);  // now 60 s old: out of the window; the refused starts did not count
  started(code_pairing_.start(kPin, "Anna", ""));
  // The window now holds the starts at 10, 20, 30, 40 and 60 s, so it is full again: one start
  // leaving makes room for exactly one more.
  EXPECT_TRUE(std::holds_alternative<PairingFailure>(code_pairing_.start(kPin, "Anna", "")));
}

TEST_F(GrantsTest, FiveWrongCodesEndTheSession) {
  PhoneKey key;
  auto start = started(code_pairing_.start(kPin, "Anna", ""));
  // The code depends on a random key, so a fixed wrong code could by chance be the right one. The
  // second value is used in that case.
  std::string wrong = start.code == "000000" ? "000001" : "000000";
  // The fifth wrong code is still answered as wrong, with no attempts left, and ends the session.
  // After that even the right code finds no session.
  for (uint32_t left : {4u, 3u, 2u, 1u, 0u}) {
    auto result = finish_code(start.session_id, wrong, key.public_key_base64());
    ASSERT_EQ(refusal(result), PairingRefusal::kWrongCode);
    EXPECT_EQ(std::get<PairingFailure>(result).attempts_left, left);
  }
  EXPECT_EQ(refusal(finish_code(start.session_id, start.code, key.public_key_base64())),
            PairingRefusal::kUnknownSession);
  EXPECT_TRUE(paired().empty());
}

TEST_F(GrantsTest, CodeIsComparedTrimmedAndWhole) {
  PhoneKey key;
  auto start = started(code_pairing_.start(kPin, "Anna", ""));
  // Three wrong codes leave two attempts, so the session is still there for the right code at the
  // end.
  for (std::string attempt : {start.code + "0", start.code.substr(0, 5), "0" + start.code}) {
    EXPECT_EQ(refusal(finish_code(start.session_id, attempt, key.public_key_base64())),
              PairingRefusal::kWrongCode)
        << attempt;
  }
  // The session id is taken exactly as given.
  EXPECT_EQ(refusal(finish_code(" " + start.session_id, start.code, key.public_key_base64())),
            PairingRefusal::kUnknownSession);
  auto result = finish_allowed(start.session_id, " " + start.code + " \n", key.public_key_base64());
  EXPECT_TRUE(std::holds_alternative<NewDevice>(result));
}

TEST_F(GrantsTest, SessionLivesTwoMinutes) {
  PhoneKey key;
  auto kept = started(code_pairing_.start(kPin, "Anna", ""));
  auto late = started(code_pairing_.start(kPin, "Ben", ""));
  advance(119s);
  EXPECT_TRUE(std::holds_alternative<NewDevice>(
      finish_allowed(kept.session_id, kept.code, key.public_key_base64())));
  advance(2s);
  // The session is 121 s old. The first finish after its end says that it expired and drops it, so
  // the second finds nothing.
  EXPECT_EQ(refusal(finish_code(late.session_id, late.code, key.public_key_base64())),
            PairingRefusal::kExpired);
  EXPECT_EQ(refusal(finish_code(late.session_id, late.code, key.public_key_base64())),
            PairingRefusal::kUnknownSession);
}

TEST_F(GrantsTest, RightCodeWithABadKeyEndsTheSessionWithoutADevice) {
  PhoneKey key;
  // Off the curve: a valid-looking uncompressed point whose y does not fit x.
  std::string off_curve = key.public_point();
  off_curve.back() = char(off_curve.back() ^ 1);
  // In order: not base64, the URL-safe form without padding, the point that is off the curve, a
  // point without its leading format byte, and no key.
  const std::string bad_keys[] = {"not base64!", tavlo::base64url_encode(key.public_point()),
                                  tavlo::base64_encode(off_curve),
                                  tavlo::base64_encode(key.public_point().substr(1)), ""};
  for (const std::string& bad : bad_keys) {
    auto start = started(code_pairing_.start(kPin, "Anna", ""));
    // Nobody has allowed this session, yet the answer comes at once: the key is checked before the
    // wait, so the Mac's decision plays no part in a pairing that cannot succeed.
    EXPECT_EQ(refusal(finish_code(start.session_id, start.code, bad)), PairingRefusal::kBadKey)
        << bad;
    EXPECT_EQ(refusal(finish_code(start.session_id, start.code, key.public_key_base64())),
              PairingRefusal::kUnknownSession);
    advance(60s);  // past the start limit
  }
  EXPECT_TRUE(paired().empty());
}

TEST_F(GrantsTest, NewDeviceHoldsTheHashOfItsTokenAndTheCanonicalKey) {
  PhoneKey key;
  auto start = started(code_pairing_.start(kPin, "Anna", "ipad"));
  // The compressed point with blanks around it: stored as the bytes sent, in canonical base64.
  std::string sent = "  " + tavlo::base64_encode(key.public_point(true)) + "\n";
  auto result = finish_allowed(start.session_id, start.code, sent, " phone-1 ");
  ASSERT_TRUE(std::holds_alternative<NewDevice>(result));
  auto made = std::get<NewDevice>(result);
  EXPECT_EQ(made.id.size(), 12u);
  EXPECT_TRUE(tavlo::hex_decode(made.id));
  // 43 characters are what 32 bytes take in base64 without padding. Only the hash of this text is
  // stored, so `made` is the one place that holds the token.
  EXPECT_EQ(made.token.size(), 43u);
  EXPECT_EQ(made.name, "Anna");

  ASSERT_EQ(paired().size(), 1u);
  const auto stored = paired()[0];
  EXPECT_EQ(stored.id, made.id);
  EXPECT_EQ(stored.token_hash, token_hash(made.token));
  EXPECT_EQ(stored.se_key, tavlo::base64_encode(key.public_point(true)));
  EXPECT_EQ(stored.created, now());
  EXPECT_EQ(stored.last_seen, now());
  EXPECT_EQ(stored.shell, false);
  EXPECT_EQ(stored.files_grant, std::nullopt);
  EXPECT_EQ(stored.phone_id, "phone-1");
  EXPECT_EQ(stored.kind, "ipad");
  // Follows the path of a later request: the token is hashed and the device looked up by that
  // hash.
  EXPECT_EQ(device_for_token(*store_, made.token), stored);
  EXPECT_EQ(logged(" INFO paired new device 'Anna' (" + made.id + ")"), 1);

  // The stored compressed key still opens elevation grants.
  int64_t ts = now();
  EXPECT_TRUE(elevations_.create(stored, ts, key.sign_base64(elevation_challenge(stored.id, ts))));
}

// ---- The Mac's approval of a code pairing ------------------------------------------------------

// Finishes by code running on an io_context of the test's, so that the test decides while they
// wait.
class ApprovalTest : public GrantsTest {
 protected:
  using Result = PairingResult<NewDevice>;

  // Starts a finish and runs it until it waits (or has ended).
  std::future<Result> begin_finish(CodePairing& pairing, const std::string& session_id,
                                   const std::string& code) {
    auto result = boost::asio::co_spawn(
        context_, pairing.finish(*store_, session_id, code, key_.public_key_base64(), ""),
        boost::asio::use_future);
    // A context that has run out of work stays stopped, and `poll` would then return without
    // running anything. The restart lets one test begin several finishes.
    context_.restart();
    // `poll` runs only what is ready, so it returns as soon as the finish starts to wait for the
    // decision.
    context_.poll();
    return result;
  }
  // Looks without blocking. Nothing else drives the context, so a blocking wait on an undecided
  // finish would not return.
  static bool waiting(const std::future<Result>& result) {
    return result.wait_for(0s) != std::future_status::ready;
  }
  // Runs every finish to its end.
  void run() {
    // Returns when no work is left. A finish that nobody decides holds it until the approval wait
    // ends, which passes in real time and not on the manual clock.
    context_.restart();
    context_.run();
  }

  // Being a member of the derived class, it is destroyed before the pairing objects and the store
  // of the base, so a finish still suspended in it goes while the objects it uses exist.
  boost::asio::io_context context_;
  PhoneKey key_;
};

TEST_F(ApprovalTest, TheRightCodeWaitsUntilTheMacsUserAllowsAndOnlyThenPairs) {
  auto start = started(code_pairing_.start(kPin, "Anna", "iphone"));
  auto result = begin_finish(code_pairing_, start.session_id, start.code);
  ASSERT_TRUE(waiting(result));
  EXPECT_TRUE(paired().empty());

  EXPECT_TRUE(code_pairing_.decide(start.session_id, true));
  // The waiting finish continues only when the context runs, so the device appears here and not
  // inside a test that skips this call.
  run();
  auto made = result.get();
  ASSERT_TRUE(std::holds_alternative<NewDevice>(made));
  ASSERT_EQ(paired().size(), 1u);
  EXPECT_EQ(paired()[0].name, "Anna");
  // The session is over: the same code pairs nothing more, and nothing is left to decide.
  EXPECT_EQ(refusal(finish_code(start.session_id, start.code, key_.public_key_base64())),
            PairingRefusal::kUnknownSession);
  EXPECT_FALSE(code_pairing_.decide(start.session_id, false));
}

TEST_F(ApprovalTest, ADeclineEndsTheSessionForTheWaitingFinishAndAnyLaterOne) {
  auto start = started(code_pairing_.start(kPin, "Anna", ""));
  auto result = begin_finish(code_pairing_, start.session_id, start.code);
  ASSERT_TRUE(waiting(result));
  EXPECT_TRUE(code_pairing_.decide(start.session_id, false));
  run();
  EXPECT_EQ(refusal(result.get()), PairingRefusal::kDeclined);
  EXPECT_EQ(refusal(finish_code(start.session_id, start.code, key_.public_key_base64())),
            PairingRefusal::kUnknownSession);

  // Declined before the phone finishes: refused at once, right code or not, and final.
  auto early = started(code_pairing_.start(kPin, "Ben", ""));
  EXPECT_TRUE(code_pairing_.decide(early.session_id, false));
  // The first decision stands: a later one returns false and changes nothing. The declined session
  // is kept until one finish has been told so, and only then becomes unknown.
  EXPECT_FALSE(code_pairing_.decide(early.session_id, true));
  EXPECT_EQ(refusal(finish_code(early.session_id, early.code, key_.public_key_base64())),
            PairingRefusal::kDeclined);
  EXPECT_EQ(refusal(finish_code(early.session_id, early.code, key_.public_key_base64())),
            PairingRefusal::kUnknownSession);
  EXPECT_TRUE(paired().empty());
}

TEST_F(ApprovalTest, NobodyAllowingInTimeEndsTheSessionWithoutADevice) {
  for (auto wait : {0ms, 20ms}) {
    // A pairing of its own with a short wait, because the fixture's would hold the test for the
    // full default. With 0 ms the finish may end during the first poll, so the test does not check
    // that it is waiting.
    CodePairing pairing(CodePairing::Options{wait});
    auto start = started(pairing.start(kPin, "Anna", ""));
    auto result = begin_finish(pairing, start.session_id, start.code);
    run();
    EXPECT_EQ(refusal(result.get()), PairingRefusal::kNotAllowed) << wait.count();
    // Too late to allow: the session ended with the wait.
    EXPECT_FALSE(pairing.decide(start.session_id, true));
    EXPECT_EQ(
        refusal(finish_code(start.session_id, start.code, key_.public_key_base64(), "", &pairing)),
        PairingRefusal::kUnknownSession);
  }
  EXPECT_TRUE(paired().empty());
}

TEST_F(ApprovalTest, WrongCodesAndBadKeysAreAnsweredAtOnceWhileTheSessionWaitsForTheMac) {
  auto start = started(code_pairing_.start(kPin, "Anna", ""));
  std::string wrong = start.code == "000000" ? "000001" : "000000";
  auto wrong_try = begin_finish(code_pairing_, start.session_id, wrong);
  ASSERT_FALSE(waiting(wrong_try));
  EXPECT_EQ(std::get<PairingFailure>(wrong_try.get()).attempts_left, 4u);

  // Allowing does not make a wrong code right, nor count for a session declined later.
  EXPECT_TRUE(code_pairing_.decide(start.session_id, true));
  // The empty key is not reported, since the code is checked first. The count goes on from 4 to 3:
  // attempts belong to the session, and being allowed does not reset them.
  EXPECT_EQ(std::get<PairingFailure>(finish_code(start.session_id, wrong, "")).attempts_left, 3u);
  EXPECT_EQ(refusal(finish_code(start.session_id, start.code, "not a key")),
            PairingRefusal::kBadKey);
  EXPECT_TRUE(paired().empty());
}

TEST_F(ApprovalTest, AllowedBeforeThePhoneFinishesPairsAtOnceAndTwoWaitingFinishesMakeOneDevice) {
  auto early = started(code_pairing_.start(kPin, "Anna", ""));
  EXPECT_TRUE(code_pairing_.decide(early.session_id, true));
  auto at_once = begin_finish(code_pairing_, early.session_id, early.code);
  ASSERT_FALSE(waiting(at_once));
  EXPECT_TRUE(std::holds_alternative<NewDevice>(at_once.get()));

  auto start = started(code_pairing_.start(kPin, "Ben", ""));
  auto first = begin_finish(code_pairing_, start.session_id, start.code);
  // Both finishes have the right code and wait on one session. The decision wakes both; the one
  // that gets there first pairs and ends the session, so the other is refused.
  auto second = begin_finish(code_pairing_, start.session_id, " " + start.code);
  ASSERT_TRUE(waiting(first) && waiting(second));
  EXPECT_TRUE(code_pairing_.decide(start.session_id, true));
  run();
  int devices = std::holds_alternative<NewDevice>(first.get()) +
                std::holds_alternative<NewDevice>(second.get());
  EXPECT_EQ(devices, 1);
  EXPECT_EQ(paired().size(), 2u);
}

TEST_F(ApprovalTest, DecisionsOnlyCountForALiveSession) {
  EXPECT_FALSE(code_pairing_.decide("", true));
  EXPECT_FALSE(code_pairing_.decide("0123456789abcdef01234567", true));
  auto start = started(code_pairing_.start(kPin, "Anna", ""));
  EXPECT_FALSE(code_pairing_.decide(" " + start.session_id, true));
  advance(121s);
  EXPECT_FALSE(code_pairing_.decide(start.session_id, true));
  // In `SessionLivesTwoMinutes` the first late finish is told `kExpired`. Here the late decision
  // has already dropped the session, so the finish finds none.
  EXPECT_EQ(refusal(finish_code(start.session_id, start.code, key_.public_key_base64())),
            PairingRefusal::kUnknownSession);
}

// A null `env` means the variable is not set, which is a different case from an empty value.
struct WaitCase {
  const char* env;
  std::chrono::milliseconds wait;
};
// GoogleTest finds this by its name and uses it to describe the case in its messages. Null is
// handled apart because it must not be streamed as a string.
void PrintTo(const WaitCase& c, std::ostream* out) {
  if (c.env) {
    *out << '"' << c.env << '"';
  } else {
    *out << "unset";
  }
}
class ApprovalWaitFromEnv : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ApprovalWaitFromEnv, OnlyShortensTheWait) {
  if (GetParam().env) {
    ::setenv("TAVLOD_PAIRING_WAIT_MS", GetParam().env, 1);
  } else {
    ::unsetenv("TAVLOD_PAIRING_WAIT_MS");
  }
  // An `EXPECT`, not an `ASSERT`, so that the variable is removed again after a failure too and
  // does not shorten the wait in later tests.
  EXPECT_EQ(CodePairing::options_from_environment().approval_wait, GetParam().wait);
  ::unsetenv("TAVLOD_PAIRING_WAIT_MS");
}

// Only a plain whole number of milliseconds below the default takes effect. A sign, a unit, an
// empty text or a number too large to parse gives the default, and so does 50000, which would not
// shorten it.
INSTANTIATE_TEST_SUITE_P(All, ApprovalWaitFromEnv,
                         ::testing::Values(WaitCase{nullptr, kApprovalWait},
                                           WaitCase{"", kApprovalWait}, WaitCase{"2000", 2000ms},
                                           WaitCase{"0", 0ms}, WaitCase{"-5", kApprovalWait},
                                           WaitCase{"2s", kApprovalWait},
                                           WaitCase{"50000", kApprovalWait},
                                           WaitCase{"99999999999999999999999", kApprovalWait}));

// ---- Pairing by invite -------------------------------------------------------------------------

struct InviteCase {
  // The first three fields are what the phone sends, the last three what must be stored. An empty
  // optional means that the field is left out.
  std::string name;
  std::string kind;
  std::string phone_id;
  std::string stored_name;
  std::optional<std::string> stored_kind;
  std::optional<std::string> stored_phone_id;
};

TEST_F(GrantsTest, InvitePairingCleansNameKindAndPhoneId) {
  // Blanks are trimmed first, so a name of blanks counts as empty and becomes "iPhone", and a
  // blank phone id becomes none. Kinds are matched exactly: "iPhone" is not "iphone" and is
  // dropped, as is the unknown "tablet".
  const InviteCase cases[] = {
      {"", "iphone", "", "iPhone", "iphone", std::nullopt},
      {" \t ", "iPhone", "   ", "iPhone", std::nullopt, std::nullopt},
      {" Anna ", "duo", "p1", "Anna", "duo", "p1"},
      {std::string(80, 'n'), "tablet", std::string(100, 'p'), std::string(60, 'n'), std::nullopt,
       std::string(64, 'p')},
      // Sixty letters are kept, not sixty bytes.
      {repeat("\xC3\xA9", 70), "ipad", "p2", repeat("\xC3\xA9", 60), "ipad", "p2"},
  };
  PhoneKey key;
  for (const InviteCase& c : cases) {
    // An invite works once, so each case needs its own. The proof covers the raw point of the key
    // that is sent along with it.
    std::string secret = invite_pairing_.create();
    auto result = invite_pairing_.finish(*store_, c.name, c.kind, c.phone_id,
                                         tavlo::phone::invite_proof(secret, key.public_point()),
                                         key.public_key_base64());
    ASSERT_TRUE(std::holds_alternative<NewDevice>(result)) << c.name;
    const auto stored = paired().back();
    EXPECT_EQ(std::get<NewDevice>(result).name, c.stored_name);
    EXPECT_EQ(stored.name, c.stored_name);
    EXPECT_EQ(stored.kind, c.stored_kind) << c.kind;
    EXPECT_EQ(stored.phone_id, c.stored_phone_id);
  }
}

TEST_F(GrantsTest, AFourthInviteDropsTheOldestAndEachWorksOnce) {
  PhoneKey key;
  auto proof = [&](const std::string& secret) {
    return tavlo::phone::invite_proof(secret, key.public_point());
  };
  auto finish = [&](const std::string& secret) {
    return invite_pairing_.finish(*store_, "Anna", "", "", proof(secret), key.public_key_base64());
  };
  std::vector<std::string> secrets;
  for (int i = 0; i < 4; ++i) secrets.push_back(invite_pairing_.create());
  // 22 characters are what 16 bytes take in base64 without padding.
  for (const auto& s : secrets) EXPECT_EQ(s.size(), 22u);
  EXPECT_EQ(std::set(secrets.begin(), secrets.end()).size(), 4u);

  // Three invites can be open, so the fourth pushed this one out. With the three repeats below
  // there are four failed proofs, well under the ten that would lock pairing and hide the reason
  // checked here.
  EXPECT_EQ(refusal(finish(secrets[0])), PairingRefusal::kBadProof);
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(std::holds_alternative<NewDevice>(finish(secrets[i]))) << i;
    EXPECT_EQ(refusal(finish(secrets[i])), PairingRefusal::kBadProof) << i;
  }
  // Pairing the same phone (no phone id, same name) again left one entry.
  EXPECT_EQ(paired().size(), 1u);
}

TEST_F(GrantsTest, InviteLivesFiveMinutes) {
  PhoneKey key;
  auto kept = invite_pairing_.create();
  auto late = invite_pairing_.create();
  advance(299s);
  EXPECT_TRUE(std::holds_alternative<NewDevice>(invite_pairing_.finish(
      *store_, "", "", "", tavlo::phone::invite_proof(kept, key.public_point()),
      key.public_key_base64())));
  advance(2s);
  // The invite is 301 s old. Unlike a code session it is not reported as expired: its proof simply
  // matches no open invite.
  EXPECT_EQ(refusal(invite_pairing_.finish(*store_, "", "", "",
                                           tavlo::phone::invite_proof(late, key.public_point()),
                                           key.public_key_base64())),
            PairingRefusal::kBadProof);
}

TEST_F(GrantsTest, ProofsThatDoNotMatchAreCountedAndTenLockPairingForAMinute) {
  PhoneKey key;
  std::string secret = invite_pairing_.create();
  std::string right = tavlo::phone::invite_proof(secret, key.public_point());
  auto finish = [&](const std::string& proof, const std::string& se_key) {
    return invite_pairing_.finish(*store_, "Anna", "", "", proof, se_key);
  };
  // Not base64 (the URL-safe form without padding), or a bad key: refused, not counted.
  std::string url_safe = tavlo::base64url_encode(*tavlo::base64_decode(right));
  // Twelve rounds give 24 refusals. If either kind were counted, the lock would set in after ten
  // and the expected reasons would change.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(refusal(finish(url_safe, key.public_key_base64())), PairingRefusal::kBadProof);
    EXPECT_EQ(refusal(finish(right, "AAAA")), PairingRefusal::kBadKey);
  }
  // The right value over the key's base64 text instead of its bytes is refused and counted,
  // as are proofs of the wrong length.
  std::string over_text = tavlo::phone::invite_proof(secret, key.public_key_base64());
  // Nine failures, at 0 to 8 s, with the clock at 9 s afterwards. "AAAA" is valid base64 of the
  // wrong length, so it is counted, unlike the text that does not decode.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(refusal(finish(i % 2 ? over_text : "AAAA", key.public_key_base64())),
              PairingRefusal::kBadProof);
    advance(1s);
  }
  advance(50s);  // the first failure is 59 s old
  EXPECT_EQ(refusal(finish(over_text, key.public_key_base64())), PairingRefusal::kBadProof);
  // The failures at 0 to 8 s and the one at 59 s make ten within a minute, so even the right proof
  // is turned away. The invite itself is untouched and can be used later.
  EXPECT_EQ(refusal(finish(right, key.public_key_base64())), PairingRefusal::kTooManyAttempts);
  advance(1s);  // the first failure leaves the window
  // At 60 s nine failures are left in the window. The refusal during the lock was not counted, or
  // there would still be ten and this would fail too.
  EXPECT_TRUE(std::holds_alternative<NewDevice>(finish(right, key.public_key_base64())));
}

// ---- Saving the new device ---------------------------------------------------------------------

TEST_F(GrantsTest, DeviceThatCannotBeSavedIsNotPairedAndTheOldEntryStays) {
  PhoneKey key;
  auto pair = [&](const std::string& phone_id) {
    auto start = started(code_pairing_.start(kPin, "Anna", ""));
    return finish_allowed(start.session_id, start.code, key.public_key_base64(), phone_id);
  };
  auto first = pair("phone-1");
  ASSERT_TRUE(std::holds_alternative<NewDevice>(first));
  auto before = paired();

  // Puts a folder where the settings file belongs, so that the next save fails at its last step.
  fs::remove(state::settings_path());
  fs::create_directories(state::settings_path());  // the rename over a folder fails
  // The same phone id would replace the first entry and a new one would add an entry. Both changes
  // have to be undone when the save fails.
  EXPECT_EQ(refusal(pair("phone-1")), PairingRefusal::kNotSaved);
  EXPECT_EQ(refusal(pair("phone-2")), PairingRefusal::kNotSaved);
  EXPECT_EQ(paired(), before);
  // The old token still finds its device, so the phone that was paired before stays connected to
  // its entry although its new pairing failed.
  EXPECT_EQ(device_for_token(*store_, std::get<NewDevice>(first).token), before[0]);
  EXPECT_EQ(logged("pairing 'Anna' failed: the new device could not be saved"), 2);
  EXPECT_EQ(logged("paired new device"), 1);
}

}  // namespace
}  // namespace tavlod::security
