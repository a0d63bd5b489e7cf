// Hook events as `tavlod claude-hook` reads them from standard input: the UTF-8 and JSON checks,
// the event's members, the tidied message and the report it would send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/src/claude/claude.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto report = tavlod::claude::hook_input_report(input)) {
    (void)report->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  }
  (void)tavlod::claude::tidy_message(input);
  return 0;
}
