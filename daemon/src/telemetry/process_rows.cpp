/*
 * Turns the shared process table into JSON lists of processes and of app groups, each ordered once
 * by CPU and once by memory. Both lists go through visit_rows, which refreshes the table and holds
 * its locks while process_row shapes the entries; the visitors collect rows or groups under those
 * locks, and sorting and JSON building follow after their release. Names, owners and kinds are
 * worked out from the path text alone, without looking at the disk. An app's nested helpers share
 * its outermost bundle, and that is what gathers them into one group.
 */
#include "daemon/src/telemetry/process_rows.h"

#include <locale.h>
#include <pwd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// Applied to each ordering by itself, so the CPU and memory lists together can show up to 60
// different processes.
constexpr std::size_t kListRows = 30;
constexpr std::size_t kGroups = 40;
// Limits just the members listed; a group's "count" and its sums still cover all of them.
constexpr std::size_t kGroupMembers = 8;
// Where this matches is where the app's name ends, as it starts at ".app"; the closing slash asks
// for something inside the folder.
constexpr std::string_view kMainProgram = ".app/Contents/MacOS/";
// Pieces of a path that name no program: skipped when the file name looks like a version.
constexpr std::array<std::string_view, 4> kVersionFolders = {"bin", "libexec", "current",
                                                             "versions"};

double round_to_thousandths(double value) {
  return std::round(value * 1000.0) / 1000.0;
}

// A leading digit and a dot are both needed: "2.1.0" passes, "7zip" and "v1.2" do not.
bool looks_like_version(std::string_view piece) {
  return !piece.empty() && piece.front() >= '0' && piece.front() <= '9' &&
         piece.find('.') != std::string_view::npos;
}

// The display name of a path outside any app's main program folder: its last piece, or for a
// file named like a version the nearest earlier piece that names the program.
std::string name_from_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string_view last = pieces.back();
  if (!looks_like_version(last)) return std::string(last);
  // "/opt/tool/versions/2.1.0" ends in a version; going back, "versions" is skipped and "tool"
  // becomes the name.
  for (auto it = pieces.rbegin() + 1; it != pieces.rend(); ++it) {
    bool skipped =
        looks_like_version(*it) ||
        std::find(kVersionFolders.begin(), kVersionFolders.end(), *it) != kVersionFolders.end();
    if (!skipped) return std::string(*it);
  }
  // Reached when all earlier pieces were skipped: "bin/1.2" keeps "1.2".
  return std::string(last);
}

// The caller must hold the lock that guards `cache`. The number stands in for a user without a
// name, and it is cached too, so an account renamed or added later keeps its first text as long as
// the map lives.
std::string user_name(uint32_t uid, std::map<uint32_t, std::string>& cache) {
  if (auto it = cache.find(uid); it != cache.end()) return it->second;
  std::string name = std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when there is no such user and then leaves `found` null, so both
  // tests are needed.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    name = tavlo::utf8_lossy(found->pw_name);
  }
  cache.emplace(uid, name);
  return name;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Full lower case of UTF-8 text, character by character (the text is valid UTF-8: every text
// here went through `utf8_lossy`).
std::string unicode_lower(std::string_view text) {
  // Created once and kept for the life of the process. Where the system lacks this locale it is
  // null, and just A to Z are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length. "É" is C3 89: C3 means two bytes, the bits join to 0xC9,
    // lower case is 0xE9, and that is written back as C3 A9.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 4;
    // Keeps the loop below from reading past the end of the text.
    if (i + length > text.size()) length = 1;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1f
                 : length == 3 ? lead & 0x0f
                               : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3f);
    i += length;
    if (utf8) {
      c = char32_t(::towlower_l(wint_t(c), utf8));
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    // Encoded afresh from the new value, since lower case can need fewer or more bytes: the
    // three-byte Kelvin sign becomes a one-byte "k".
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(char(0xe0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// Stamps the demand, refreshes a table 5 seconds old or older, and turns each entry into a row
// with its kind while both locks are held, so no refresh is seen half done.
template <class Visit>
void visit_rows(ProcessTable& table, Visit visit) {
  note_process_demand(table);
  refresh_processes(table, kReaderRefreshAge);
  // The table's lock comes first, then the names lock; code that needs both must keep this order
  // or two threads can block each other. `visit` runs under both, so it must not take either again
  // and should stay short.
  std::lock_guard table_lock(table.mutex);
  std::lock_guard names_lock(table.names_mutex);
  for (const auto& [pid, info] : table.entries) {
    visit(process_row(info, table.user_names, table.own_uid));
  }
}

// Takes the items by value, so a caller can pass a copy and sort the same items again by another
// key. The stable sort leaves equal items in the order they came.
template <class Item, class Key>
std::vector<Item> largest_first(std::vector<Item> items, Key key, std::size_t keep) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return key(a) > key(b); });
  if (items.size() > keep) items.resize(keep);
  return items;
}

Json rows_json(const std::vector<ProcessRow>& rows) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(serialize_row(row));
  return array;
}

struct AppGroup {
  std::string id;
  std::string name;
  std::optional<std::string> bundle;
  std::string kind;
  double cpu = 0;
  double mem = 0;
  // Starts true because each member is and-ed in: one process of another user makes the whole
  // group not the user's.
  bool mine = true;
  // Set by members of kind "app"; group_json may still fill it for a group of one.
  std::optional<uint32_t> main_pid;
  std::vector<ProcessRow> members;
};

Json group_json(const AppGroup& group) {
  Json json;
  json["id"] = group.id;
  json["name"] = group.name;
  json["bundle"] = optional_json(group.bundle);
  json["kind"] = group.kind;
  // Adding rounded values brings back binary noise, such as 0.1 + 0.2 = 0.30000000000000004, so
  // the sum is rounded again.
  json["cpu"] = round_to_thousandths(group.cpu);
  json["mem"] = group.mem;
  json["count"] = group.members.size();
  std::optional<uint32_t> main_pid = group.main_pid;
  std::vector<ProcessRow> members = group.members;
  // A lone member counts as the main process even if it is a helper. In a larger group without an
  // "app" member, "mainPid" stays null.
  if (members.size() == 1) {
    if (!main_pid) main_pid = members.front().pid;
  } else {
    members = largest_first(
        std::move(members), [](const ProcessRow& row) { return row.cpu; }, kGroupMembers);
  }
  json["mainPid"] = main_pid ? Json(*main_pid) : Json();
  json["mine"] = group.mine;
  json["members"] = rows_json(members);
  return json;
}

// Uses find because operator[] on a const object must not be given a missing key; a value that is
// not a number sorts as 0.
double number_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Searches from the right, so the innermost app gives the name:
// "/Applications/Example.app/Contents/Frameworks/Example Helper.app/Contents/MacOS/Example Helper"
// gives "Example Helper", while process_row files the same path under "Example.app".
std::optional<std::string> bundle_app_name(std::string_view path) {
  auto at = path.rfind(kMainProgram);
  if (at == std::string_view::npos) return std::nullopt;
  auto slash = path.substr(0, at).rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, at - start));
}

// The caller holds the lock that guards `user_names`, as a user not seen before is added to it.
ProcessRow process_row(const ProcessInfo& info, std::map<uint32_t, std::string>& user_names,
                       uint32_t own_uid) {
  ProcessRow row;
  std::string_view path = info.path;
  // The first ".app/" marks the outermost bundle. A command is not a path, so no bundle is looked
  // for in it.
  auto at = info.command_only ? std::string_view::npos : path.find(".app/");
  if (at != std::string_view::npos) {
    std::string_view bundle = path.substr(0, at + 4);
    std::string_view component = bundle.substr(bundle.rfind('/') + 1);
    // Cuts at the last dot, so "Foo.bar.app" is owned by "Foo.bar"; a folder named just ".app"
    // keeps its full name instead of becoming empty.
    auto dot = component.rfind('.');
    row.bundle = std::string(bundle);
    row.owner = std::string(dot == 0 ? component : component.substr(0, dot));
  }
  row.name = info.command_only ? info.path : bundle_app_name(path).value_or(name_from_pieces(path));
  row.user = user_name(info.uid, user_names);
  row.path = info.path;
  row.threads = info.threads;
  row.cpu = round_to_thousandths(info.cpu);
  row.mem = info.mem;
  row.pid = info.pid;
  row.app = path.find(kMainProgram) != std::string_view::npos;
  row.mine = info.uid == own_uid;
  return row;
}

// A bundle decides before the path prefixes are looked at, so an app under "/usr/local/" is an
// "app" or "helper", not "homebrew".
std::string process_kind(std::string_view path, const std::optional<std::string>& bundle) {
  if (bundle) {
    if (bundle->starts_with("/System/Library/") || bundle->starts_with("/Library/Apple/")) {
      return "system";
    }
    auto at = path.rfind(kMainProgram);
    // An "app" is a file directly in the MacOS folder of an app that is not nested. A helper app
    // inside Example.app has ".app/" twice on its path and falls through to "helper".
    if (at != std::string_view::npos &&
        path.substr(at + kMainProgram.size()).find('/') == std::string_view::npos &&
        occurrences(path, ".app/") == 1) {
      return "app";
    }
    return "helper";
  }
  // Must come before the loop, where "/usr/" would claim "/usr/local/" as "system".
  if (path.starts_with("/opt/homebrew/") || path.starts_with("/usr/local/")) return "homebrew";
  for (std::string_view system : {"/System/", "/usr/", "/bin/", "/sbin/"}) {
    if (path.starts_with(system)) return "system";
  }
  return "other";
}

Json serialize_row(const ProcessRow& row) {
  Json json;
  json["pid"] = row.pid;
  json["name"] = row.name;
  json["cpu"] = row.cpu;
  json["mem"] = row.mem;
  json["user"] = row.user;
  json["app"] = row.app;
  json["mine"] = row.mine;
  json["bundle"] = optional_json(row.bundle);
  json["owner"] = optional_json(row.owner);
  json["path"] = row.path;
  // Left out when unknown, unlike "bundle" and "owner", which are then null.
  if (row.threads) json["threads"] = *row.threads;
  return json;
}

bool matches_filter(const std::optional<std::string>& filter, std::string_view text,
                    const std::optional<std::string>& second) {
  if (!filter) return true;
  std::string_view trimmed = tavlo::trim_white_space(*filter);
  if (trimmed.empty()) return true;
  // The filter may hold invalid UTF-8, which unicode_lower does not expect, so it is repaired
  // first. "  EXAMPLE " becomes "example" and finds "Example Helper".
  std::string needle = unicode_lower(tavlo::utf8_lossy(trimmed));
  if (unicode_lower(text).find(needle) != std::string::npos) return true;
  return second && unicode_lower(*second).find(needle) != std::string::npos;
}

Json process_list(ProcessTable& table, const std::optional<std::string>& filter) {
  std::vector<ProcessRow> kept;
  std::size_t count = 0;
  visit_rows(table, [&](ProcessRow row) {
    // Counted before the filter, so "count" is the size of the whole table, not of the match.
    ++count;
    if (matches_filter(filter, row.name, row.owner)) kept.push_back(std::move(row));
  });
  auto by_cpu = largest_first(
      kept, [](const ProcessRow& row) { return row.cpu; }, kListRows);
  // The rows are moved here, so this has to come after the CPU ordering, which took a copy.
  auto by_mem = largest_first(
      std::move(kept), [](const ProcessRow& row) { return row.mem; }, kListRows);
  Json result;
  result["cpu"] = rows_json(by_cpu);
  result["memory"] = rows_json(by_mem);
  result["count"] = count;
  return result;
}

Json app_groups(ProcessTable& table, const std::optional<std::string>& filter) {
  std::vector<AppGroup> groups;
  std::map<std::string, std::size_t> by_key;
  std::size_t processes = 0;
  visit_rows(table, [&](ProcessRow row) {
    ++processes;
    std::string kind = process_kind(row.path, row.bundle);
    // The "name:" prefix keeps the key of a program without a bundle apart from the bundle paths
    // used as the other keys.
    std::string key = row.bundle ? *row.bundle : "name:" + row.name;
    // groups.size() is the index a new group is about to take. Indexes are stored, not pointers,
    // because push_back may move the groups; the reference below is taken after it for the same
    // reason.
    auto [slot, added] = by_key.emplace(key, groups.size());
    if (added) {
      AppGroup group;
      group.id = key;
      group.name = row.owner ? *row.owner : row.name;
      group.bundle = row.bundle;
      group.kind = kind;
      groups.push_back(std::move(group));
    }
    AppGroup& group = groups[slot->second];
    group.cpu += row.cpu;
    group.mem += row.mem;
    group.mine = group.mine && row.mine;
    // "app" overrides what earlier members set, and with several such members the last one visited
    // gives the main pid. "other" gives way to a later member's kind, while the remaining kinds
    // stay as first set.
    if (kind == "app") {
      group.kind = "app";
      group.main_pid = row.pid;
    } else if (group.kind == "other") {
      group.kind = kind;
    }
    group.members.push_back(std::move(row));
  });
  std::vector<Json> shown;
  for (const auto& group : groups) {
    // Just the group's name is matched, not its members': "helper" does not find the group
    // "Example" through its "Example Helper".
    if (matches_filter(filter, group.name)) shown.push_back(group_json(group));
  }
  // Taken before the cut to kGroups, so it tells how many groups matched even when fewer are
  // listed; "processes" covers the whole table, filtered or not.
  std::size_t count = shown.size();
  auto by_cpu = largest_first(
      shown, [](const Json& g) { return number_at(g, "cpu"); }, kGroups);
  auto by_mem = largest_first(
      std::move(shown), [](const Json& g) { return number_at(g, "mem"); }, kGroups);
  Json result;
  result["cpu"] = Json(std::move(by_cpu));
  result["memory"] = Json(std::move(by_mem));
  result["count"] = count;
  result["processes"] = processes;
  return result;
}

}  // namespace tavlod::telemetry
