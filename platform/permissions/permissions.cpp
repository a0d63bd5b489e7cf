#include "platform/permissions/permissions.h"

#include <cstdlib>
#include <string_view>

namespace platform::permissions {

Permissions& Permissions::shared() {
  // Released and never deleted, so static destructors can still use it.
  static auto* permissions = create().release();
  return *permissions;
}

std::unique_ptr<Permissions> Permissions::create() {
  const char* forced = std::getenv("TAVLO_PERMISSIONS");
  if (forced && std::string_view(forced) == "stand-in") return create_stand_in();
  return create_linux();
}

}  // namespace platform::permissions
