#pragma once

#include <string_view>

class QPixmap;

namespace tavlo {

// The pictures of the app: its icon, and the four menu-bar images the model chooses between
// ("MenuBarReady", "MenuBarInUse", "MenuBarPaused", "MenuBarWaiting").
class MenuBarImages {
 public:
  static QPixmap appIcon(int size);
  // `name` at `size` pixels square; an unknown name gives the waiting image.
  static QPixmap menuBarImage(std::string_view name, int size = 22);
};

}  // namespace tavlo
