#pragma once

#include <boost/asio/awaitable.hpp>

// The alert rules over the machine's figures. Log target `tavlod::alerts`.
namespace tavlod::telemetry {

// Evaluates the alert rules for the life of the process.
boost::asio::awaitable<void> run_alerts();

}  // namespace tavlod::telemetry
