#pragma once

#include <string>
#include <string_view>

// What the daemon and the app agree on when they take over the files of the product's former
// name: whichever starts first moves the former application support folder to the new one and
// leaves the marker in it, and the daemon forgets the former pairings while the marker is there.
namespace tavlo {

constexpr std::string_view kFormerProductName = "Quorvant";
// Present in the moved folder until the daemon has forgotten the former pairings.
constexpr std::string_view kMovedFromFormerMarker = ".moved-from-quorvant";

// `Library/Application Support/Quorvant` under the home folder.
std::string former_app_support_dir();

}  // namespace tavlo
