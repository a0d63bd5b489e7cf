/*
 * Keeps the Home Assistant settings in two stores: the address and the chosen switches in a JSON
 * file, the access token in the keychain. Loading accepts or refuses the file as a whole but does
 * not judge the address; that comes out only in websocketURL(), which works the endpoint out from
 * the typed text on each call. Nothing is cached here, so each load() and token() goes back to its
 * store.
 */
#include "Mac/HomeAssistant/HomeAssistantConfig.h"

#include <QUrl>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/keychain/keychain.h"

namespace tavlo {

namespace {

// The token is looked up by this pair of names, so changing either one puts a token already stored
// out of reach.
constexpr std::string_view kTokenService = "com.velmora.tavlo.mac";
constexpr std::string_view kTokenAccount = "home-assistant-token";
constexpr const char* kWebSocketPath = "/api/websocket";

std::string trimmedBlanks(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// An absent key and a bad value both give nothing, but only the bad value, null included, sets
// `wrongType`. The flag is never cleared here, so one flag can serve several calls.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key,
                                        bool& wrongType) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) {
    wrongType = true;
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

std::filesystem::path HomeAssistantConfig::file() {
  return std::filesystem::path(app_support_dir()) / "home-assistant.json";
}

std::optional<HomeAssistantConfig> HomeAssistantConfig::load() {
  auto read = read_file(file().string());
  if (read.status != ReadStatus::kOk) return std::nullopt;
  auto parsed = parse_json<nlohmann::json>(read.bytes);
  if (!parsed.is_object()) return std::nullopt;
  auto url = parsed.find("url");
  if (url == parsed.end() || !url->is_string()) return std::nullopt;
  HomeAssistantConfig config;
  config.url = url->get<std::string>();
  bool wrongType = false;
  config.displaysEntity = optionalText(parsed, "displaysEntity", wrongType);
  config.gameModeEntity = optionalText(parsed, "gameModeEntity", wrongType);
  // Looked at after both reads, so one bad switch refuses the whole file instead of loading it
  // with that switch missing.
  if (wrongType) return std::nullopt;
  return config;
}

void HomeAssistantConfig::save() const {
  nlohmann::ordered_json body;
  body["url"] = url;
  // An unset switch is left out rather than written as null, which load() would refuse as a wrong
  // type.
  if (displaysEntity) body["displaysEntity"] = *displaysEntity;
  if (gameModeEntity) body["gameModeEntity"] = *gameModeEntity;
  if (!make_dirs(file().parent_path().string())) return;
  (void)write_file_atomic(file().string(), body.dump());
}

void HomeAssistantConfig::remove() {
  std::error_code ignored;
  std::filesystem::remove(file(), ignored);
}

std::optional<WebSocketAddress> HomeAssistantConfig::websocketURL() const {
  QUrl parsed(QString::fromStdString(trimmedBlanks(url)), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
    return std::nullopt;
  }
  WebSocketAddress address;
  // Must be read before setScheme() replaces the scheme. QUrl gives it in lower case, so "HTTPS"
  // counts too.
  address.secure = parsed.scheme() == QLatin1String("https");
  parsed.setScheme(address.secure ? QStringLiteral("wss") : QStringLiteral("ws"));
  parsed.setPath(QString::fromLatin1(kWebSocketPath));
  if (!parsed.isValid()) return std::nullopt;
  address.host = parsed.host(QUrl::FullyEncoded).toStdString();
  // An IPv6 host still in brackets loses them: "[::1]" becomes "::1".
  if (address.host.size() > 2 && address.host.front() == '[') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  // An address without a port gets the default of its scheme, which also keeps QUrl's -1 for "no
  // port" out of the cast.
  address.port = static_cast<uint16_t>(parsed.port(address.secure ? 443 : 80));
  address.target = kWebSocketPath;
  if (parsed.hasQuery()) address.target += "?" + parsed.query(QUrl::FullyEncoded).toStdString();
  address.text = parsed.toString(QUrl::FullyEncoded).toStdString();
  return address;
}

std::optional<std::string> HomeAssistantConfig::token() {
  auto item = platform::keychain::read(kTokenService, kTokenAccount);
  if (item.status != platform::keychain::ItemStatus::kFound) return std::nullopt;
  if (!is_valid_utf8(item.data)) return std::nullopt;
  return item.data;
}

void HomeAssistantConfig::setToken(const std::optional<std::string>& token) {
  // The store replaces an item atomically, so a new token is written over the old one: a failed
  // write leaves the old token, never none.
  if (token && !token->empty()) {
    (void)platform::keychain::write(kTokenService, kTokenAccount, *token);
  } else {
    (void)platform::keychain::remove(kTokenService, kTokenAccount);
  }
}

}  // namespace tavlo
