#pragma once

// The background services Homebrew manages, from `brew services list --json`.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavlod::devtools {

inline constexpr std::chrono::seconds kBrewListLimit{20};

// {"available", "services"}: "available" when a brew program is installed; one row {"name",
// "status", "user"} per entry of brew's array, each value copied (null when the entry lacks it or
// is not an object). The list is empty when brew is missing, slow, failing or prints something
// other than an array. Never fails.
boost::asio::awaitable<nlohmann::ordered_json> list_brew_services();

// The rows of brew's printed list.
nlohmann::ordered_json brew_service_rows(std::string_view output);

}  // namespace tavlod::devtools
