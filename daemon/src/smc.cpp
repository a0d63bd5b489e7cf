/*
 * Opening an SMC connection here yields nullopt unconditionally, without touching hardware.
 */
#include "daemon/src/smc.h"

namespace tavlod::smc {

std::optional<SmcConnection> smc_open() {
  return std::nullopt;
}

}  // namespace tavlod::smc
