#pragma once

namespace tavlo {

class LocalAPI;

// The one place that says which route sets the app's local API serves.
class AppRoutes {
 public:
  // Registers every route set on `api`; registering again replaces the handlers with the same
  // ones.
  static void registerRoutes(LocalAPI& api);
};

}  // namespace tavlo
