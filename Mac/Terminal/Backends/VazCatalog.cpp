/*
 * Builds the list of sessions over a control connection opened for one listing. fetch() asks for
 * the sessions and attaches to them; describe() turns each attached view into windows and sorted
 * panes, then asks for the panes' titles and folders. Two countdowns join the parallel replies,
 * one inside describe() for a session's panes and one in Listing for the sessions, and bringing
 * the latter to zero ends the listing. The counters are plain integers, so the replies must arrive
 * on one serial executor.
 */
#include "Mac/Terminal/Backends/VazCatalog.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mac/Core/HomePath.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"

namespace tavlo {
namespace {

using Json = nlohmann::json;

std::string textOr(const Json& object, const char* key) {
  return json_string(object, key).value_or("");
}

// The result refers into `object`, or to a shared empty array, so `object` must outlive the loop
// over it.
const Json& listOr(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json* list = json_array(object, key);
  return list ? *list : empty;
}

// Every block's rectangle in a layout tree: a node may name a block with its "rect" of four
// numbers, and may split into "before" and "after".
void collectRects(const Json& node, std::map<std::string, Json>& rects) {
  if (!node.is_object()) return;
  auto block = node.find("block_id");
  auto rect = node.find("rect");
  if (block != node.end() && block->is_string() && rect != node.end() && rect->is_array() &&
      rect->size() == 4 &&
      std::all_of(rect->begin(), rect->end(), [](const Json& n) { return n.is_number(); }))
    rects[block->get<std::string>()] = *rect;
  auto split = node.find("split");
  if (split != node.end() && split->is_object()) {
    if (split->contains("before")) collectRects((*split)["before"], rects);
    if (split->contains("after")) collectRects((*split)["after"], rects);
  }
}

// A folder reply's "cwd": a file URL or a path; its path with escapes decoded.
std::string folderOf(const std::string& cwd) {
  std::string_view path = cwd;
  if (path.starts_with("file://")) {
    path.remove_prefix(7);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return "";
    path.remove_prefix(slash);
  } else if (path.find("://") != std::string_view::npos) {
    return "";
  }
  // Trimming stops at one character, so the root folder stays "/".
  std::string decoded = percent_decode(path);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

// One session's object, built from its view; the titles and folders of its panes are asked for
// together.
void describe(const std::string& sessionID, const Json& view, const std::string& label,
              const std::shared_ptr<VazControl>& control, std::function<void(Json)> done) {
  // Shared, because the replies fill in titles and folders after describe() has returned.
  auto session = std::make_shared<Json>(Json{{"id", sessionID},
                                             {"label", label},
                                             {"activeWindow", textOr(view, "active_window_id")},
                                             {"windows", Json::array()}});
  // Positions instead of pointers, as the windows array may reallocate while it is being filled.
  struct Place {
    std::size_t window, pane;
    std::string block;
  };
  std::vector<Place> places;
  for (const Json& window : listOr(view, "windows")) {
    if (!window.is_object()) continue;
    // Rectangles are gathered from the window's layers before its blocks are read, so a block can
    // find its rectangle in another layer's layout.
    std::map<std::string, Json> rects;
    for (const Json& layer : listOr(window, "layers"))
      if (layer.is_object() && layer.contains("layout")) collectRects(layer["layout"], rects);
    std::vector<Json> panes;
    for (const Json& layer : listOr(window, "layers")) {
      if (!layer.is_object()) continue;
      for (const Json& block : listOr(layer, "blocks")) {
        if (!block.is_object() || textOr(block, "creator_name") != VazCatalog::kTerminalCreator ||
            !block.contains("block_id") || !block["block_id"].is_string())
          continue;
        std::string id = block["block_id"];
        Json pane = {{"id", id}, {"label", textOr(block, "label")}, {"title", ""}, {"cwd", ""}};
        if (auto rect = rects.find(id); rect != rects.end()) pane["rect"] = rect->second;
        panes.push_back(std::move(pane));
      }
    }
    // Compares the rectangle's second number, then its first: rectangles starting [80, 0], [0, 24]
    // and [0, 0] get the keys (0, 80), (24, 0) and (0, 0), so the third comes first, then the
    // first, then the second. A pane without a rectangle counts as (0, 0), and the stable sort
    // keeps Vaz's order among equals.
    auto corner = [](const Json& pane) {
      if (!pane.contains("rect")) return std::pair(0.0, 0.0);
      return std::pair(pane["rect"][1].get<double>(), pane["rect"][0].get<double>());
    };
    std::stable_sort(panes.begin(), panes.end(),
                     [&](const Json& a, const Json& b) { return corner(a) < corner(b); });
    // Skipped before the index is taken, so a Place's window number counts just the windows that
    // are listed.
    if (panes.empty()) continue;
    std::size_t index = (*session)["windows"].size();
    for (std::size_t j = 0; j < panes.size(); ++j) places.push_back({index, j, panes[j]["id"]});
    (*session)["windows"].push_back({{"id", textOr(window, "window_id")},
                                     {"label", textOr(window, "label")},
                                     {"focused", textOr(window, "focused_block_id")},
                                     {"panes", panes}});
  }
  // With nothing to ask for, no reply would ever call `done`.
  if (places.empty()) {
    done(std::move(*session));
    return;
  }
  // Two requests per pane, so three panes wait for six replies. A failed one counts too and leaves
  // its field "".
  auto outstanding = std::make_shared<std::size_t>(places.size() * 2);
  auto answered = [session, outstanding, done] {
    if (--*outstanding == 0) done(std::move(*session));
  };
  std::string home = home_dir();
  for (const Place& place : places) {
    Json payload = {{"session_id", sessionID}, {"block_id", place.block}, {"args", Json::object()}};
    control->call("com.superlogical.terminal.title", payload,
                  [session, place, answered](std::optional<Json> reply, auto) {
                    if (reply)
                      (*session)["windows"][place.window]["panes"][place.pane]["title"] =
                          textOr(*reply, "title");
                    answered();
                  });
    control->call("com.superlogical.terminal.pwd", payload,
                  [session, place, answered, home](std::optional<Json> reply, auto) {
                    if (reply)
                      (*session)["windows"][place.window]["panes"][place.pane]["cwd"] =
                          tildeHome(folderOf(textOr(*reply, "cwd")), home);
                    answered();
                  });
  }
}

}  // namespace

void VazCatalog::fetch(boost::asio::any_io_executor executor,
                       std::function<void(std::optional<nlohmann::json>)> done,
                       VazControl::Options options) {
  struct Listing {
    bool finished = false;
    std::vector<std::optional<Json>> results;
    std::size_t remaining = 0;
    std::shared_ptr<VazControl> control;
    std::function<void(std::optional<Json>)> done;

    // `finished` is set first because close() fails the waiting requests and runs the close
    // handler, and these come back into the listing. `keep` holds the connection through its own
    // close().
    void end(std::optional<Json> list) {
      if (finished) return;
      finished = true;
      auto keep = control;
      control->close();
      done(std::move(list));
    }
    // Empty slots are left out: with three sessions of which the second could not be attached, the
    // list holds the first and the third.
    void accounted() {
      if (--remaining > 0) return;
      Json list = Json::array();
      for (auto& slot : results)
        if (slot) list.push_back(std::move(*slot));
      end(std::move(list));
    }
  };
  auto listing = std::make_shared<Listing>();
  listing->done = std::move(done);
  // The listing holds the connection and the connection's close handler holds the listing
  // weakly; the requests in flight keep the listing alive until it ends.
  listing->control = VazControl::make(
      executor,
      [weak = std::weak_ptr<Listing>(listing)] {
        if (auto l = weak.lock()) l->end(std::nullopt);
      },
      std::move(options));
  listing->control->connect([listing](bool ok) {
    if (!ok) return listing->end(std::nullopt);
    listing->control->call(
        "session.list", Json::object(), [listing](std::optional<Json> reply, auto) {
          if (listing->finished) return;
          // One entry that is not an object fails the whole listing, whereas an entry without a
          // text id costs just that session further down.
          if (!reply || !reply->contains("sessions") || !(*reply)["sessions"].is_array() ||
              !std::all_of((*reply)["sessions"].begin(), (*reply)["sessions"].end(),
                           [](const Json& s) { return s.is_object(); }))
            return listing->end(std::nullopt);
          const Json& sessions = (*reply)["sessions"];
          if (sessions.empty()) return listing->end(Json::array());
          listing->results.resize(sessions.size());
          // Set to the full count before the loop, since an entry without an id is accounted for
          // right inside it and must not bring the count to zero early.
          listing->remaining = sessions.size();
          for (std::size_t i = 0; i < sessions.size(); ++i) {
            const Json& entry = sessions[i];
            if (!entry.contains("session_id") || !entry["session_id"].is_string()) {
              listing->accounted();
              continue;
            }
            std::string id = entry["session_id"];
            std::string label = textOr(entry, "label");
            listing->control->call(
                "session.attach", {{"session_id", id}},
                [listing, i, id, label](std::optional<Json> attached, auto) {
                  if (listing->finished) return;
                  if (!attached) return listing->accounted();
                  // A session attached without a view is still listed, with no windows.
                  Json view = attached->contains("view") && (*attached)["view"].is_object()
                                  ? (*attached)["view"]
                                  : Json::object();
                  describe(id, view, label, listing->control, [listing, i](Json session) {
                    if (listing->finished) return;
                    // The slot is the session's place in Vaz's reply, so the order in which
                    // descriptions finish does not matter.
                    listing->results[i] = std::move(session);
                    listing->accounted();
                  });
                });
          }
        });
  });
}

}  // namespace tavlo
