// What the `claude-hook` sub-command makes of a hook event: the report it sends, with the
// transcript's last assistant text for a stop. Apart from the sending, so that it can be tried
// on any input alone.

#include "daemon/src/claude/claude.h"

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"

namespace tavlod::claude {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kTidyLength = 120;
constexpr std::size_t kTranscriptLines = 400;
// The newest part of a transcript that is read: 400 lines of assistant turns fit in it many
// times over, and a huge or endless file costs no more than this.
constexpr std::size_t kTranscriptTail = 512 * 1024;

// The last component of `cwd` when it is a plain name; "Claude Code" otherwise.
std::string project_of(const json& event) {
  auto cwd = tavlo::json_string(event, "cwd");
  if (!cwd) return "Claude Code";
  std::string_view path = *cwd;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return "Claude Code";
  return tavlo::utf8_lossy(name);
}

}  // namespace

std::string tidy_message(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      kept += ' ';
    } else if (c != '*' && c != '`' && c != '#') {
      kept += c;
    }
  }
  return std::string(tavlo::utf8_first_chars(tavlo::collapse_white_space(kept), kTidyLength));
}

std::optional<std::string> last_assistant_text(const std::string& path) {
  // The path comes from the event: only a regular file is read, and only its newest part.
  auto read = tavlo::read_regular_file(path, {.max_bytes = kTranscriptTail, .tail = true});
  if (read.status != tavlo::ReadStatus::kOk) return std::nullopt;
  std::string_view text = read.bytes;
  // A tail cut from a longer file begins inside a line, which is no line of its own.
  if (read.cut) {
    auto newline = text.find('\n');
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  if (!tavlo::is_valid_utf8(text)) return std::nullopt;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (std::size_t looked = 0; looked < kTranscriptLines && !text.empty(); ++looked) {
    auto newline = text.rfind('\n');
    auto line = newline == std::string_view::npos ? text : text.substr(newline + 1);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = tavlo::parse_json<json>(line);
    if (tavlo::json_string(value, "type") != "assistant") continue;
    const auto* message = tavlo::json_object(value, "message");
    const auto* content = message ? tavlo::json_array(*message, "content") : nullptr;
    if (!content) continue;
    for (auto block = content->rbegin(); block != content->rend(); ++block) {
      auto block_text = tavlo::json_string(*block, "text");
      if (tavlo::json_string(*block, "type") == "text" && block_text) return *block_text;
    }
  }
  return std::nullopt;
}

std::optional<ordered_json> hook_report(const json& event) {
  auto name = tavlo::json_string(event, "hook_event_name");
  std::string kind;
  std::string message;
  if (name == "UserPromptSubmit") {
    kind = "prompt";
    message = tidy_message(tavlo::json_string(event, "prompt").value_or(""));
  } else if (name == "Notification") {
    if (tavlo::json_string(event, "notification_type") == "idle_prompt") return std::nullopt;
    auto text = tavlo::json_string(event, "message").value_or("");
    kind = "waiting";
    message = tidy_message(text.empty() ? "Waiting for your input" : text);
  } else if (name == "Stop") {
    if (tavlo::json_bool(event, "stop_hook_active") == true) return std::nullopt;
    auto text = tavlo::json_string(event, "last_assistant_message").value_or("");
    if (text.empty()) {
      auto transcript = tavlo::json_string(event, "transcript_path");
      text = transcript ? last_assistant_text(*transcript).value_or("") : "";
    }
    kind = "stop";
    message = tidy_message(text);
  } else if (name == "SessionEnd") {
    kind = "end";
  } else {
    return std::nullopt;
  }
  ordered_json report;
  report["event"] = kind;
  report["session"] = tavlo::json_string(event, "session_id").value_or("");
  report["project"] = project_of(event);
  report["message"] = message;
  return report;
}

std::optional<ordered_json> hook_input_report(std::string_view input) {
  if (!tavlo::is_valid_utf8(input)) return std::nullopt;
  auto event = tavlo::parse_json<json>(input);
  if (!event.is_object()) return std::nullopt;
  return hook_report(event);
}

}  // namespace tavlod::claude
