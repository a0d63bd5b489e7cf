#include "daemon/src/telemetry/alerts.h"

#include "daemon/src/core/runtime.h"

namespace tavlod::telemetry {

boost::asio::awaitable<void> run_alerts() {
  co_await core::hold_place("tavlod::alerts", "the alert evaluator");
}

}  // namespace tavlod::telemetry
