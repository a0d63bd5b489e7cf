/*
 * Replaces the X server's monitor list with one monitor of the given name and bounds until the
 * destructor clears it, using atom 1 when no connection opens.
 */
#include "platform/displays/testing/real_display.h"

#include "platform/x11/x11.h"

namespace platform::displays::testing {

RealDisplay::RealDisplay(const std::string& name, const tavlo::Rect& bounds) {
  int number = 0;
  auto connection = x11::open_display("", &number);
  uint32_t atom = connection ? x11::intern(connection.get(), name.c_str()) : 1;
  x11::set_server_monitors_for_testing(std::vector<x11::Monitor>{{atom, atom, bounds, true}});
}

RealDisplay::~RealDisplay() {
  x11::set_server_monitors_for_testing(std::nullopt);
}

}  // namespace platform::displays::testing
