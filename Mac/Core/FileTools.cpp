#include "Mac/Core/FileTools.h"

#include "common/encoding.h"
#include "common/process.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

// What is kept of the indexer's answer; it is read to its end either way.
constexpr std::size_t kMostIndexerOutput = 16 * 1024 * 1024;

}  // namespace

IndexerAnswer searchIndex(const std::string& root, const std::string& query, std::size_t limit) {
  IndexerAnswer answer;
  auto indexer = platform::tools::resolve("/usr/bin/mdfind");
  if (!indexer) return answer;
  answer.status = IndexerAnswer::Status::kFailed;
  RunOptions options;
  options.capture_output = true;
  options.output_cap = kMostIndexerOutput;
  auto run = run_program_capturing(*indexer, {"-onlyin", root, "-name", query}, options);
  if (!run) return answer;
  answer.status = IndexerAnswer::Status::kAnswered;
  std::string text = utf8_lossy(run->output);
  std::string_view rest = text;
  while (!rest.empty() && answer.paths.size() < limit) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) answer.paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return answer;
}

bool openWithDesktop(const std::string& path) {
  auto opener = platform::tools::resolve("xdg-open");
  if (!opener) return false;
  // The opener may hand over to an application and take its time; it is reaped when it ends.
  return bool(start_detached(*opener, {path}));
}

}  // namespace tavlo
