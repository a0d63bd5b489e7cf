#include "Mac/Backup/BackupRoutes.h"

#include <ctime>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/process.h"
#include "platform/defaults/defaults.h"
#include "platform/defaults/plist.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

using Json = nlohmann::ordered_json;

// A status is handed out again this long after it was built: `tmutil` is slow, and the phone asks
// each time it shows the Mac's health.
constexpr auto kCacheLife = std::chrono::seconds(300);

constexpr std::string_view kTmutil = "/usr/bin/tmutil";
// Time Machine's own preferences domain.
constexpr const char* kTimeMachineDomain = "com.apple.TimeMachine";
// The name a destination without one is shown by.
constexpr const char* kUnnamedDestination = "Backup disk";
// "yyyy-MM-dd-HHmmss".
constexpr std::size_t kBackupDateLength = 17;

struct TmutilRun {
  int status = 1;
  std::string output;
};

// Runs `tmutil` with `args` to its end, or until `limit`; standard error is not read. A tool that
// is not installed, cannot start or outlives the limit gives status 1 and no output.
TmutilRun tmutil(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto path = platform::tools::resolve(kTmutil);
  if (!path) return {};
  RunOptions options;
  options.capture_output = true;
  options.limit = limit;
  auto run = run_program_capturing(*path, args, options);
  if (!run) return {};
  return {run->status, run->output};
}

std::optional<platform::Plist> dictionaryOf(const std::string& output) {
  auto parsed = platform::Plist::parse(output);
  if (!parsed || parsed->type() != platform::Plist::Type::dictionary) return std::nullopt;
  return parsed;
}

// A number of a property list as a double. Integers are read as signed: the reader hands them
// over as their 64 bits.
std::optional<double> numberOf(const platform::Plist& value) {
  if (auto real = value.realValue()) return *real;
  if (auto integer = value.integerValue()) return double(int64_t(*integer));
  return std::nullopt;
}

// Adds "running" and "percent" from `tmutil status -X`.
void addProgress(Json& result, std::chrono::milliseconds limit) {
  auto status = dictionaryOf(tmutil({"status", "-X"}, limit).output);
  if (!status) return;
  bool running = false;
  if (auto value = status->get("Running")) {
    if (auto flag = value->boolValue()) {
      running = *flag;
    } else if (auto number = numberOf(*value)) {
      running = *number != 0;
    }
  }
  result["running"] = running;
  if (auto value = status->get("Percent")) {
    if (auto percent = numberOf(*value); percent && *percent >= 0) result["percent"] = *percent;
  }
}

bool digitsAt(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The digits at `from` (which `digitsAt` found there) as a number.
int numberAt(std::string_view text, std::size_t from, std::size_t count) {
  return parse_number<int>(text.substr(from, count)).value_or(0);
}

}  // namespace

BackupStatus& BackupStatus::shared() {
  static BackupStatus status;
  return status;
}

std::optional<int64_t> BackupStatus::latestBackupTime(const std::string& output) {
  auto pieces = split_fields(output, "/");
  if (pieces.empty() || pieces.back().size() < kBackupDateLength) return std::nullopt;
  std::string_view last = pieces.back();
  std::string_view date = last.substr(0, kBackupDateLength);
  if (!digitsAt(date, 0, 4) || date[4] != '-' || !digitsAt(date, 5, 2) || date[7] != '-' ||
      !digitsAt(date, 8, 2) || date[10] != '-' || !digitsAt(date, 11, 6)) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = numberAt(date, 0, 4) - 1900;
  fields.tm_mon = numberAt(date, 5, 2) - 1;
  fields.tm_mday = numberAt(date, 8, 2);
  fields.tm_hour = numberAt(date, 11, 2);
  fields.tm_min = numberAt(date, 13, 2);
  fields.tm_sec = numberAt(date, 15, 2);
  fields.tm_isdst = -1;
  std::tm asked = fields;
  std::time_t time = std::mktime(&fields);
  // A date the calendar does not have ("2024-02-30") comes back moved on: not a date.
  if (time == std::time_t(-1) || fields.tm_year != asked.tm_year || fields.tm_mon != asked.tm_mon ||
      fields.tm_mday != asked.tm_mday || fields.tm_hour != asked.tm_hour ||
      fields.tm_min != asked.tm_min || fields.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return int64_t(time);
}

Json BackupStatus::build() {
  Json result;
  result["configured"] = false;
  std::optional<platform::Plist> destination;
  if (auto info = dictionaryOf(tmutil({"destinationinfo", "-X"}, toolLimit_).output)) {
    if (auto list = info->get("Destinations")) {
      auto items = list->items();
      if (!items.empty() && items.front().type() == platform::Plist::Type::dictionary) {
        destination = items.front();
      }
    }
  }
  if (destination) {
    result["configured"] = true;
    auto name = destination->get("Name");
    auto kind = destination->get("Kind");
    result["name"] = (name ? name->stringValue() : std::nullopt).value_or(kUnnamedDestination);
    result["kind"] = (kind ? kind->stringValue() : std::nullopt).value_or("");
  }
  result["automatic"] = platform::Defaults(kTimeMachineDomain).boolValue("AutoBackup");
  if (destination) {
    auto latest = tmutil({"latestbackup"}, toolLimit_);
    if (latest.status == 0) {
      if (auto time = latestBackupTime(latest.output)) result["latest"] = *time;
    }
    addProgress(result, toolLimit_);
  }
  return result;
}

Json BackupStatus::status(bool fresh) {
  std::lock_guard lock(mutex_);
  auto& clock = Clock::get();
  if (!fresh && cached_ && clock.monotonic_now() - cached_->first < kCacheLife) {
    return cached_->second;
  }
  Json result = build();
  cached_.emplace(clock.monotonic_now(), result);
  return result;
}

void BackupRoutes::registerRoutes(LocalAPI& api, BackupStatus& status) {
  api.route("GET", "/api/backup",
            [&status](const APIRequest&) { return APIResponse::json(status.status(false)); });
}

}  // namespace tavlo
