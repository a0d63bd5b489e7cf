#include "daemon/src/files/file_routes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/files/files.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/security/security.h"
#include "daemon/src/state/settings_store.h"
#include "platform/keychain/keychain.h"
#include "platform/workspace/workspace.h"

namespace tavlod::files {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::files";
// A quick-folder file goes out in pieces of this size, each read on the blocking pool.
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr const char* kAppNotAnswering = "Tavlo on the Mac isn't answering";
constexpr const char* kClipboardRefused =
    "The Mac couldn't use the clipboard. Is Tavlo running on the Mac?";
constexpr const char* kUnnamedUpload = "From iPhone";
constexpr const char* kUploadTooLarge = "That file is too large: uploads are limited to 512 MiB.";

// Query parameters by name; a repeated parameter counts with its last value.
std::map<std::string, std::string> query_map(const http::Request& request) {
  std::map<std::string, std::string> values;
  for (auto& [name, value] : http::parse_query(request.query)) values[name] = std::move(value);
  return values;
}

std::optional<std::string> query_value(const std::map<std::string, std::string>& query,
                                       const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// The system's description of a failure that carries an errno.
std::string failure_text(const tavlo::Error& error) {
  return error.code != 0 ? std::strerror(error.code) : error.message;
}

// Whether the quick folder lies in the secret store, judged on the blocking pool.
asio::awaitable<bool> out_of_reach(const std::string& folder) {
  co_return co_await core::run_blocking([&] { return files::in_secret_store(folder); });
}

http::Response secret_store_refusal() {
  return http::error_response(403, std::string(platform::keychain::kOutOfReach));
}

http::Response missing_caller() {
  return http::text_response(500, "Missing request extension");
}

// A quick-folder file sent piece by piece from the descriptor opened for it, so that neither
// memory nor a worker thread is held by a large file.
class FileBody final : public http::BodyStream {
 public:
  explicit FileBody(files::OpenedFile file)
      : file_(std::make_shared<files::OpenedFile>(std::move(file))) {}

  asio::awaitable<tavlo::Result<std::string>> read() override {
    if (offset_ >= file_->size) co_return std::string();
    std::size_t length = std::size_t(std::min<uint64_t>(kFilePiece, file_->size - offset_));
    auto job = [file = file_, offset = offset_, length]() -> tavlo::Result<std::string> {
      std::string buffer(length, '\0');
      std::size_t got = 0;
      while (got < length) {
        ssize_t n = ::pread(file->fd.get(), buffer.data() + got, length - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tavlo::system_error("reading the file failed", errno);
        // Shorter than when it was opened: the body must not look complete.
        if (n == 0) return tavlo::Error{"the file got shorter while it was sent"};
        got += std::size_t(n);
      }
      return buffer;
    };
    // Started in a statement of its own: GCC 12 destroys a closure that owns a shared_ptr twice
    // when it is a temporary of the co_await expression itself.
    auto pending = core::run_blocking(std::move(job));
    auto piece = co_await std::move(pending);
    if (piece) offset_ += piece->size();
    co_return piece;
  }

 private:
  // Shared with the job in flight, which may outlive the body when the transfer is abandoned.
  std::shared_ptr<files::OpenedFile> file_;
  uint64_t offset_ = 0;
};

asio::awaitable<http::Response> list_files(http::Request& request) {
  std::string folder = query_value(query_map(request), "folder").value_or("downloads");
  if (co_await out_of_reach(folder)) co_return secret_store_refusal();
  auto entries = co_await core::run_blocking([&] { return files::list_folder(folder); });
  if (!entries) co_return http::error_response(404, "unknown folder");
  ordered_json list = ordered_json::array();
  for (const auto& entry : *entries) {
    list.push_back(ordered_json{{"name", entry.name},
                                {"size", entry.size},
                                {"modified", entry.modified},
                                {"kind", entry.kind}});
  }
  co_return http::json_response(200, ordered_json{{"folder", folder}, {"files", std::move(list)}});
}

asio::awaitable<http::Response> get_file(http::Request& request) {
  auto query = query_map(request);
  std::string folder = query_value(query, "folder").value_or("");
  std::string name = query_value(query, "name").value_or("");
  if (co_await out_of_reach(folder)) co_return secret_store_refusal();
  auto file = co_await core::run_blocking([&] { return files::open_folder_file(folder, name); });
  if (!file) co_return http::error_response(404, "no such file");
  http::Response response;
  response.headers.set("content-type", files::mime_type(name));
  response.headers.set("cache-control", "no-store");
  response.headers.set("content-length", std::to_string(file->size));
  response.body_stream = std::make_shared<FileBody>(std::move(*file));
  co_return response;
}

asio::awaitable<http::Response> file_thumbnail(http::Request& request) {
  auto query = query_map(request);
  std::string folder = query_value(query, "folder").value_or("");
  std::string name = query_value(query, "name").value_or("");
  if (co_await out_of_reach(folder)) co_return secret_store_refusal();
  auto path = co_await core::run_blocking([&] { return files::resolve_folder_file(folder, name); });
  if (!path) co_return http::error_response(404, "no such file");
  auto png = co_await core::run_blocking([&] { return files::thumbnail_png(*path); });
  if (!png) co_return http::error_response(404, "no preview");
  co_return http::bytes_response(std::move(*png), "image/png");
}

asio::awaitable<http::Response> reveal_file(http::Request& request) {
  json body = tavlo::json_object_or_empty<json>(request.body);
  std::string folder = tavlo::json_string(body, "folder").value_or("");
  std::string name = tavlo::json_string(body, "name").value_or("");
  if (co_await out_of_reach(folder)) co_return secret_store_refusal();
  auto path = co_await core::run_blocking([&] { return files::resolve_folder_file(folder, name); });
  if (!path) co_return http::error_response(404, "no such file");
  auto shown = co_await core::run_blocking([&] { return platform::workspace::reveal(*path); });
  if (!shown) {
    // Where nothing could ever show it, the phone is told so rather than that this time failed.
    if (shown.error().message == platform::workspace::kNoFileManager)
      co_return http::error_response(500, std::string(platform::workspace::kNoFileManager));
    co_return http::error_response(500, "couldn't show it");
  }
  co_return http::json_response(200, ordered_json{{"ok", true}});
}

asio::awaitable<http::Response> relay_download(std::shared_ptr<const FileServices> services,
                                               http::Request& request) {
  app_link::HeaderFields headers;
  if (auto range = request.headers.get("range")) headers.emplace_back("range", std::string(*range));
  auto reply =
      co_await app_link::file_request(*services->app, "GET", request.target, std::move(headers));
  if (!reply) {
    core::log::warn(kTarget, "file download failed: {}", reply.error().message);
    co_return http::error_response(502, kAppNotAnswering);
  }
  co_return app_link::proxied_stream_response(std::move(*reply));
}

asio::awaitable<http::Response> relay_upload(std::shared_ptr<const FileServices> services,
                                             http::Request& request) {
  auto declared = request.headers.get("content-length");
  auto length = declared ? http::parse_content_length(*declared) : std::nullopt;
  if (!length) co_return http::error_response(411, "Content-Length required");
  // The client writes the phone's length again and passes the body on as it arrives.
  auto reply = co_await app_link::file_request(*services->app, "PUT", request.target, {},
                                               request.body_stream, *length);
  if (!reply) {
    core::log::warn(kTarget, "file upload failed: {}", reply.error().message);
    co_return http::error_response(502, kAppNotAnswering);
  }
  co_return app_link::proxied_stream_response(std::move(*reply));
}

asio::awaitable<http::Response> grant_files(std::shared_ptr<const FileServices> services,
                                            http::Request& request) {
  const auto* caller = request.extensions.get<security::Caller>();
  if (!caller) co_return missing_caller();
  std::string token = tavlo::hex_lower(tavlo::random_bytes(32));
  int64_t expires = int64_t(tavlo::unix_now()) + kFilesGrantLifetime;
  auto saved = state::grant_files(*services->settings, caller->device.id,
                                  security::token_hash(token), expires);
  // A token that was not saved would stop working at the next start: the phone is told so
  // instead of being handed it.
  if (!saved) co_return http::error_response(500, "couldn't save the grant");
  core::log::info(kTarget, "Files app grant issued for '{}'",
                  core::log::escape(caller->device.name));
  co_return http::json_response(200, ordered_json{{"grant", token}, {"expires", expires}});
}

asio::awaitable<http::Response> revoke_files(std::shared_ptr<const FileServices> services,
                                             http::Request& request) {
  const auto* caller = request.extensions.get<security::Caller>();
  if (!caller) co_return missing_caller();
  // A revoke that was not saved would be undone by the next start: the phone is told so.
  if (!state::revoke_files_grant(*services->settings, caller->device.id)) {
    co_return http::error_response(500, "couldn't save the change, so nothing was changed");
  }
  co_return http::json_response(200, ordered_json{{"ok", true}});
}

// Writes the request's body into `file` piece by piece as it arrives, so that no upload is held in
// memory; the error response when it is cut short, passes the upload limit (a body of no declared
// length is only known to be too large once it is) or cannot be written.
asio::awaitable<std::optional<http::Response>> receive_into(files::IncomingFile& file,
                                                            http::Request& request) {
  while (request.body_stream) {
    auto piece = co_await request.body_stream->read();
    if (!piece) co_return http::error_response(400, "the upload was cut short");
    if (piece->empty()) break;
    if (piece->size() > kUploadLimit - file.size()) {
      co_return http::error_response(413, kUploadTooLarge);
    }
    auto written = co_await core::run_blocking([&] { return file.write(*piece); });
    if (!written)
      co_return http::error_response(500, "couldn't save: " + failure_text(written.error()));
  }
  co_return std::nullopt;
}

asio::awaitable<http::Response> upload(std::shared_ptr<const FileServices> services,
                                       http::Request& request) {
  auto declared = request.headers.get("content-length");
  auto length = declared ? http::parse_content_length(*declared) : std::nullopt;
  if (length == 0u) co_return http::error_response(400, "nothing to save");
  // Answered before any of the body is read: the transport sends it at once and drops the body.
  if (length > kUploadLimit) co_return http::error_response(413, kUploadTooLarge);
  auto query = query_map(request);
  std::string name = query_value(query, "name").value_or(kUnnamedUpload);
  std::string to = query_value(query, "to").value_or("");
  bool clipboard = to == "clipboard";
  if (!clipboard && co_await out_of_reach("downloads")) co_return secret_store_refusal();

  // The body goes straight to a file without a name in its folder, named once it is whole.
  auto file = co_await core::run_blocking(
      [&] { return clipboard ? files::incoming_clipboard_file() : files::incoming_download(); });
  if (!file) co_return http::error_response(500, "couldn't save: " + failure_text(file.error()));
  if (auto failed = co_await receive_into(*file, request)) co_return std::move(*failed);
  if (file->size() == 0) co_return http::error_response(400, "nothing to save");
  uint64_t kilobytes = file->size() / 1024;

  if (!clipboard) {
    auto saved = co_await core::run_blocking([&] { return files::keep_download(*file, name); });
    if (!saved)
      co_return http::error_response(500, "couldn't save: " + failure_text(saved.error()));
    core::log::info(kTarget, "Downloads ← {} ({} KB)", core::log::escape(saved->name), kilobytes);
    co_return http::json_response(
        200, ordered_json{{"ok", true}, {"to", "downloads"}, {"name", saved->name}});
  }

  auto path = co_await core::run_blocking([&] { return files::keep_clipboard_file(*file, name); });
  if (!path) co_return http::error_response(500, "couldn't save: " + failure_text(path.error()));
  ordered_json notice{{"path", tavlo::utf8_lossy(*path)},
                      {"image", files::file_kind(name) == "image"}};
  auto reply = co_await app_link::mac_request(*services->app, "POST", "/internal/clipboard-file",
                                              "application/json", notice.dump());
  if (!reply || reply->status < 200 || reply->status > 299) {
    co_return http::error_response(503, kClipboardRefused);
  }
  core::log::info(kTarget, "clipboard ← {} ({} KB)", core::log::escape(name), kilobytes);
  co_return http::json_response(200, ordered_json{{"ok", true}, {"to", "clipboard"}});
}

template <class Handler>
http::Handler with_services(std::shared_ptr<const FileServices> services, Handler handler) {
  return [services, handler](http::Request& request) { return handler(services, request); };
}

}  // namespace

void add_routes(http::Router& phone, FileServices given) {
  auto services = std::make_shared<const FileServices>(std::move(given));
  phone.route("POST", "/api/upload", with_services(services, upload))
      .route("GET", "/api/files", list_files)
      .route("GET", "/api/files/get", get_file)
      .route("GET", "/api/files/thumb", file_thumbnail)
      .route("POST", "/api/files/reveal", reveal_file, http::kWholeBody)
      .route("POST", "/api/fs/grant", with_services(services, grant_files))
      .route("POST", "/api/fs/grant/revoke", with_services(services, revoke_files))
      .route("GET", "/api/fs/get", with_services(services, relay_download))
      .route("PUT", "/api/fs/put", with_services(services, relay_upload));
}

}  // namespace tavlod::files
