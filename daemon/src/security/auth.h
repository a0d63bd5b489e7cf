#pragma once

// Who may call the daemon: `authenticate_phone` in front of every request of the phone router,
// `loopback_only` and `require_access_code` in front of every request of the loopback router.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/http/http.h"
#include "daemon/src/security/elevations.h"
#include "daemon/src/state/settings_store.h"

namespace tavlod::security {

// The paired device a phone request comes from, as it stood when its token was looked up (its
// `last_seen` is the value from before this request). In the extensions of every phone request
// except those to the open paths; changing it changes nothing stored.
struct Caller {
  state::PairedDevice device;
};

// The paired device the authentication middleware attached to a phone request; nothing on the
// loopback router.
const state::PairedDevice* calling_device(const http::Request& request);

// Whether the request needs a live elevation grant: the method and the percent-decoded path
// match a rule of the elevation table. HEAD counts as GET.
bool needs_elevation(std::string_view method, std::string_view path);

// Whether every byte of `value` is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_text(std::string_view value);

// The first value of the header `name` when every byte of it is visible ASCII or a tab;
// nothing when it is absent or holds any other byte.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name);

// Whether a phone's request target may be judged and forwarded: an origin-form target (it begins
// with "/") of URL characters only, without a fragment, whose percent-escapes are all complete
// and whose decoded path is UTF-8 without dot segments, empty segments (a trailing "/" aside),
// NUL or backslash. Such a target decodes the same way here and in the app, so the path the rules
// judge is the path the app routes.
bool is_judgeable_target(std::string_view target);

// The phone router's authentication: bearer token, the pause, files grant, elevation, the
// Terminal & Files switch, last-seen, and the `Caller`, in that order. Requests to "/health",
// "/api/hello", "/api/pair/start" and "/api/pair/finish" pass untouched. While `paused` (when
// given) says remote access is paused on the Mac, what the pause covers
// (`tavlo::remote_pause::refuses`) gets 423 "Remote access is paused on the Mac.".
http::Middleware authenticate_phone(std::shared_ptr<state::SettingsStore> store,
                                    std::shared_ptr<Elevations> elevations,
                                    std::function<bool()> paused = {});

// Refuses a loopback request without exactly one Host, or whose Host is not a loopback name
// (`tavlo::loopback::is_loopback_host`): 403 "loopback only".
http::asio::awaitable<http::Response> loopback_only(http::Request& request,
                                                    const http::Handler& next);

// Refuses a loopback request that does not carry the access code in one `X-Access-Code`, or that
// carries an `Origin` (a web page's request): 403 "forbidden". Only the app and the daemon's own
// sub-commands know the code; without this any local process of any user could pair phones or
// switch a phone's Terminal & Files on.
http::Middleware require_access_code(std::string access_code);

}  // namespace tavlod::security
