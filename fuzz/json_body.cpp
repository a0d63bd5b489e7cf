// Request JSON bodies as both programs read them: the nesting check, the parse, and the typed
// member readers every handler uses, then the document written back as responses write it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace {

template <class Json>
void read_members(const Json& object) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    (void)tavlo::json_string(object, key);
    (void)tavlo::json_bool(object, key);
    (void)tavlo::json_number(object, key);
    (void)tavlo::json_int64(object, key);
    (void)tavlo::json_whole_number(object, key);
    (void)tavlo::json_int_in(object, key, -1000, 1000);
    (void)tavlo::json_object(object, key);
    (void)tavlo::json_array(object, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = tavlo::parse_json<nlohmann::json>(text);
  auto ordered = tavlo::json_object_or_empty<nlohmann::ordered_json>(text);
  read_members(ordered);
  if (!document.is_discarded()) {
    read_members(document);
    (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)ordered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
