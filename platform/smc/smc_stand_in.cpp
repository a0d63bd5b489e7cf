#include "platform/smc/smc.h"

namespace platform::smc {

std::optional<SmcConnection> smc_open() {
  return std::nullopt;
}

}  // namespace platform::smc
