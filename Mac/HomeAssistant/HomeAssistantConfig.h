#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavlo {

// Where a WebSocket connection goes: "ws" or "wss", the host, the port, and the request target.
struct WebSocketAddress {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  std::string target;  // path and query
  std::string text;    // the whole URL, for people

  bool operator==(const WebSocketAddress&) const = default;
};

// What the Home Assistant integration keeps between runs: the server's address as the user gave
// it and the two switches picked, in `home-assistant.json`; the access token lives in the secret
// store, never in the file.
struct HomeAssistantConfig {
  std::string url;
  std::optional<std::string> displaysEntity;
  std::optional<std::string> gameModeEntity;

  bool operator==(const HomeAssistantConfig&) const = default;

  // ~/Library/Application Support/Tavlo/home-assistant.json, under the HOME of the moment.
  static std::filesystem::path file();
  // The saved configuration; nothing when the file is missing, is not JSON, lacks "url" or holds
  // a value of the wrong type.
  static std::optional<HomeAssistantConfig> load();
  // Writes the file as compact JSON, atomically; a failure is ignored.
  void save() const;
  // Deletes the file; a failure (a missing file too) is ignored.
  static void remove();

  // Home Assistant's WebSocket endpoint for `url`: "https" becomes "wss", any other scheme "ws",
  // the path "/api/websocket"; nothing when the text has no scheme or no host.
  std::optional<WebSocketAddress> websocketURL() const;

  // The stored long-lived access token; nothing when there is none or it cannot be read.
  static std::optional<std::string> token();
  // Stores `token`, replacing the old one; an absent or empty token leaves none behind.
  static void setToken(const std::optional<std::string>& token);
};

}  // namespace tavlo
