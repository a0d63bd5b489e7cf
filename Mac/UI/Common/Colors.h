#pragma once

#include <string_view>

class QColor;

namespace tavlo {

// The app's colour roles: one colour for something happening right now, one for something that
// needs the user, and the system colours the views name.
class Colors {
 public:
  // Live activity: a phone watching the screen or holding terminals open. The same at every use,
  // with no dark variant of its own.
  static const QColor& ember();
  // A missing requirement the user should act on: the system yellow.
  static const QColor& warning();
  // A system colour by name: "red", "green", "yellow", "blue", "indigo", "teal", "cyan", "pink",
  // "orange", "purple", "brown", "gray", and "darkGray" (white level 0.25); gray for any other
  // name.
  static QColor system(std::string_view name);
};

}  // namespace tavlo
