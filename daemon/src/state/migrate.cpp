#include "daemon/src/state/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/former_product.h"
#include "common/json.h"
#include "daemon/src/core/log.h"
#include "daemon/src/state/settings_store.h"

namespace tavlod::state {
namespace {

constexpr std::string_view kTarget = "tavlod::state";
using tavlo::kFormerProductName;
using tavlo::kMovedFromFormerMarker;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Empties `paired` in server.json, keeping every other member where it is. Returns whether the
// job is done: the file was rewritten, or it is missing or holds nothing the daemon could read
// as settings. A file that could not be read or written now is tried again at the next start.
bool forget_former_pairings() {
  tavlo::ReadResult file = tavlo::read_file(state::settings_path());
  if (file.status == tavlo::ReadStatus::kNotFound) return true;
  if (file.status == tavlo::ReadStatus::kError) {
    core::log::warn(kTarget, "could not forget the {} pairings: {}", kFormerProductName,
                    file.error.message);
    return false;
  }
  auto document = tavlo::parse_json<nlohmann::ordered_json>(file.bytes);
  if (document.is_discarded()) return true;
  if (document.is_null()) document = nlohmann::ordered_json::object();
  if (!document.is_object()) return true;

  auto paired = document.find("paired");
  std::size_t forgotten = paired != document.end() && paired->is_array() ? paired->size() : 0;
  document["paired"] = nlohmann::ordered_json::array();
  if (auto written = state::write_settings_document(document); !written) {
    core::log::warn(kTarget, "could not forget the {} pairings: {}", kFormerProductName,
                    written.error().message);
    return false;
  }
  core::log::info(kTarget, "forgot {} iPhone pairing(s) from {}: the iPhone pairs again with Tavlo",
                  forgotten, kFormerProductName);
  return true;
}

}  // namespace

void move_former_folder() {
  const std::string former = tavlo::former_app_support_dir();
  const std::string folder = tavlo::app_support_dir();
  if (exists(folder) || !exists(former)) return;
  // The marker goes in before the move, so that the folder never appears without it: another
  // daemon may start on the moved folder the moment it is there. Without the marker the
  // pairings are kept, which is all a failure to write it costs.
  int fd = ::open(tavlo::join_path(former, kMovedFromFormerMarker).c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  // A failed rename (another process moved it first) leaves both places as they were.
  if (::rename(former.c_str(), folder.c_str()) != 0) return;
  core::log::info(kTarget, "moved settings from {} to {}", former, folder);
}

void migrate() {
  const std::string marker = tavlo::join_path(tavlo::app_support_dir(), kMovedFromFormerMarker);
  move_former_folder();
  if (exists(marker) && forget_former_pairings()) ::unlink(marker.c_str());
}

}  // namespace tavlod::state
