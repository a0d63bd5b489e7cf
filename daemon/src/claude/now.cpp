/*
 * Keeps the session table and the start of gaming, and renders both as one JSON document. Reports
 * enter through record_claude_event, which also deletes long-silent sessions, while now_items
 * merely hides old done ones. Each public operation reads the clock once, so all ages within it
 * refer to the same moment.
 */
#include "daemon/src/claude/now.h"

#include <algorithm>
#include <vector>

#include "common/clock.h"

namespace tavlod::claude {
namespace {

int64_t now_seconds() {
  return int64_t(tavlo::unix_seconds(tavlo::Clock::get().wall_now()));
}

// A lower rank is listed earlier; any other status, in practice "done", comes last.
int status_rank(const std::string& status) {
  if (status == "waiting") return 0;
  if (status == "working") return 1;
  return 2;
}

}  // namespace

void NowState::record_claude_event(const std::string& event, const std::string& session,
                                   const std::string& project, const std::string& message) {
  int64_t now = now_seconds();
  std::lock_guard lock(sessions_mutex_);
  if (event == "end") {
    sessions_.erase(session);
  } else {
    auto found = sessions_.find(session);
    bool fresh = found == sessions_.end();
    ClaudeSession next;
    next.project = project;
    next.status = event == "waiting" ? "waiting" : event == "stop" ? "done" : "working";
    // Only a prompt or an unknown session starts a new turn. A prompt at 100 and a stop at 160
    // leave "since" at 100.
    next.since = fresh || event == "prompt" ? now : found->second.since;
    next.message = !message.empty() ? message : fresh ? "" : found->second.message;
    next.updated = now;
    sessions_[session] = std::move(next);
  }
  // Runs after the update, so the session just reported has age 0 and stays.
  std::erase_if(sessions_, [now](const auto& entry) {
    return now - entry.second.updated >= kSessionForgottenAfter;
  });
}

nlohmann::ordered_json NowState::now_items() {
  int64_t now = now_seconds();
  // These point into the table, so they may be followed only while its lock is held.
  std::vector<const ClaudeSession*> shown;
  auto claude = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session.status == "done" && now - session.updated >= kDoneShownFor) continue;
      shown.push_back(&session);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) {
      return status_rank(a->status) < status_rank(b->status);
    });
    for (const auto* session : shown) {
      nlohmann::ordered_json item;
      item["project"] = session->project;
      item["status"] = session->status;
      item["message"] = session->message;
      item["since"] = session->since;
      claude.push_back(std::move(item));
    }
  }
  nlohmann::ordered_json document;
  document["claude"] = std::move(claude);
  std::lock_guard lock(gaming_mutex_);
  if (gaming_since_) {
    document["gaming"] = {{"since", *gaming_since_}};
  } else {
    document["gaming"] = nullptr;
  }
  return document;
}

void NowState::set_gaming(bool on) {
  int64_t now = now_seconds();
  std::lock_guard lock(gaming_mutex_);
  // Repeated sightings keep the first start.
  if (on && !gaming_since_) gaming_since_ = now;
  if (!on) gaming_since_.reset();
}

void NowState::prune_sessions() {
  int64_t now = now_seconds();
  std::lock_guard lock(sessions_mutex_);
  // One working or waiting session keeps the whole table. An empty table passes too, and clearing
  // it does nothing.
  bool all_idle = std::all_of(sessions_.begin(), sessions_.end(), [now](const auto& entry) {
    return entry.second.status == "done" && now - entry.second.updated > kDoneShownFor;
  });
  if (all_idle) sessions_.clear();
}

}  // namespace tavlod::claude
