#pragma once

// How a phone first meets the daemon: GET /api/hello, pairing by code (POST /api/pair/start and
// /api/pair/finish, admitted only once the Mac's user allows it on the code's card: POST
// /local/pair/decision) or by invite (the QR link from POST /local/pair/invite, finished through
// /api/pair/finish), and elevation grants (POST /api/elevate). Log target `tavlod::pairing`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/src/discovery/endpoints.h"
#include "daemon/src/http/http.h"
#include "daemon/src/security/code_pairing.h"
#include "daemon/src/security/elevations.h"
#include "daemon/src/security/invite_pairing.h"

namespace tavlod::app_link {
struct AppLink;
}
namespace tavlod::state {
class SettingsStore;
}

namespace tavlod::pairing {

// What the pairing routes reach: assembled once at start, never changed.
struct PairingServices {
  std::shared_ptr<const app_link::AppLink> app;
  std::shared_ptr<state::SettingsStore> settings;
  std::shared_ptr<security::CodePairing> code_pairing;
  std::shared_ptr<security::InvitePairing> invite_pairing;
  std::shared_ptr<security::Elevations> elevations;
  std::string pin;          // the TLS pin, which the phone checks and the pairing code is made of
  uint16_t https_port = 0;  // the phone listener's
};

// Adds /api/hello, /api/pair/start, /api/pair/finish and /api/elevate to the phone router and
// /local/pair/invite and /local/pair/decision to the loopback router.
//
// POST /local/pair/decision {"session": id, "allow": true or false}: the app's word on the code
// pairing whose card the user allowed or closed. 200 {"ok": true}; 404 when no such session is
// live (or it was declined before); 400 without the two members.
void add_routes(http::Router& phone, http::Router& local, PairingServices services);

// Keeps ASCII letters, digits and `,-._~`; every other byte becomes "%" and two upper-case hex
// digits.
std::string percent_encode_name(std::string_view text);

// What the pairing QR code carries:
// tavlo://pair?v=1&id=<Mac id>&name=<computer name>&pin=<TLS pin>&s=<invite secret>
// then &lan=<LAN addresses and .local name> and &ts=<Tailscale name and addresses> when they are
// not empty (comma-separated), and &port=<port> when the port is not 8777.
std::string pairing_link(std::string_view mac_id, std::string_view computer_name,
                         std::string_view pin, std::string_view secret,
                         const discovery::DiscoveryInfo& info, uint16_t port);

}  // namespace tavlod::pairing
