#include "daemon/src/claude/claude_routes.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/claude/now.h"
#include "daemon/src/http/responses.h"

namespace tavlod::claude {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 4> kEvents = {"prompt", "waiting", "stop", "end"};

// A text of a report as the "now" list keeps and the phone shows it: ill-formed UTF-8 replaced,
// line breaks and tabs as blanks, every other control character (C0, DEL, C1: an escape
// sequence would reach the phone's screen) dropped, then at most kMessageLength characters.
std::string shown_text(std::string_view text) {
  std::string valid = tavlo::utf8_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = valid[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      kept += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < valid.size() && (unsigned char)valid[i + 1] < 0xa0) {
      ++i;  // U+0080 to U+009F
    } else {
      kept += char(c);
    }
  }
  return std::string(tavlo::utf8_first_chars(kept, kMessageLength));
}

}  // namespace

void add_routes(http::Router& phone, http::Router& local, std::shared_ptr<NowState> now) {
  phone.route("GET", "/api/now", [now](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, now->now_items());
  });
  local.route(
      "POST", "/local/claude",
      [now](http::Request& request) -> asio::awaitable<http::Response> {
        auto body = tavlo::parse_json<nlohmann::json>(request.body);
        auto event = tavlo::json_string(body, "event").value_or("");
        if (std::find(kEvents.begin(), kEvents.end(), event) == kEvents.end()) {
          co_return http::error_response(400, "unknown event");
        }
        now->record_claude_event(
            event, shown_text(tavlo::json_string(body, "session").value_or("default")),
            shown_text(tavlo::json_string(body, "project").value_or("Claude Code")),
            shown_text(tavlo::json_string(body, "message").value_or("")));
        nlohmann::ordered_json ok;
        ok["ok"] = true;
        co_return http::json_response(200, ok);
      },
      http::kWholeBody);
}

}  // namespace tavlod::claude
