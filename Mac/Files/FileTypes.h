#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo::files {

// The content type of a file as its name says (the shared MIME database, by glob): the MIME type,
// or nothing when the name names no type (such a file is plain data).
std::optional<std::string> mimeTypeForName(std::string_view name);

// Folders that the phone shows as one item, the way macOS shows packages: "X.app" and a few
// document bundles. Only the name decides; `isApplicationBundleName` picks out the applications.
bool isPackageName(std::string_view name);
bool isApplicationBundleName(std::string_view name);

// The kind the phone draws an item as: "folder", "app", "package", "image", "video", "audio",
// "pdf", "archive", "code", "text", "document" or "file". `mimeType` empty means an unknown
// content type. The first rule that holds wins; see the table in FileTypes.cpp.
std::string kindOf(std::string_view mimeType, bool dir, bool package, bool applicationBundle);

}  // namespace tavlo::files
