#pragma once

// The "now" list's routes: GET /api/now for the phone, and POST /local/claude on the loopback
// router, where the `claude-hook` sub-command reports Claude Code's hook events.

#include <memory>

#include "daemon/src/http/http.h"

namespace tavlod::claude {

class NowState;

void add_routes(http::Router& phone, http::Router& local, std::shared_ptr<NowState> now);

}  // namespace tavlod::claude
