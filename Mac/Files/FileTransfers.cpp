// The file API's two streams: a download of a file (or of a folder as ZIP) in chunks with single
// byte ranges, and an upload into a hidden temporary file that is moved into place once every
// byte has arrived.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QChar>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Files/FileRequests.h"
#include "Mac/Files/FileRoutes.h"
#include "Mac/Files/FileSystem.h"
#include "Mac/Files/FileTypes.h"
#include "Mac/Files/UploadTemporaries.h"
#include "Mac/Files/ZipArchive.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"

namespace tavlo {
namespace {

using files::errorReply;
using nlohmann::ordered_json;

// One chunk in flight at a time, read just before it is sent: a slow phone holds back the reading,
// so no more of a file than this is held in memory beyond the connection's own buffers.
constexpr std::size_t kDownloadChunk = 256 * 1024;
constexpr std::string_view kReadForbidden =
    "macOS didn't allow Tavlo to read this file. Give Tavlo Full Disk Access.";

// A new random UUID, upper-case with hyphens.
std::string newUUID() {
  std::string bytes = random_bytes(16);
  bytes[6] = char((bytes[6] & 0x0f) | 0x40);
  bytes[8] = char((bytes[8] & 0x3f) | 0x80);
  std::string hex = hex_lower(bytes);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return char(std::toupper(c)); });
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string temporaryFolder() {
  const char* configured = std::getenv("TMPDIR");
  if (configured && configured[0] == '/') return configured;
  return "/tmp";
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// A whole decimal number; a number too large to hold counts as the largest one.
std::optional<int64_t> wholeNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value > (INT64_MAX - (c - '0')) / 10 ? INT64_MAX : value * 10 + (c - '0');
  }
  return value;
}

// "attachment; filename*=UTF-8''" and the name, every character but letters, marks and digits
// percent-encoded in UTF-8; "file" for a name that is not UTF-8.
std::string contentDisposition(const std::string& name) {
  std::string encoded;
  if (!is_valid_utf8(name)) {
    encoded = "file";
  } else {
    for (uint codePoint : QString::fromStdString(name).toUcs4()) {
      char32_t character32 = codePoint;
      QString character = QString::fromUcs4(&character32, 1);
      std::string bytes = character.toStdString();
      if (QChar::isLetterOrNumber(codePoint) || QChar::isMark(codePoint)) {
        encoded += bytes;
        continue;
      }
      for (unsigned char byte : bytes) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        encoded += escape;
      }
    }
  }
  return "attachment; filename*=UTF-8''" + encoded;
}

// Why a file cannot be read: a permission refusal, a missing file, or anything else.
APIResponse readFailure(int err) {
  if (err == EACCES || err == EPERM) return errorReply(kReadForbidden, 403);
  if (err == ENOENT || err == ENOTDIR) return errorReply("not found", 404);
  return errorReply(files::describe(err), 500);
}

// ---- Download --------------------------------------------------------------------------------

struct Download {
  explicit Download(int descriptor) : fd(descriptor) {}
  ~Download() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
  uint64_t remaining = 0;
};

// Sends the next chunk, and the one after it once the connection has taken this one. A file that
// turns out shorter than announced ends the response early; a failed send ends it quietly.
void pump(std::shared_ptr<Download> download, std::shared_ptr<APIStream> stream) {
  if (download->remaining < 1) {
    download->close();
    stream->finish();
    return;
  }
  std::string chunk(std::size_t(std::min<uint64_t>(download->remaining, kDownloadChunk)), '\0');
  ssize_t n;
  do {
    n = ::read(download->fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    download->remaining = 0;
    pump(std::move(download), std::move(stream));
    return;
  }
  chunk.resize(std::size_t(n));
  download->remaining -= uint64_t(n);
  stream->send(std::move(chunk), [download, stream](bool sent) {
    if (!sent) {
      download->close();
      return;
    }
    pump(download, stream);
  });
}

// Sends the open file `fd` under `name`: whole, or the one byte range that `rangeHeader` asks
// for. Every answer before the head (416, a failed seek) is a whole reply.
void sendFile(LocalAPI& api, const std::shared_ptr<APIStream>& stream, int fd,
              const std::string& name, const std::string& contentType,
              const std::optional<std::string>& rangeHeader) {
  auto download = std::make_shared<Download>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return api.respond(*stream, readFailure(errno));
  if (!S_ISREG(info.st_mode) || !size_is_honest(fd, uint64_t(info.st_size))) {
    return api.respond(*stream, errorReply("That isn't a file that can be downloaded.", 400));
  }
  uint64_t size = uint64_t(info.st_size);
  FileRoutes::Range range;
  range.last = size == 0 ? 0 : size - 1;
  if (rangeHeader) range = FileRoutes::byteRange(*rangeHeader, size);
  if (range.status == 416) {
    download->close();
    APIResponse refused;
    refused.status = 416;
    refused.contentType = "application/json";
    refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    return api.respond(*stream, refused);
  }
  // The position is set before the head goes out, so that a failure can still be answered.
  if (::lseek(fd, off_t(range.first), SEEK_SET) < 0) {
    return api.respond(*stream, errorReply("Couldn't read the file.", 500));
  }
  HeaderList headers = {{"Content-Type", contentType},
                        {"Accept-Ranges", "bytes"},
                        {"Content-Disposition", contentDisposition(name)}};
  if (range.status == 206) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" +
                                              std::to_string(size));
  }
  uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  stream->head(range.status, headers, length);
  download->remaining = length;
  pump(std::move(download), stream);
}

// Opens a file for sending; a pipe or device is not waited on.
int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Packs `folder` into a ZIP in a private folder of its own and sends it. The archive is unlinked as
// soon as it is open, so nothing is left behind on any path.
void sendFolder(LocalAPI& api, std::shared_ptr<APIStream> stream, std::string folder) {
  std::string name = files::lastComponent(folder);
  std::string pattern = temporaryFolder() + "/tavlo-zip-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    log("files: couldn't zip " + folder + ": " + files::describe(errno));
    return api.respond(*stream, errorReply("couldn't zip the folder", 500));
  }
  std::string archive = pattern + "/" + newUUID() + ".zip";
  // A folder that holds the secret store goes without it.
  auto zipped = files::zipFolder(folder, name, archive, {platform::keychain::store_dir()});
  int fd = zipped ? openForReading(archive) : -1;
  int openError = errno;
  ::unlink(archive.c_str());
  ::rmdir(pattern.c_str());
  if (!zipped) {
    log("files: couldn't zip " + folder + ": " + zipped.error().message);
    return api.respond(*stream, errorReply("couldn't zip the folder", 500));
  }
  if (fd < 0) return api.respond(*stream, readFailure(openError));
  sendFile(api, stream, fd, name + ".zip", "application/zip", std::nullopt);
}

// ---- Upload ----------------------------------------------------------------------------------

// The temporary file of one upload; removed when the upload ends any other way than stored.
struct Upload {
  ~Upload() { discard(); }
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Removes the temporary file unless it has been stored.
  void discard() {
    closeFile();
    if (madeTemporary && !stored) ::unlink(temporary.c_str());
    if (madeTemporary) files::releaseUploadTemporary(temporary);
    madeTemporary = false;
  }

  int fd = -1;
  std::string temporary;
  std::string folder;
  std::string name;
  bool overwrite = false;
  uint64_t received = 0;
  bool madeTemporary = false;
  bool answered = false;
  bool stored = false;
};

// Moves the complete temporary file into place and answers with its record.
APIResponse store(Upload& upload) {
  std::string destination = files::childOf(upload.folder, upload.name);
  struct stat existing {};
  if (upload.overwrite && ::lstat(destination.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      return errorReply("A folder with that name is already there.", 409);
    }
    // rename(2) swaps the new file in atomically: the old one stays until the new one is there.
    if (::rename(upload.temporary.c_str(), destination.c_str()) != 0) {
      return errorReply(files::describe(errno), 500);
    }
  } else {
    auto moved = files::withFreeName(upload.folder, upload.name, destination,
                                     [&](const std::string& candidate) {
                                       return files::moveNoReplace(upload.temporary, candidate);
                                     });
    if (!moved) return errorReply(moved.error().message, 500);
  }
  upload.stored = true;
  log("files: uploaded " + destination + " (" + std::to_string(upload.received / 1024) + " KB)");
  return APIResponse::json(FileRoutes::item(destination).value_or(ordered_json::object()));
}

// The answer goes out once nothing of a failed upload is left, as the phone may look right away.
void answer(LocalAPI& api, Upload& upload, APIStream& stream, const APIResponse& response) {
  if (upload.answered) return;
  upload.answered = true;
  upload.discard();
  api.respond(stream, response);
}

// The body is complete, cut short or too long: store it or say why not.
void conclude(LocalAPI& api, Upload& upload, APIStream& stream) {
  upload.closeFile();
  if (upload.received == stream.length) return answer(api, upload, stream, store(upload));
  answer(api, upload, stream, errorReply("The upload was cut short.", 500));
}

void receive(LocalAPI& api, std::shared_ptr<Upload> upload, std::shared_ptr<APIStream> stream) {
  if (upload->received >= stream->length) return conclude(api, *upload, *stream);
  stream->readBody([&api, upload, stream](std::optional<std::string> chunk) {
    // A receive that brings bytes and the end together calls back twice; the upload may be over.
    if (upload->answered) return;
    if (!chunk) return conclude(api, *upload, *stream);
    if (!writeAll(upload->fd, *chunk)) {
      return answer(api, *upload, *stream,
                    errorReply("Couldn't write the file (disk full?).", 500));
    }
    upload->received += chunk->size();
    receive(api, upload, stream);
  });
}

}  // namespace

FileRoutes::Range FileRoutes::byteRange(std::string_view header, uint64_t size) {
  const int64_t total = int64_t(size);
  Range whole{200, 0, size == 0 ? 0 : size - 1};
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return whole;
  std::string_view bounds = header.substr(kUnit.size());
  auto dash = bounds.find('-');
  // Exactly one "-": a list of ranges or a malformed one sends the whole file.
  if (dash == std::string_view::npos || bounds.find('-', dash + 1) != std::string_view::npos) {
    return whole;
  }
  int64_t first = 0;
  int64_t last = size == 0 ? 0 : total - 1;
  auto start = wholeNumber(bounds.substr(0, dash));
  auto end = wholeNumber(bounds.substr(dash + 1));
  Range refused{416, 0, 0};
  if (start) {
    first = *start;
    if (end) last = std::min(total - 1, *end);
    if (last < first || first >= total) return refused;
  } else {
    // A suffix: the last n bytes, or everything when n is missing.
    if (end) {
      first = std::max<int64_t>(total - *end, 0);
      if (last < first) return refused;
    }
    if (first >= total) return refused;
  }
  return Range{206, uint64_t(first), uint64_t(last)};
}

void FileRoutes::download(LocalAPI& api, const APIRequest& request,
                          std::shared_ptr<APIStream> stream) {
  auto target = path(files::queryValue(request, "path"));
  if (!target) return api.respond(*stream, errorReply("path required", 400));
  if (auto refused = files::secretStoreRefusal(*target)) return api.respond(*stream, *refused);
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0) return api.respond(*stream, readFailure(errno));
  if (S_ISDIR(info.st_mode)) return sendFolder(api, std::move(stream), *target);
  int fd = openForReading(*target);
  if (fd < 0) return api.respond(*stream, readFailure(errno));
  std::string name = files::lastComponent(*target);
  std::optional<std::string> range;
  if (auto header = request.headers.find("range"); header != request.headers.end()) {
    range = header->second;
  }
  sendFile(api, stream, fd, name, files::mimeTypeForName(name).value_or("application/octet-stream"),
           range);
}

void FileRoutes::upload(LocalAPI& api, const APIRequest& request,
                        std::shared_ptr<APIStream> stream) {
  auto folder = path(files::queryValue(request, "dir"));
  auto given = files::queryValue(request, "name");
  if (given) {
    if (auto problem = nameProblem(*given)) return api.respond(*stream, errorReply(*problem, 400));
  }
  auto name = validName(given);
  if (!folder || !name) return api.respond(*stream, errorReply("dir and name required", 400));
  if (auto refused = files::secretStoreRefusal(files::childOf(*folder, *name))) {
    return api.respond(*stream, *refused);
  }

  auto upload = std::make_shared<Upload>();
  upload->folder = *folder;
  upload->name = *name;
  upload->overwrite = files::queryValue(request, "overwrite") == "1";
  upload->temporary = files::childOf(*folder, std::string(files::kUploadPrefix) + newUUID());
  upload->fd = files::createUploadTemporary(upload->temporary);
  if (upload->fd < 0) return api.respond(*stream, errorReply("Can't write to that folder.", 403));
  upload->madeTemporary = true;
  if (!writeAll(upload->fd, stream->initial)) {
    return answer(api, *upload, *stream, errorReply("Couldn't write the file (disk full?).", 500));
  }
  upload->received = stream->initial.size();
  receive(api, std::move(upload), std::move(stream));
}

}  // namespace tavlo
