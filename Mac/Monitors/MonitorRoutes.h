#pragma once

namespace tavlo {

class LocalAPI;
class Monitors;

// The routes through which the phone (and the daemon) drive the external monitors: the monitor
// state document, input switches, levels and the Mac's own volume and mute, power, the displays'
// sleep and wake, and input labels. Every decision belongs to the monitor controller; each
// handler does its work on the GUI thread and answers the state document as it stands after it.
class MonitorRoutes {
 public:
  // GET /api/state; POST /api/switch, /api/level, /api/power, /api/displays, /api/label.
  static void registerRoutes(LocalAPI& api, Monitors& monitors);
};

}  // namespace tavlo
