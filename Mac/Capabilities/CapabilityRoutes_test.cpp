/*
 * Compares the whole serialized document, so a member added, dropped or reordered fails as well as
 * a wrong value. It is built once with no sources and then with fake ones.
 */
#include "Mac/Capabilities/CapabilityRoutes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlo {
namespace {

// tmux is installed here (scripts/setup), Vaz is not, and no choice is stored: automatic.
TEST(CapabilityRoutes, HoldExactlyTheFiveMembersFromTheirSources) {
  EXPECT_EQ(CapabilityRoutes::current({}).dump(),
            R"({"monitors":0,"gameMode":false,"homeAssistant":false,)"
            R"("terminal":{"backend":"tmux","available":["tmux","shell"]},)"
            R"("permissions":{"screenRecording":false,"accessibility":false}})");

  // Counts calls of the monitors source, to show that no value is kept from one document to the
  // next.
  int reads = 0;
  CapabilityRoutes::Sources sources;
  sources.monitors = [&] { return ++reads, 2; };
  sources.gameMode = [] { return true; };
  sources.homeAssistant = [] { return true; };
  sources.screenRecording = [] { return false; };
  sources.accessibility = [] { return true; };
  EXPECT_EQ(CapabilityRoutes::current(sources).dump(),
            R"({"monitors":2,"gameMode":true,"homeAssistant":true,)"
            R"("terminal":{"backend":"tmux","available":["tmux","shell"]},)"
            R"("permissions":{"screenRecording":false,"accessibility":true}})");
  (void)CapabilityRoutes::current(sources);
  // One read for the document compared above and one for the document thrown away.
  EXPECT_EQ(reads, 2) << "read afresh every time";
}

}  // namespace
}  // namespace tavlo
