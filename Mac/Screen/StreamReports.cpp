/*
 * Turns the phone's JSON reports into lines for the log. Each `take` counts the report, decides
 * from the counter or from signs of trouble whether a summary is due, and returns the finished
 * lines instead of writing them. The helpers above the two classes read the JSON defensively: what
 * is missing gives a default, an empty result or "?", so an incomplete report still yields its
 * other lines. The phone's sending rate is the difference from the report before, so one object
 * must get one session's reports in order and without overlapping calls, as it has no lock.
 */
#include "Mac/Screen/StreamReports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "Mac/Screen/StreamProtocol.h"
#include "common/encoding.h"
#include "common/json.h"

namespace tavlo {
namespace {

using nlohmann::json;

// Sending rates are measured over at least this long, so that two quick reports don't inflate it.
constexpr double kShortestInterval = 0.5;
// Without trouble, every 5th phone report (1, 6, 11, ...) and every 12th audio report is logged.
constexpr uint64_t kPhoneSummaryEvery = 5;
constexpr uint64_t kAudioSummaryEvery = 12;
// JSON from the phone goes into the log only this deeply nested; writing is recursive.
constexpr std::size_t kMaxLoggedDepth = 16;

// Text from the phone, safe for one log line: valid UTF-8 with control characters escaped.
std::string logSafe(const std::string& text) {
  std::string out;
  for (char c : utf8_lossy(text)) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a control
    // character without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps its own stack instead of recursing, so the check can't run out of call stack on the
// nesting it looks for. The value itself has depth 1: a number inside 16 arrays has depth 17 and
// fails.
bool shallow(const json& value) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxLoggedDepth) return false;
    if (node->is_structured())
      for (const json& child : *node) stack.push_back({&child, depth + 1});
  }
  return true;
}

// A report value as the phone sent it; "?" when missing.
std::string valueAt(const json& r, const char* key) {
  if (!r.is_object()) return "?";
  auto it = r.find(key);
  if (it == r.end()) return "?";
  if (!shallow(*it)) return "?";
  return stream::writeJson(*it);
}

std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Cuts towards zero: 812.9 gives 812. C++ leaves the conversion of NaN or of a double outside
// int64_t undefined, so these are caught first; 9.2e18 lies just below the largest int64_t.
int64_t truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

// Also true for an empty array or object. On an object it tests the member values, not the keys.
bool allOf(const json& value, bool (json::*is)() const noexcept) {
  return std::all_of(value.begin(), value.end(), [&](const json& item) { return (item.*is)(); });
}

std::optional<std::vector<int64_t>> hangsOf(const json& r) {
  if (!r.is_object() || !r.contains("hangs")) return std::nullopt;
  const json& hangs = r["hangs"];
  if (!hangs.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const json& item : hangs) {
    // One item that is no whole number discards the whole list: [250, "x"] counts as no hangs at
    // all.
    auto hang = read_json_whole_number(item);
    if (!hang) return std::nullopt;
    out.push_back(*hang);
  }
  return out;
}

// One stack of lines per hang; empty when "hangStacks" is absent or not an array of string arrays.
std::vector<std::vector<std::string>> stacksOf(const json& r) {
  if (!r.is_object() || !r.contains("hangStacks")) return {};
  const json& stacks = r["hangStacks"];
  if (!stacks.is_array()) return {};
  std::vector<std::vector<std::string>> out;
  for (const json& stack : stacks) {
    if (!stack.is_array() || !allOf(stack, &json::is_string)) return {};
    std::vector<std::string> lines;
    // Escaped here, so the line breaks in a hang's text are just those that take() puts before the
    // frames.
    for (const json& line : stack) lines.push_back(logSafe(line.get<std::string>()));
    out.push_back(std::move(lines));
  }
  return out;
}

}  // namespace

std::vector<std::string> PhoneReports::take(const json& r, uint64_t sent,
                                            std::chrono::steady_clock::time_point now,
                                            const std::function<GapStats()>& gaps) {
  std::vector<std::string> lines;
  ++reports_;
  double macFps = 0;
  if (last_) {
    double seconds = std::chrono::duration<double>(now - last_->at).count();
    // Both counts become doubles before the subtraction, because unsigned values would wrap if the
    // count ever fell. 15 frames in 0.1 s are divided by 0.5 and give 30.
    macFps = (double(sent) - double(last_->sent)) / std::max(seconds, kShortestInterval);
  }
  last_ = Mark{sent, now};
  double phoneFps = json_number(r, "fps").value_or(0);

  if (auto hangs = hangsOf(r)) {
    std::string line = "phone: main thread hung ";
    for (std::size_t i = 0; i < hangs->size(); ++i)
      line += (i ? ", " : "") + std::to_string((*hangs)[i]) + " ms";
    lines.push_back(line);
    auto stacks = stacksOf(r);
    // Stacks belong to hangs by position, and the shorter list ends the loop.
    for (std::size_t i = 0; i < hangs->size() && i < stacks.size(); ++i) {
      if (stacks[i].empty()) continue;
      std::string hang = "phone: hang " + std::to_string((*hangs)[i]) + " ms at";
      for (const std::string& frame : stacks[i]) hang += "\n    " + frame;
      lines.push_back(hang);
    }
  }

  if (r.is_object() && r.contains("firstFrame")) {
    const json& first = r["firstFrame"];
    if (first.is_object() && allOf(first, &json::is_number)) {
      lines.push_back("phone: first frame " +
                      std::to_string(truncated(json_number(first, "opened").value_or(0))) +
                      " ms after opening, " +
                      std::to_string(truncated(json_number(first, "connected").value_or(0))) +
                      " ms after connecting");
    }
  }

  // Up to 20 sent frames a second nothing is rough. At 60 sent the phone has to show at least 54:
  // 59.5 passes, 30 doesn't.
  bool rough =
      macFps > 20 && (macFps * 0.9 > phoneFps || json_number(r, "gapP95").value_or(0) > 40);
  GapStats gap = gaps ? gaps() : GapStats{};
  // The first report has no rate yet, so the earliest scheduled summary comes with report 6.
  if (rough || (reports_ % kPhoneSummaryEvery == 1 && macFps > 1)) {
    lines.push_back(std::string("phone") + (rough ? " (rough)" : "") + ": " + decimal(phoneFps) +
                    " fps of " + std::to_string(truncated(std::round(macFps))) +
                    " sent (captured " + std::to_string(gap.count) + ", gaps p95 " +
                    std::to_string(gap.p95) + " / max " + std::to_string(gap.max) +
                    " ms), phone gaps p50 " + valueAt(r, "gapP50") + " / p95 " +
                    valueAt(r, "gapP95") + " / max " + valueAt(r, "gapMax") + " ms, buffer " +
                    valueAt(r, "buffer") + " ms, late " + valueAt(r, "late"));
  }
  return lines;
}

// Rough reports count too, so they don't move the schedule of 1, 13, 25.
std::vector<std::string> AudioReports::take(const json& r) {
  ++reports_;
  bool rough = json_whole_number(r, "dryRuns").value_or(0) >= 1 ||
               json_whole_number(r, "skipped").value_or(0) >= 1;
  if (!rough && reports_ % kAudioSummaryEvery != 1) return {};
  return {std::string("phone audio") + (rough ? " (rough)" : "") + ": " + valueAt(r, "played") +
          " packets, " + valueAt(r, "skipped") + " skipped, " + valueAt(r, "dryRuns") +
          " ran dry, buffer " + valueAt(r, "bufferMs") + " ms + output " + valueAt(r, "outputMs") +
          " ms"};
}

}  // namespace tavlo
