#pragma once

// Paired phones for tests and benchmarks of the running daemon: a server.json and saved
// elevation grants written into a home folder before the daemon starts there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/programs.h"

namespace tavlo::e2e {

struct FixturePhone {
  std::string id;     // hex digits
  std::string token;  // the bearer token; server.json keeps its hash
  std::optional<bool> shell;
  int64_t last_seen = 0;
  std::string files_grant;  // kept as its hash; none when empty
  int64_t files_grant_expires = 0;
  std::string name;    // "Phone <id>" when empty
  std::string se_key;  // the phone key's public point in base64, for signed elevations
};

struct FixtureGrant {
  std::string token;  // the elevation token; the Keychain item keeps its hash
  std::string device_id;
  int64_t expires_at = 0;
  int64_t created_at = 0;
};

// Writes `Library/Application Support/Tavlo/server.json` under `home` with these phones.
void write_paired_phones(const std::string& home, const std::vector<FixturePhone>& phones);
// Writes the daemon's Keychain item of saved elevation grants under `home`.
void write_elevation_grants(const std::string& home, const std::vector<FixtureGrant>& grants);

#ifdef TAVLO_BUNDLE_BIN
// The access code the daemon of `home` keeps (made now when there is none), as the app gets it.
inline std::string access_code_of(const std::string& home) {
  auto printed = testing::run(testing::tavlod_path(), {"access-code"}, {{"HOME", home}});
  return printed.out.substr(0, printed.out.find('\n'));
}
#endif

}  // namespace tavlo::e2e
