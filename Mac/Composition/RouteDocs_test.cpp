// docs/ is the phone developer's reference: every route of the app that the daemon forwards to
// has its entry there, so a new one cannot land undocumented.

#include <gtest/gtest.h>

#include "Mac/API/LocalAPI.h"
#include "Mac/AppRoutes.h"
#include "tests/support/docs.h"

namespace tavlo {
namespace {

TEST(RouteDocs, EveryRouteThePhoneReachesIsDocumented) {
  LocalAPI api({});
  AppRoutes::registerRoutes(api);
  auto documented = testing::documentedRoutes();
  auto routes = api.routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& route : routes) {
    // The daemon never forwards /internal paths: those are its own calls to the app.
    if (route.find(" /internal/") != std::string::npos) continue;
    EXPECT_TRUE(documented.contains(route)) << route << " has no heading in docs/";
  }
}

}  // namespace
}  // namespace tavlo
