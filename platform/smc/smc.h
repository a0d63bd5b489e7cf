#pragma once

#include <optional>

// The System Management Controller: fan, power and temperature keys of a Mac, read through the
// AppleSMC user client.
namespace platform::smc {

// An open connection to the controller, owned by one thread. There is no AppleSMC service on
// this platform, so no connection is ever opened and the record holds nothing yet.
struct SmcConnection {};

// Opens a connection to the controller; nothing when there is none, as here.
std::optional<SmcConnection> smc_open();

}  // namespace platform::smc
