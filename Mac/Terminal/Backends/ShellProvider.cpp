/*
 * Starts local shells and lists the host's terminals, answering each request through its callback
 * before the call returns.
 */
#include "Mac/Terminal/Backends/ShellProvider.h"

#include <nlohmann/json.hpp>

#include "Mac/Terminal/Backends/ShellSession.h"

namespace tavlo {

void ShellProvider::open(const OpenRequest& request, bool,
                         const std::shared_ptr<TerminalHost>& host, Opened done) const {
  // `make` gives null when the pseudo-terminal or its process cannot be set up; `done` is called
  // with that too.
  done(ShellSession::make(host->terminalQueue(), request.cols, request.rows, host), false);
}

void ShellProvider::list(const std::shared_ptr<TerminalHost>& host, Listed done) const {
  done({{"vaz", false},
        {"backend", BackendChoice::rawValue(backend())},
        {"sessions", host->entries()}});
}

}  // namespace tavlo
