/*
 * Builds the daemon's saved state as JSON and writes it under a given home folder. Tokens and file
 * grants are stored only as SHA-256 hex, so a test keeps the plain values to present them later.
 * Each writer replaces its whole file, so one call must carry all phones or all grants. Only the
 * grants go through the helper that narrows permissions.
 */
#include "tests/e2e/paired_home.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto.h"

namespace tavlo::e2e {

namespace fs = std::filesystem;

namespace {

// The path must have a folder named Library above it, since that name is what ends the climb. For
// the elevations file, the three folders from com.velmora.tavlo.agent up to Keychains become
// owner-only, and Library keeps its mode.
void write_private(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  for (fs::path folder = path.parent_path(); folder.filename() != "Library";
       folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::owner_all);
  }
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

void write_paired_phones(const std::string& home, const std::vector<FixturePhone>& phones) {
  nlohmann::ordered_json paired = nlohmann::ordered_json::array();
  for (const auto& phone : phones) {
    nlohmann::ordered_json device;
    device["id"] = phone.id;
    device["name"] = phone.name.empty() ? "Phone " + phone.id : phone.name;
    device["tokenHash"] = sha256_hex(phone.token);
    device["seKey"] = phone.se_key;
    device["created"] = 1700000000;
    device["lastSeen"] = phone.last_seen;
    device["shell"] = phone.shell ? nlohmann::ordered_json(*phone.shell) : nullptr;
    // No grant is written as null, because hashing the empty string would give a value that looks
    // like a real grant.
    device["filesGrant"] =
        phone.files_grant.empty() ? nullptr : nlohmann::ordered_json(sha256_hex(phone.files_grant));
    device["filesGrantExpires"] = phone.files_grant_expires;
    device["phoneId"] = nullptr;
    device["kind"] = "iphone";
    paired.push_back(device);
  }
  nlohmann::ordered_json settings;
  settings["keepAwake"] = false;
  settings["macId"] = "6A1F0E2D-3C4B-4A59-8E7D-9C0B1A2F3E4D";
  settings["paired"] = paired;
  fs::path path = fs::path(home) / "Library/Application Support/Tavlo/server.json";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << settings.dump(2);
}

void write_elevation_grants(const std::string& home, const std::vector<FixtureGrant>& grants) {
  nlohmann::ordered_json saved = nlohmann::ordered_json::object();
  for (const auto& grant : grants) {
    // The braces make a JSON array of device id, expiry and creation time, so their order matters.
    // Two grants with the same token share a key, and the later one wins.
    saved[sha256_hex(grant.token)] = {grant.device_id, grant.expires_at, grant.created_at};
  }
  write_private(fs::path(home) / "Library/Keychains/tavlo/com.velmora.tavlo.agent/elevations",
                saved.dump());
}

}  // namespace tavlo::e2e
