#include "Mac/Terminal/TerminalProvider.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

// Every backend other than automatic has its own provider.
TEST(TerminalProviders, OnePerBackend) {
  for (TerminalBackend backend :
       {TerminalBackend::vaz, TerminalBackend::tmux, TerminalBackend::shell})
    EXPECT_EQ(TerminalProviders::of(backend).backend(), backend);
  EXPECT_EQ(TerminalProviders::of(TerminalBackend::automatic).backend(), TerminalBackend::shell);
}

// An id from a list the phone kept finds the provider that made it, whatever is in use now; ids
// of local shells carry no mark and find none.
struct NamingCase {
  const char* id;
  std::optional<TerminalBackend> backend;
};
class ProviderNaming : public ::testing::TestWithParam<NamingCase> {};
TEST_P(ProviderNaming, FindsTheProviderByTheIdsMark) {
  const TerminalProvider* provider = TerminalProviders::naming(GetParam().id);
  if (!GetParam().backend) {
    EXPECT_EQ(provider, nullptr);
    return;
  }
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->backend(), *GetParam().backend);
}
INSTANTIATE_TEST_SUITE_P(All, ProviderNaming,
                         ::testing::Values(NamingCase{"tmux:@3", TerminalBackend::tmux},
                                           NamingCase{"block:7f", TerminalBackend::vaz},
                                           NamingCase{"0a1b2c3d", std::nullopt},
                                           NamingCase{"tmux", std::nullopt},
                                           NamingCase{"Block:7f", std::nullopt},
                                           NamingCase{"", std::nullopt}));

}  // namespace
}  // namespace tavlo
