// Desktop entries as the app reads them for the installed applications and their icons: the
// entry's groups and keys, and the command line of its Exec.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/workspace/applications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = platform::workspace::parse_desktop_entry(text, "/fuzz.desktop", "fuzz");
  if (entry) {
    if (entry->name.empty()) __builtin_trap();
    (void)platform::workspace::exec_arguments(entry->exec);
  }
  (void)platform::workspace::exec_arguments(std::string(text));
  return 0;
}
