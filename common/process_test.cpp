#include "common/process.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(RunProgram, GivesTheExitStatusOrTheSignal) {
  struct Case {
    const char* script;
    int status;
  };
  for (auto c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + 15},
                 Case{"echo quiet; echo noisy >&2", 0}}) {
    auto status = run_program("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(status) << c.script << ": " << status.error().message;
    EXPECT_EQ(*status, c.status) << c.script;
  }
}

TEST(RunProgram, FailsForAMissingProgramAndKillsOneThatOutlivesItsLimit) {
  EXPECT_FALSE(run_program("/nonexistent/tool", {}));
  auto slow = run_program("/bin/sleep", {"30"}, RunOptions{false, std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("did not finish in time"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
