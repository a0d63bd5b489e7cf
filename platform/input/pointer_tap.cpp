#include "platform/input/pointer_tap.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::input {
namespace {

// Tagged moves come in bursts of a few while a phone drags; a tap that lags this far behind has
// lost track anyway.
constexpr std::size_t kTaggedMovesKept = 64;

struct TaggedMove {
  Point destination;
  // A tap has found the pointer there.
  bool reached = false;
};

struct TaggedMoves {
  std::mutex mutex;
  std::deque<TaggedMove> moves;  // oldest first
};

TaggedMoves& taggedMoves() {
  static auto* moves = new TaggedMoves();
  return *moves;
}

}  // namespace

void note_tagged_move(Point destination) {
  auto& moves = taggedMoves();
  std::lock_guard lock(moves.mutex);
  moves.moves.push_back({destination});
  if (moves.moves.size() > kTaggedMovesKept) moves.moves.pop_front();
}

bool tagged_move_at(Point location) {
  auto& moves = taggedMoves();
  std::lock_guard lock(moves.mutex);
  auto& list = moves.moves;
  // The latest move to that place: a phone may well come back to where it was.
  auto found = std::find_if(list.rbegin(), list.rend(),
                            [&](const TaggedMove& move) { return move.destination == location; });
  if (found == list.rend()) {
    // The pointer has left the place the last tagged move put it; moves still on their way stay.
    if (!list.empty() && list.front().reached) list.pop_front();
    return false;
  }
  list.erase(list.begin(), std::prev(found.base()));
  list.front().reached = true;
  return true;
}

}  // namespace platform::input
