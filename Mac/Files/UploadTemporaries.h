#pragma once

// The hidden files that uploads are received into, ".tavlo-upload-" and a UUID in the
// destination folder, and the sweep of those an app that was killed mid-upload left behind.
//
// Each is locked (flock) for as long as its upload holds it open and is registered as in flight in
// this process, so a sweep removes only those whose owner is gone: never one being received, by
// this copy of the app or another. The folders that hold one are written down beforehand
// (Library/Caches/Tavlo/upload-folders), so that the next start knows where to look.
// Thread-safe.

#include <string>
#include <string_view>

namespace tavlo::files {

inline constexpr std::string_view kUploadPrefix = ".tavlo-upload-";

// Creates the temporary file at `path` (which must not exist yet) for writing, locked and
// registered as in flight; -1 with errno when it cannot be made.
int createUploadTemporary(const std::string& path);
// Its upload is over (the file is stored, removed or about to be): no longer in flight.
void releaseUploadTemporary(const std::string& path);

// Removes the upload temporaries in `folder` whose owner is gone.
void sweepUploadTemporaries(const std::string& folder);
// Sweeps every folder written down by an upload of an earlier run; run once at start.
void sweepRecordedUploadFolders();

}  // namespace tavlo::files
