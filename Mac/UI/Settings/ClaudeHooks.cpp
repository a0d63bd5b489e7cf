/*
 * Finds the Claude Code folders in a home folder and reads or changes their hooks by running a
 * command-line daemon and decoding its JSON replies. Requests go through one queue, so a run
 * starts after the previous one's reply has been handled, and replies are posted through a relay
 * before they touch the model. Counters mark the newest reload and preview, which lets late
 * replies to older ones be dropped. A change ends with a reload, and the model stays busy until
 * that reload is over.
 */
#include "Mac/UI/Settings/ClaudeHooks.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/HomePath.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Model/ModelRelay.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The daemon reads and writes one small settings file; a run that takes longer is stuck.
constexpr auto kRunLimit = 30s;
// Used when a change fails and the reply carries no error text.
constexpr const char* kChangeFailed = "Couldn't change Claude Code's settings.";

// Reads one status reply. It is all or nothing: a reply that isn't an object, a missing field or
// one event that isn't a string gives none, and reload() then leaves the folder out of the list.
std::optional<ClaudeHooks::Folder> decodeFolder(const std::string& text) {
  json reply = parse_json<json>(text);
  if (!reply.is_object()) return std::nullopt;
  auto file = json_string(reply, "file");
  auto exists = json_bool(reply, "exists");
  auto installed = json_bool(reply, "installed");
  auto current = json_bool(reply, "current");
  const json* events = json_array(reply, "events");
  if (!file || !exists || !installed || !current || !events) return std::nullopt;
  ClaudeHooks::Folder folder{*file, *exists, *installed, *current, {}};
  for (const auto& event : *events) {
    if (!event.is_string()) return std::nullopt;
    folder.events.push_back(event.get<std::string>());
  }
  return folder;
}

}  // namespace

// "/home/ann/.claude/settings.json" gives "/home/ann/.claude". A `file` without a slash comes back
// unchanged. The result is also the path passed to the daemon for previews and changes.
std::string ClaudeHooks::Folder::folder() const {
  auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(0, slash);
}

ClaudeHooks::ClaudeHooks(Options options)
    : options_(std::move(options)), relay_(std::make_shared<ModelRelay>(this)) {
  if (options_.home.empty()) options_.home = home_dir();
  if (!options_.run) {
    options_.run = [](std::vector<std::string> args,
                      std::function<void(std::optional<std::string>)> done) {
      auto daemon = AppBundle::daemon();
      // Without a daemon in the bundle the request ends at once with no output, which callers
      // treat like a failed run. `done` has to be called on this path too, or the queue would
      // never move on.
      if (!daemon) return done(std::nullopt);
      args.insert(args.begin(), "claude-setup");
      Runtime::detached([daemon = *daemon, args = std::move(args), done = std::move(done)] {
        RunOptions options;
        options.limit = kRunLimit;
        options.capture_output = true;
        auto run = run_program_capturing(daemon, args, options);
        done(run ? std::optional<std::string>(run->output) : std::nullopt);
      });
    };
  }
}

// A run may still be out on another thread at this point. It holds its own share of the relay, so
// the relay it posts to outlives the model.
ClaudeHooks::~ClaudeHooks() {
  relay_->close();
}

std::vector<std::string> ClaudeHooks::candidates(const std::string& home) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a home folder that can't be opened gives an empty range instead of an
  // exception, and so no candidates.
  for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
    std::string name = entry.path().filename().string();
    if (name == ".claude" || name.starts_with(".claude_") || name.starts_with(".claude-")) {
      names.push_back(name);
    }
  }
  // Byte order puts ".claude" first, as it is a prefix of the others, and ".claude-a" before
  // ".claude_b", as '-' sorts before '_'.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) {
    std::string path = home + "/" + name;
    // ".claude" counts even without a settings.json, so that hooks can be added to a fresh setup.
    // The other names need the file to show that they are configuration folders.
    if (name == ".claude" || std::filesystem::exists(path + "/settings.json", error)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// `current` matters only once `installed` is true. The button titles double as commands:
// ClaudePane::folderRow compares them to choose the action, so a title changed here must change
// there too.
ClaudeHooks::Row ClaudeHooks::row(const Folder& folder, const std::string& home) {
  Row row;
  row.path = tildeHome(folder.folder(), home);
  if (!folder.installed) {
    row = {row.path, "Not connected", "circle.dashed", "gray", {"Connect\u2026"}};
  } else if (folder.current) {
    row = {row.path, "Connected", "checkmark.circle.fill", "green", {"Disconnect"}};
  } else {
    row = {row.path,
           "Connected to an older Tavlo location",
           "circle.dashed",
           "gray",
           {"Update", "Disconnect"}};
  }
  return row;
}

// Starts the job at once when nothing runs; otherwise it waits its turn, first in, first out.
void ClaudeHooks::enqueue(std::vector<std::string> args,
                          std::function<void(std::optional<std::string>)> done) {
  queue_.push_back({std::move(args), std::move(done)});
  if (!running_) runNext();
}

void ClaudeHooks::runNext() {
  if (queue_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  // The callback may come on any thread, so it only posts; `done` and the next job then run
  // through the relay. `running_` is still true while `done` runs, so a job it enqueues, such as
  // the reload after a change, is appended and not started twice.
  options_.run(job.args, [relay = relay_, this, done = std::move(job.done)](auto output) {
    relay->post([this, done, output] {
      done(output);
      runNext();
    });
  });
}

void ClaudeHooks::reload(std::function<void()> after) {
  // Counted before the empty case below, so that an older reload still in the queue can't refill a
  // list that was just cleared.
  uint64_t reload = ++reloads_;
  auto found = std::make_shared<std::vector<Folder>>();
  auto paths = candidates(options_.home);
  if (paths.empty()) {
    folders_.clear();
    emit changed();
    if (after) after();
    return;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Jobs run in order, so when the last one replies, the earlier ones have already added their
    // folders to `found`. With three candidates, the jobs for 0 and 1 return early and the job for
    // 2 publishes the list.
    bool last = i + 1 == paths.size();
    enqueue({"status", paths[i]},
            [this, found, reload, last, after](std::optional<std::string> output) {
              if (output) {
                if (auto folder = decodeFolder(*output)) found->push_back(*folder);
              }
              if (!last) return;
              // Only the newest reload is shown: an older one ending later would bring back old
              // news.
              if (reload == reloads_) {
                folders_ = *found;
                emit changed();
              }
              // Runs for an outdated reload as well; change() relies on this to stop being busy.
              if (after) after();
            });
  }
}

void ClaudeHooks::showPreview(const Folder& folder) {
  uint64_t preview = ++previews_;
  enqueue({"preview", folder.folder()}, [this, folder, preview](std::optional<std::string> output) {
    // If previews 1 and 2 are asked for in turn, the reply to 1 finds `previews_` at 2 and is
    // dropped. The same test drops a reply that comes after a dismissal or after a change has
    // started.
    if (!output || busy_ || preview != previews_) return;
    auto adds = json_string(parse_json<json>(*output), "adds");
    if (!adds) return;
    preview_ = Preview{folder, *adds};
    emit changed();
  });
}

void ClaudeHooks::dismissPreview() {
  // Counting up also cancels a preview whose reply is still on its way.
  ++previews_;
  preview_.reset();
  emit changed();
}

void ClaudeHooks::change(const std::string& action, const Folder& folder) {
  // A second change is dropped, not queued, while the first one or its reload is going on.
  if (busy_) return;
  busy_ = true;
  error_.reset();
  preview_.reset();
  ++previews_;
  emit changed();
  enqueue({action, folder.folder()}, [this](std::optional<std::string> output) {
    json reply = output ? parse_json<json>(*output) : json();
    // Anything but an explicit true is a failure: no output, a reply that doesn't parse, a missing
    // "ok" or false.
    if (json_bool(reply, "ok") != true) {
      error_ = json_string(reply, "error").value_or(kChangeFailed);
    }
    // Busy until the list shows the result.
    reload([this] {
      busy_ = false;
      emit changed();
    });
  });
}

}  // namespace tavlo
