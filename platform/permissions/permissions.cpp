#include "platform/permissions/permissions.h"

namespace platform::permissions {

Permissions& Permissions::shared() {
  static auto* permissions = create().release();
  return *permissions;
}

std::unique_ptr<Permissions> Permissions::create() {
  return create_stand_in();
}

}  // namespace platform::permissions
