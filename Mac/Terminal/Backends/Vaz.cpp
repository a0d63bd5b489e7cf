/*
 * Locates Vaz's socket and server program, and runs that program once when nothing is at the
 * socket's path yet.
 */
#include "Mac/Terminal/Backends/Vaz.h"

#include <sys/stat.h>

#include "common/files.h"
#include "common/process.h"
#include "platform/tools/tools.h"

namespace tavlo {

std::string Vaz::socket() {
  return join_path(home_dir(), "Library/Application Support/vaz/server.sock");
}

bool Vaz::socketPresent() {
  struct stat info {};
  // lstat looks at the path itself, so even a link that leads nowhere counts as present.
  return ::lstat(socket().c_str(), &info) == 0;
}

std::optional<std::string> Vaz::serverProgram() {
  return platform::tools::resolve(kServerProgram);
}

void Vaz::ensureServer() {
  auto program = serverProgram();
  if (!program || socketPresent()) return;
  RunOptions options;
  options.limit = kServerStartLimit;
  run_program(*program, {"ls", "-q"}, options);
}

}  // namespace tavlo
