#include "daemon/src/claude/now_poller.h"

#include "daemon/src/core/runtime.h"

namespace tavlod::claude {

boost::asio::awaitable<void> run_now_poller() {
  co_await core::hold_place("tavlod::now", "the \"now\" poller");
}

}  // namespace tavlod::claude
