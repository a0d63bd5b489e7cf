#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// The general pasteboard (the clipboard), as the Mac's pasteboard server offers it: a change count
// and the content's types named as on the Mac, the content itself, and writes that replace it.
namespace platform::pasteboard {

// Type names of the content, as the Mac names them.
inline constexpr const char* kPlainText = "public.utf8-plain-text";
inline constexpr const char* kFileURL = "public.file-url";
inline constexpr const char* kURL = "public.url";
inline constexpr const char* kPNG = "public.png";
inline constexpr const char* kTIFF = "public.tiff";
inline constexpr const char* kJPEG = "public.jpeg";
inline constexpr const char* kHEIC = "public.heic";
// What password managers mark their content with.
inline constexpr const char* kConcealed = "org.nspasteboard.ConcealedType";

// An image as 8-bit RGBA pixels, row after row.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The X11 clipboard through Qt's clipboard, so it needs the app's Qt GUI application and works on
// the X display the app runs on. Every function runs on the GUI thread; without a Qt GUI
// application the pasteboard is empty and refuses writes.
class Pasteboard {
 public:
  // One more than the last time, each time the content changed: by another program (counted when
  // the window system tells of it) or by a write of ours (counted by the write itself). Starts at
  // 0 when the pasteboard is first used.
  static int64_t changeCount();
  // The content's types: the Mac's names where there is one ("text/plain" is kPlainText, a URI
  // list of files is kFileURL, "image/png" is kPNG, a password manager's secret hint is
  // kConcealed), else the X11 target's own name.
  static std::vector<std::string> types();
  // The paths of the file URLs on the pasteboard, in order; other URLs are left out.
  static std::vector<std::string> filePaths();
  // The image on the pasteboard, when one can be made.
  static std::optional<Bitmap> image();
  // The plain text on the pasteboard, when there is some.
  static std::optional<std::string> text();

  // Each write clears the pasteboard, then puts its content there as the only object, and gives
  // the change count after it. A failed write leaves the pasteboard cleared.
  static tavlo::Result<int64_t> writeText(const std::string& text);
  static tavlo::Result<int64_t> writeFile(const std::string& path);
  // The image in the file at `path`; fails when the file holds no image Qt can read.
  static tavlo::Result<int64_t> writeImageFile(const std::string& path);
};

}  // namespace platform::pasteboard
