#include "Mac/Setup/SchemeHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "common/process.h"
#include "platform/loginitem/loginitem.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

// xdg-mime is a shell script that may ask the desktop's own tools; one that hangs must not hold
// up the app's start for long.
constexpr std::chrono::seconds kToolLimit{5};

std::string dataHome() {
  // The base directory rules: a relative value is ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  return join_path(home_dir(), ".local/share");
}

// The program as the Exec line's first argument: bare where no character of it needs quoting,
// since xdg-open without a desktop of its own takes the line's first word as it stands, quotes
// and all; quoted as the desktop entry rules say otherwise.
std::string commandOf(const std::string& program) {
  bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-", c);
  });
  return plain ? program : platform::loginitem::exec_argument(program);
}

}  // namespace

std::string SchemeHandler::entryPath() {
  return join_path(join_path(dataHome(), "applications"), kEntryName);
}

std::string SchemeHandler::entry(const std::string& program) {
  // NoDisplay: the entry only carries the scheme; the app is not listed a second time in menus.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavlo\n"
         "Exec=" +
         commandOf(program) +
         " %u\n"
         "MimeType=" +
         std::string(kMimeType) +
         ";\n"
         "NoDisplay=true\n";
}

void SchemeHandler::ensure(const std::optional<std::string>& program) {
  auto self = program ? program : AppBundle::program();
  if (!self) {
    log("links: can't find this program");
    return;
  }
  auto path = entryPath();
  auto wanted = entry(*self);
  // Unchanged since the last start: the desktop knows it already, and a start with nothing to
  // do runs no tool.
  if (auto current = read_file(path); current.status == ReadStatus::kOk && current.bytes == wanted)
    return;
  if (auto made = make_dirs(join_path(dataHome(), "applications"), 0700); !made) {
    log("links: " + made.error().message);
    return;
  }
  if (auto written = write_file_atomic(path, wanted, 0644); !written) {
    log("links: " + written.error().message);
    return;
  }
  log("links: wrote " + path);

  auto tool = platform::tools::resolve("xdg-mime");
  if (!tool) {
    log("links: xdg-mime isn't installed: the desktop may not hand tavlo: links to Tavlo");
    return;
  }
  RunOptions options;
  options.limit = kToolLimit;
  auto set = run_program(*tool, {"default", kEntryName, kMimeType}, options);
  if (!set) {
    log("links: xdg-mime failed: " + set.error().message);
  } else if (set.value() != 0) {
    log("links: xdg-mime failed with status " + std::to_string(set.value()));
  } else {
    log("links: the desktop hands tavlo: links to Tavlo");
  }
}

}  // namespace tavlo
