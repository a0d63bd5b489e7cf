#include "daemon/src/security/auth.h"

#include <algorithm>
#include <array>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/loopback.h"
#include "common/remote_pause.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/security/security.h"

namespace tavlod::security {
namespace {

namespace asio = boost::asio;

// Paths a phone reaches without a token, matched on the path as sent.
constexpr std::array<std::string_view, 4> kOpenPaths = {"/health", "/api/hello", "/api/pair/start",
                                                        "/api/pair/finish"};

enum class Match { kExact, kPrefix };
struct ElevationRule {
  std::string_view method;  // empty: any method
  std::string_view path;
  Match match;
};

// Several of these paths are not routes of the daemon: they reach the app through the fallback,
// and the table guards them on the way.
constexpr std::array<ElevationRule, 15> kElevationRules = {{
    {"POST", "/api/process", Match::kExact},
    {"POST", "/api/apps/quit", Match::kExact},
    {"POST", "/api/power/", Match::kPrefix},
    {"POST", "/api/windows/", Match::kPrefix},
    {"POST", "/api/dev/", Match::kPrefix},
    {"DELETE", "/api/devices/", Match::kPrefix},
    {"GET", "/api/clipboard", Match::kExact},
    {"", "/api/notifications", Match::kPrefix},
    {"", "/api/screen", Match::kPrefix},
    {"", "/ws/screen", Match::kPrefix},
    {"", "/ws/terminal", Match::kPrefix},
    {"", "/api/terminal/", Match::kPrefix},
    {"", "/api/fs", Match::kPrefix},
    {"", "/api/input", Match::kPrefix},
    {"", "/api/files", Match::kPrefix},
}};

// Streaming and file routes: each use of the grant extends it.
constexpr std::array<std::string_view, 5> kSlidingPrefixes = {
    "/api/screen", "/api/input", "/ws/screen", "/ws/terminal", "/api/fs"};
constexpr std::array<std::string_view, 3> kTerminalFilesPrefixes = {"/ws/terminal", "/api/fs",
                                                                    "/api/terminal/"};

// The scheme is compared without regard to case, as HTTP's authentication schemes are; the one
// blank after it and the token are taken as sent.
constexpr std::string_view kBearerPrefix = "Bearer ";
// The last-seen time is rewritten (a whole settings-file write) at most this often per device.
constexpr int64_t kLastSeenInterval = 61;
constexpr std::string_view kTerminalFilesOff =
    "Terminal & Files are off for this device. Turn them on for it in the Tavlo menu on the Mac.";

bool starts_with_any(std::string_view path, const auto& prefixes) {
  for (std::string_view prefix : prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool is_files_grant_path(std::string_view path) {
  return path.starts_with("/api/fs/") && !path.starts_with("/api/fs/grant");
}

bool has_unsafe_segment(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return true;
  }
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    if (segment.empty()) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The bearer token of an `authorization` value: what follows "Bearer " (the scheme in any case),
// when something does.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  if (authorization.size() <= kBearerPrefix.size() ||
      !http::iequals(authorization.substr(0, kBearerPrefix.size()), kBearerPrefix)) {
    return std::nullopt;
  }
  return authorization.substr(kBearerPrefix.size());
}

// How many fields named `name` the request carries.
std::size_t count_of(const http::Headers& headers, std::string_view name) {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& field) { return http::iequals(field.first, name); });
}

}  // namespace

const state::PairedDevice* calling_device(const http::Request& request) {
  const auto* caller = request.extensions.get<Caller>();
  return caller ? &caller->device : nullptr;
}

bool needs_elevation(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  for (const auto& rule : kElevationRules) {
    if (!rule.method.empty() && rule.method != method) continue;
    if (rule.match == Match::kExact ? path == rule.path : path.starts_with(rule.path)) return true;
  }
  return false;
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return std::string(*value);
}

bool is_judgeable_target(std::string_view target) {
  if (target.empty() || target.front() != '/' || !tavlo::is_url_text(target)) return false;
  std::string path = tavlo::percent_decode(target.substr(0, target.find('?')));
  return tavlo::is_valid_utf8(path) && !has_unsafe_segment(path);
}

http::Middleware authenticate_phone(std::shared_ptr<state::SettingsStore> store,
                                    std::shared_ptr<Elevations> elevations,
                                    std::function<bool()> paused) {
  return [store, elevations, paused](http::Request& request,
                                     const http::Handler& next) -> asio::awaitable<http::Response> {
    if (!is_judgeable_target(request.target)) co_return http::error_response(400, "invalid path");
    for (std::string_view open : kOpenPaths) {
      if (request.path == open) co_return co_await next(request);
    }
    // The rules judge the path in the form the app routes it.
    const std::string path = tavlo::percent_decode(request.path);

    auto authorization = header_text(request.headers, "authorization");
    auto token = authorization ? bearer_token(*authorization) : std::nullopt;
    if (!token) co_return http::error_response(401, "not paired");
    auto device = security::device_for_token(*store, *token);
    if (!device) co_return http::error_response(401, "not paired");
    // Before elevation, so that any paired phone learns that the Mac is paused, and before
    // last-seen, since a refused request changes nothing.
    if (paused && paused() && tavlo::remote_pause::refuses(path)) {
      co_return http::error_response(tavlo::remote_pause::kStatus,
                                     std::string(tavlo::remote_pause::kMessage));
    }

    const int64_t now = int64_t(tavlo::unix_now());
    bool files_granted = false;
    if (is_files_grant_path(path)) {
      auto grant = header_text(request.headers, "x-files-grant");
      files_granted = grant && !grant->empty() &&
                      security::files_grant_matches(device->files_grant, *grant) &&
                      device->files_grant_expires > now;
    }
    if (!files_granted && needs_elevation(request.method, path)) {
      std::string grant = header_text(request.headers, "x-elevation").value_or("");
      if (!elevations->check(device->id, grant, starts_with_any(path, kSlidingPrefixes))) {
        co_return http::error_response(403, "elevation required");
      }
    }
    if (starts_with_any(path, kTerminalFilesPrefixes) && device->shell == false) {
      co_return http::error_response(403, kTerminalFilesOff);
    }
    // A failed write is logged by the store and does not fail the request.
    if (device->last_seen <= now - kLastSeenInterval) {
      (void)state::touch_last_seen(*store, device->id);
    }
    request.extensions.insert(Caller{std::move(*device)});
    co_return co_await next(request);
  };
}

asio::awaitable<http::Response> loopback_only(http::Request& request, const http::Handler& next) {
  auto host = header_text(request.headers, "host");
  if (count_of(request.headers, "host") != 1 || !host ||
      !tavlo::loopback::is_loopback_host(*host)) {
    co_return http::error_response(403, "loopback only");
  }
  co_return co_await next(request);
}

http::Middleware require_access_code(std::string access_code) {
  return [access_code](http::Request& request,
                       const http::Handler& next) -> asio::awaitable<http::Response> {
    auto code = header_text(request.headers, tavlo::loopback::kAccessCodeHeader);
    if (request.headers.contains("origin") || !code ||
        count_of(request.headers, tavlo::loopback::kAccessCodeHeader) != 1 || access_code.empty() ||
        !tavlo::constant_time_equal(*code, access_code)) {
      co_return http::error_response(403, "forbidden");
    }
    co_return co_await next(request);
  };
}

}  // namespace tavlod::security
