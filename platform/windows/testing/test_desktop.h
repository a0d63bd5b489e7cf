#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/result.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/support/programs.h"

struct xcb_connection_t;

// A desktop for tests of windows: an Xvfb of the test's own, cut into RandR monitors, with a
// panel that reserves a strip at its top and openbox managing the windows of test_window.
namespace platform::windows::testing {

struct MonitorSpec {
  std::string name;
  tavlo::Rect bounds;
  bool primary = false;
};

class TestDesktop {
 public:
  // An Xvfb as large as the monitors together, the monitors in this order (the first takes the
  // server's one output), a panel reserving `panelHeight` rows at the top (none for 0), and
  // openbox once it has taken the panel into its work area. DISPLAY points at it.
  static tavlo::Result<std::unique_ptr<TestDesktop>> start(const std::vector<MonitorSpec>& monitors,
                                                           int panelHeight,
                                                           const std::string& home);
  ~TestDesktop();

  // Replaces the monitors as `start` made them.
  void setMonitors(const std::vector<MonitorSpec>& monitors);

  // Starts test_window (see test_window.cpp) and waits until the window manager lists and frames
  // its window; returns the window's number, 0 when it never appears.
  uint32_t openWindow(const std::string& title, const tavlo::Rect& client,
                      const std::string& mode = "close");
  // The client window titled `title`; 0 when none is listed.
  uint32_t windowTitled(const std::string& title) const;

 private:
  TestDesktop() = default;

  std::unique_ptr<platform::capture::testing::Xvfb> xvfb_;
  xcb_connection_t* connection_ = nullptr;
  std::unique_ptr<tavlo::testing::Process> windowManager_;
  std::vector<std::unique_ptr<tavlo::testing::Process>> windows_;
  std::string home_;
};

}  // namespace platform::windows::testing
