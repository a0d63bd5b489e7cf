#pragma once

#include <stdlib.h>

#include <string>

#include "platform/defaults/defaults.h"

namespace tavlo::e2e {

// Stores the app's terminal backend choice in `home` (for RealMac's prepareHome: before the app
// starts, so that nothing the app writes at its start can race it). Points this process's HOME
// there too.
inline void chooseBackend(const std::string& home, const char* backend) {
  ::setenv("HOME", home.c_str(), 1);
  (void)platform::Defaults::standard().set("terminal.backend", platform::Plist::string(backend));
}

}  // namespace tavlo::e2e
