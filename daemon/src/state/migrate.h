#pragma once

// Taking over the files of the product's former name, Quorvant.
namespace tavlod::state {

// Moves `Library/Application Support/Quorvant` to `.../Tavlo` when only the former exists, with
// the marker `.moved-from-quorvant` in it. One rename, so that it is safe while another daemon
// runs: the server start-up does it before taking the single-instance lock, whose file lives in
// the moved folder.
void move_former_folder();

// Run by the server start-up before the settings are loaded. Moves
// `Library/Application Support/Quorvant` to `.../Tavlo` when only the former exists, leaving the
// marker `.moved-from-quorvant` in it; while the marker is there, empties the paired phones of
// server.json (they must pair again) and removes the marker once that is saved. Never fails the
// start-up.
void migrate();

}  // namespace tavlod::state
