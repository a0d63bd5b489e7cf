// A terminal's output from Vaz as the app splits it: the in-band messages taken out, the rest
// passed on, over pieces cut where the input says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Mac/Terminal/Backends/VazMessageFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tavlo::VazMessageFilter filter("42");
  std::size_t messages = 0;
  std::size_t passed = 0;
  // Each byte 0xFF ends a piece; the pieces go through the filter one after another.
  while (!input.empty()) {
    auto end = input.find('\xff');
    auto piece = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto result = filter.process(piece);
    passed += result.output.size();
    for (const auto& message : result.messages) {
      if (!message.is_object()) __builtin_trap();
      (void)message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ++messages;
    }
    if (filter.held().size() > tavlo::VazMessageFilter::kMaxHeld) __builtin_trap();
  }
  (void)messages;
  (void)passed;
  return 0;
}
