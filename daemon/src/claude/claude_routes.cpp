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
        auto message = tavlo::json_string(body, "message").value_or("");
        now->record_claude_event(
            event, tavlo::json_string(body, "session").value_or("default"),
            tavlo::json_string(body, "project").value_or("Claude Code"),
            tavlo::utf8_lossy(tavlo::utf8_first_chars(message, kMessageLength)));
        nlohmann::ordered_json ok;
        ok["ok"] = true;
        co_return http::json_response(200, ok);
      },
      http::kWholeBody);
}

}  // namespace tavlod::claude
