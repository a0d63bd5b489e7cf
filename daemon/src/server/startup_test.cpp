/*
 * Runs port_from_env over a table of values, each paired with the parsed port or with the fallback
 * 8777.
 */
#include "daemon/src/server/startup.h"

#include <gtest/gtest.h>

namespace tavlod::server {
namespace {

struct PortCase {
  std::optional<std::string_view> env;
  uint16_t port;
};

// GoogleTest finds this by argument-dependent lookup; "absent" keeps a missing value apart from an
// empty one in failure output.
void PrintTo(const PortCase& c, std::ostream* os) {
  *os << (c.env ? "\"" + std::string(*c.env) + "\"" : std::string("absent"));
}

class PortFromEnv : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortFromEnv, ParsesOrFallsBack) {
  EXPECT_EQ(port_from_env(GetParam().env), GetParam().port);
}

// The twenty nines cannot overflow the parser's uint32_t: the range check after each digit already
// stops at 99999, the fifth.
INSTANTIATE_TEST_SUITE_P(
    All, PortFromEnv,
    ::testing::Values(PortCase{"8800", 8800}, PortCase{"+8800", 8800}, PortCase{"0", 0},
                      PortCase{"65535", 65535}, PortCase{"0008800", 8800}, PortCase{"8800 ", 8777},
                      PortCase{" 8800", 8777}, PortCase{"-1", 8777}, PortCase{"65536", 8777},
                      PortCase{"99999999999999999999", 8777}, PortCase{"", 8777},
                      PortCase{"+", 8777}, PortCase{"++8800", 8777}, PortCase{"abc", 8777},
                      PortCase{"88a0", 8777}, PortCase{std::string_view("\xff\x38", 2), 8777},
                      PortCase{std::nullopt, 8777}));

}  // namespace
}  // namespace tavlod::server
