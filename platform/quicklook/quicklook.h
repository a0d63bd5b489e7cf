#pragma once

#include <string>

namespace platform::quicklook {

// Renders a PNG preview of the file at `path`, at most `max_pixels` on its longer side, into the
// file `out_png`. Here the system's thumbnailer (gdk-pixbuf-thumbnailer, through the tools
// resolver) draws it; false when it is not installed, fails, takes longer than 30 seconds or
// writes nothing, in which case `out_png` may be missing or partial.
bool render_thumbnail(const std::string& path, int max_pixels, const std::string& out_png);

}  // namespace platform::quicklook
