/*
 * Serves the requests by which an iPhone pairs with this Mac and later proves a Face ID check, and
 * builds the link behind a pairing QR code. By code, pair_start opens a session and has the app
 * show the code, pair_decision takes the answer of the Mac's user, and pair_finish waits for that
 * answer. By invite, pair_invite puts a new secret into the link and pair_finish checks the
 * phone's proof. Success on either path gives a device with a token, and notify_pair_done reports
 * the end of a pairing to the app. The handlers share one const PairingServices, which add_routes
 * binds to their routes.
 */
#include "daemon/src/pairing/pair_routes.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "common/loopback.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/version.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/security/security.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::pairing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::pairing";
constexpr int kApiVersion = 1;
constexpr int kMinClient = 1;
// Written into the link as its "v" parameter, apart from kApiVersion, which hello and pair_finish
// report.
constexpr int kLinkVersion = 1;
constexpr std::string_view kDefaultPhoneName = "iPhone";
constexpr std::string_view kDefaultComputerName = "Mac";

constexpr const char* kExpiredSession = "this pairing request expired, start again";
constexpr const char* kDeclined = "The pairing was declined on the Mac.";
constexpr const char* kNotAllowed = "Nobody allowed this pairing on the Mac in time.";
constexpr const char* kNotAnObject = "A pairing request must be a JSON object.";
constexpr const char* kNoSessionOrCode =
    "A pairing request needs the session and the code, or the proof of an invite.";
constexpr const char* kUsedInvite =
    "This QR code has expired or was already used. Show a new one on your Mac.";

// ---- Request bodies ----------------------------------------------------------------------------

json body_object(const http::Request& request) {
  // A malformed body or one that is no object becomes {}, so callers treat it like a body without
  // the fields they need. pair_finish parses for itself because it answers such a body with its
  // own 400.
  return tavlo::json_object_or_empty<json>(request.body);
}

// ---- Replies -----------------------------------------------------------------------------------

std::string computer_name() {
  std::string name = platform::sysinfo::read_machine_info().computer_name;
  // The fallback keeps replies and links from carrying a blank name.
  return name.empty() ? std::string(kDefaultComputerName) : name;
}

ordered_json endpoints_json(const std::vector<discovery::Endpoint>& endpoints) {
  // Made an array up front, so that no endpoints gives [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& endpoint : endpoints) {
    list.push_back(ordered_json{{"host", endpoint.host}, {"kind", endpoint.kind}});
  }
  return list;
}

// The bearer token of a hello request: the `authorization` value when it is visible ASCII and
// "Bearer " followed by at least one character; unlike the middleware, an unusable value is no
// error here.
std::optional<std::string> hello_token(const http::Request& request) {
  static constexpr std::string_view kBearer = "Bearer ";
  auto value = security::header_text(request.headers, "authorization");
  // "Bearer " alone, 7 characters, is refused, while "Bearer x" gives "x". The prefix is compared
  // with its exact case.
  if (!value || value->size() <= kBearer.size() || !value->starts_with(kBearer)) {
    return std::nullopt;
  }
  return value->substr(kBearer.size());
}

// Tells the app in the background how a pairing ended, so that its pairing-code card shows the
// new device or closes; the phone's reply does not wait, and a failure is dropped. A code
// pairing names its session, so that the end of one session leaves another's card alone.
void notify_pair_done(std::shared_ptr<const PairingServices> services,
                      asio::any_io_executor executor, bool paired, std::string name, bool qr,
                      const std::optional<std::string>& session = std::nullopt) {
  ordered_json body = {{"paired", paired}, {"name", std::move(name)}, {"qr", qr}};
  if (session) body["session"] = *session;
  // The lambda owns the services and the finished text, because the handler that called this may
  // be gone before the app answers; co_spawn keeps the lambda alive until the coroutine ends.
  // Invalid UTF-8 in the name is replaced, since dump would otherwise throw.
  asio::co_spawn(
      executor,
      [services = std::move(services),
       body = body.dump(-1, ' ', false,
                        ordered_json::error_handler_t::replace)]() -> asio::awaitable<void> {
        auto reply = co_await app_link::mac_request(*services->app, "POST", "/internal/pair-done",
                                                    "application/json", body);
        // The reply is read to its end, but neither its status nor its content matters.
        if (reply) (void)co_await reply->read_all();
      },
      asio::detached);
}

// ---- Handlers ----------------------------------------------------------------------------------

asio::awaitable<http::Response> hello(std::shared_ptr<const PairingServices> services,
                                      http::Request& request) {
  ordered_json body;
  body["service"] = "tavlod";
  body["api"] = kApiVersion;
  body["minClient"] = kMinClient;
  body["version"] = core::kVersion;
  // The same id goes into the pairing link and the reply of pair_finish, so a phone can match the
  // three.
  body["id"] = discovery::ensure_mac_id(*services->settings);
  body["name"] = computer_name();
  body["kind"] = platform::sysinfo::machine_info().model_name;
  auto token = hello_token(request);
  // Everyone gets the fields above, since a phone asks before it is paired. Port, addresses and
  // features are added only for the token of a known device; an unknown token gets the short reply
  // and no error.
  if (token && security::device_for_token(*services->settings, *token)) {
    auto info = co_await discovery::current_discovery();
    body["port"] = services->https_port;
    body["endpoints"] = endpoints_json(discovery::discovery_endpoints(info));
    body["tailscale"] = info.tailscale_running;
    body["features"] = {"pair.qr", "capabilities", "screen", "input", "terminal", "files"};
  }
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> pair_start(std::shared_ptr<const PairingServices> services,
                                           http::Request& request) {
  json body = body_object(request);
  auto given_name = tavlo::json_string(body, "name");
  std::string name = given_name ? std::string(tavlo::trim_white_space(*given_name))
                                : std::string(kDefaultPhoneName);
  std::string kind = tavlo::json_string(body, "kind").value_or("");

  auto started = services->code_pairing->start(services->pin, name, kind);
  auto* start = std::get_if<security::CodePairingStart>(&started);
  // Whatever else start returns is answered as a rate limit.
  if (!start) co_return http::error_response(429, "too many pairing attempts, wait a minute");

  // The session lets the card answer for this pairing alone (/local/pair/decision).
  ordered_json card = {{"code", start->code},
                       {"name", name},
                       {"seconds", security::kPairingSessionLifetime.count()},
                       {"session", start->session_id}};
  // The code goes to the app alone. The phone's reply leaves it out, yet pair_finish demands it,
  // so somebody has to read it off the Mac. The name comes from the phone, hence the replacement
  // of invalid UTF-8 here too.
  auto shown = co_await app_link::mac_request(
      *services->app, "POST", "/internal/pair-code", "application/json",
      card.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  // Without a card nobody can read the code, so the phone learns at once that this attempt leads
  // nowhere. An answer outside 200 to 299 counts as not shown.
  if (!shown || shown->status < 200 || shown->status > 299) {
    core::log::warn(kTarget,
                    "could not show the pairing code on the Mac (Tavlo app not answering)");
    co_return http::error_response(
        503, "The Mac couldn't show a pairing code. Is Tavlo running on the Mac?");
  }
  // The name is the phone's own text, so it is escaped before it reaches the log.
  core::log::info(kTarget, "pairing started for '{}'", core::log::escape(name));
  // "expiresIn" is the number that the card got as "seconds", so both sides count down the same
  // time. "nonce" carries the key of the started session.
  ordered_json reply = {{"session", start->session_id},
                        {"nonce", start->key_base64},
                        {"pin", services->pin},
                        {"expiresIn", security::kPairingSessionLifetime.count()}};
  co_return http::json_response(200, reply);
}

asio::awaitable<http::Response> pair_finish(std::shared_ptr<const PairingServices> services,
                                            http::Request& request) {
  json body = tavlo::parse_json<json>(request.body);
  if (!body.is_object()) co_return http::error_response(400, kNotAnObject);
  // These two may be missing on either path; they go on as empty strings and finish judges them.
  std::string se_key = tavlo::json_string(body, "seKey").value_or("");
  std::string phone_id = tavlo::json_string(body, "phoneId").value_or("");
  auto proof = tavlo::json_string(body, "proof");
  // The proof alone picks the path: with one, session and code are not needed, and without one
  // both must be present.
  bool qr = proof.has_value();
  auto session = tavlo::json_string(body, "session");
  auto code = tavlo::json_string(body, "code");
  if (!qr && (!session || !code)) co_return http::error_response(400, kNoSessionOrCode);
  // By code, the reply waits for the Mac's user to allow the session (CodePairing::finish). (GCC 12
  // miscompiles a co_await inside a conditional expression, hence the plain branches.)
  security::PairingResult<security::NewDevice> result = security::PairingFailure{};
  // The failure that result starts with is only a placeholder; both branches overwrite it.
  if (qr) {
    result = services->invite_pairing->finish(
        *services->settings,
        tavlo::json_string(body, "name").value_or(std::string(kDefaultPhoneName)),
        tavlo::json_string(body, "kind").value_or(""), phone_id, *proof, se_key);
  } else {
    // This can wait long, so what it uses must outlive the suspension: session, code and the other
    // strings are locals of this coroutine.
    result = co_await services->code_pairing->finish(*services->settings, *session, *code, se_key,
                                                     phone_id);
  }
  // notify_pair_done is no coroutine and cannot ask for its executor itself, so it is fetched
  // here.
  auto executor = co_await asio::this_coro::executor;

  if (auto* failure = std::get_if<security::PairingFailure>(&result)) {
    using security::PairingRefusal;
    // Each reason picks the phone's status and whether the app is told. Too many attempts, a bad
    // proof and a bad key send no notice, so they leave the app's card as it is.
    switch (failure->reason) {
      case PairingRefusal::kTooManyAttempts:
        co_return http::error_response(429, "too many attempts");
      case PairingRefusal::kBadProof:
        co_return http::error_response(403, kUsedInvite);
      case PairingRefusal::kBadKey:
        co_return http::error_response(400, "bad Face ID key");
      case PairingRefusal::kWrongCode: {
        // With attempts left the card has to stay up for another try, so 2 left sends only the
        // reply. At 0 the pairing is over and the app also gets the notice that closes the card.
        if (failure->attempts_left == 0) {
          notify_pair_done(services, executor, false, "", false, session);
        }
        ordered_json wrong = {{"error", "wrong code"}, {"attemptsLeft", failure->attempts_left}};
        co_return http::json_response(403, wrong);
      }
      case PairingRefusal::kNotSaved:
        // The phone must not keep a token that a restart would forget: nothing was paired.
        notify_pair_done(services, executor, false, "", qr, qr ? std::nullopt : session);
        co_return http::error_response(500, "the Mac could not save this pairing, try again");
      // Only a code pairing waits for the Mac's user, so here and in the next case qr is false and
      // the notice names the session.
      case PairingRefusal::kDeclined:
        notify_pair_done(services, executor, false, "", false, session);
        co_return http::error_response(403, kDeclined);
      case PairingRefusal::kNotAllowed:
        notify_pair_done(services, executor, false, "", false, session);
        co_return http::error_response(403, kNotAllowed);
      // These three share the reply below the switch.
      case PairingRefusal::kRateLimited:
      case PairingRefusal::kUnknownSession:
      case PairingRefusal::kExpired:
        break;
    }
    // For the phone the session is gone, whatever the exact reason: 410 tells it to begin again
    // with pair_start.
    notify_pair_done(services, executor, false, "", false, session);
    co_return http::error_response(410, kExpiredSession);
  }

  // Every failure has returned above, so the variant must hold a device here.
  auto& device = std::get<security::NewDevice>(result);
  // A request with a proof may still carry a "session" field. It is dropped for an invite, so that
  // the notice cannot touch the card of some code pairing.
  notify_pair_done(services, executor, true, device.name, qr, qr ? std::nullopt : session);
  // The phone presents this token later as its bearer token, which is what hello_token reads.
  ordered_json reply = {{"deviceId", device.id},
                        {"token", device.token},
                        {"name", device.name},
                        {"pin", services->pin},
                        {"macId", discovery::ensure_mac_id(*services->settings)},
                        {"macName", computer_name()},
                        {"api", kApiVersion}};
  co_return http::json_response(200, reply);
}

asio::awaitable<http::Response> elevate(std::shared_ptr<const PairingServices> services,
                                        http::Request& request) {
  // Without a caller there is no paired device to check a signature for, hence 401; a paired
  // device with a rejected signature gets 403.
  const auto* caller = request.extensions.get<security::Caller>();
  if (!caller) co_return http::error_response(401, "not paired");
  json body = body_object(request);
  // A missing time or signature becomes 0 or an empty string and is not refused here: create alone
  // decides, and no token means 403.
  auto token =
      services->elevations->create(caller->device, tavlo::json_int64(body, "ts").value_or(0),
                                   tavlo::json_string(body, "signature").value_or(""));
  if (!token) co_return http::error_response(403, "Face ID signature rejected");
  ordered_json reply = {{"elevation", *token}, {"expiresIn", security::kElevationLifetime}};
  co_return http::json_response(200, reply);
}

asio::awaitable<http::Response> pair_invite(std::shared_ptr<const PairingServices> services,
                                            http::Request&) {
  // The secret travels inside the link; it is neither logged nor given as a field of its own.
  std::string secret = services->invite_pairing->create();
  // One snapshot of the addresses serves both the link and the "endpoints" of the reply, so the
  // two agree.
  auto info = co_await discovery::current_discovery();
  std::string name = computer_name();
  std::string link = pairing_link(discovery::ensure_mac_id(*services->settings), name,
                                  services->pin, secret, info, services->https_port);
  core::log::info(kTarget, "pairing QR code shown");
  ordered_json reply = {{"url", link},
                        {"expiresIn", security::kPairInviteLifetime.count()},
                        {"name", name},
                        {"tailscale", info.tailscale_running},
                        {"endpoints", endpoints_json(discovery::discovery_endpoints(info))}};
  co_return http::json_response(200, reply);
}

// The Mac's user allowed or declined a code pairing on the card that shows its code.
asio::awaitable<http::Response> pair_decision(std::shared_ptr<const PairingServices> services,
                                              http::Request& request) {
  json body = body_object(request);
  auto session = tavlo::json_string(body, "session");
  auto allow = tavlo::json_bool(body, "allow");
  // A missing "allow" is an error and not a no, because a no would decline the pairing for good.
  if (!session || !allow) {
    co_return http::error_response(400, "a decision needs the session and allow (true or false)");
  }
  // The decision is matched by session, so it reaches the pair_finish that waits for this one and
  // no other. When none is waiting the result is false and the app gets 404.
  if (!services->code_pairing->decide(*session, *allow)) {
    co_return http::error_response(404, "no pairing with this session is waiting");
  }
  core::log::info(kTarget, "code pairing {} on the Mac", *allow ? "allowed" : "declined");
  co_return http::json_response(200, ordered_json{{"ok", true}});
}

using StateHandler = asio::awaitable<http::Response> (*)(std::shared_ptr<const PairingServices>,
                                                         http::Request&);

// Turns a handler that needs the services into the one-argument form that the router takes. Each
// call passes the shared pointer by value into the coroutine, so the services live as long as the
// request does. The request goes by reference, so the caller must keep it until the coroutine
// ends.
http::Handler bind(StateHandler handler, std::shared_ptr<const PairingServices> services) {
  return [handler, services = std::move(services)](http::Request& request) {
    return handler(services, request);
  };
}

// {"a", "b"} gives "a,b". An empty list gives "", but pairing_link tests for that first and leaves
// the parameter out.
std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

}  // namespace

// The invite and the decision go on the local router only: they are the Mac user's side of a
// pairing, and on the phone's router a phone could allow itself. The routes whose handlers parse a
// body ask for kWholeBody; hello and the invite read none.
void add_routes(http::Router& phone, http::Router& local, PairingServices given) {
  auto services = std::make_shared<const PairingServices>(std::move(given));
  phone.route("GET", "/api/hello", bind(hello, services));
  phone.route("POST", "/api/pair/start", bind(pair_start, services), http::kWholeBody);
  phone.route("POST", "/api/pair/finish", bind(pair_finish, services), http::kWholeBody);
  phone.route("POST", "/api/elevate", bind(elevate, services), http::kWholeBody);
  local.route("POST", "/local/pair/invite", bind(pair_invite, services));
  local.route("POST", "/local/pair/decision", bind(pair_decision, services), http::kWholeBody);
}

// Serves the computer's name and the joined host lists alike, so a change here alters three
// parameters of the link.
std::string percent_encode_name(std::string_view text) {
  return tavlo::percent_encode(text, ",");
}

std::string pairing_link(std::string_view mac_id, std::string_view computer_name,
                         std::string_view pin, std::string_view secret,
                         const discovery::DiscoveryInfo& info, uint16_t port) {
  // The order of hosts differs by network. On the LAN the addresses come first and the host name
  // last, so addresses a and b with the name h join to "a,b,h"; for Tailscale the name leads and
  // the addresses follow.
  std::vector<std::string> lan = info.lan_addresses;
  if (info.local_host_name) lan.push_back(*info.local_host_name);
  std::vector<std::string> tailscale;
  if (info.tailscale_name) tailscale.push_back(*info.tailscale_name);
  tailscale.insert(tailscale.end(), info.tailscale_addresses.begin(),
                   info.tailscale_addresses.end());

  std::string link = "tavlo://pair?v=" + std::to_string(kLinkVersion);
  // The id, the pin and the secret go in unencoded, so they must consist of characters that a URL
  // query takes as they are. The name and the host lists are free text and are encoded.
  link += "&id=" + std::string(mac_id);
  link += "&name=" + percent_encode_name(computer_name);
  link += "&pin=" + std::string(pin);
  link += "&s=" + std::string(secret);
  // An empty list leaves its parameter out, and so does the default port. A reader of the link
  // must therefore treat "lan", "ts" and "port" as optional and take a missing port as the
  // default.
  if (!lan.empty()) link += "&lan=" + percent_encode_name(join(lan));
  if (!tailscale.empty()) link += "&ts=" + percent_encode_name(join(tailscale));
  if (port != tavlo::loopback::kDefaultPhonePort) link += "&port=" + std::to_string(port);
  return link;
}

}  // namespace tavlod::pairing
