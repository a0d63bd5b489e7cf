#pragma once

namespace tavlo {

// Carries a user's data over from the product's former name, Quorvant, once: the application
// support folder moves to the new name and the former app's preferences are copied into this
// app's. Runs on the main thread at every start, before any service starts; each half does its
// work only once. Every failure is silent, so a failed move is simply tried at the next start.
class Migration {
 public:
  static void run();
};

}  // namespace tavlo
