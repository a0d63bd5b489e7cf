#include "platform/quicklook/quicklook.h"

#include <sys/stat.h>

#include <chrono>

#include "common/process.h"
#include "platform/tools/tools.h"

namespace platform::quicklook {

namespace {

// A thumbnailer stuck on a strange file must not hold a blocking thread for good.
constexpr std::chrono::seconds kRenderLimit{30};

}  // namespace

bool render_thumbnail(const std::string& path, int max_pixels, const std::string& out_png) {
  auto tool = tools::resolve("gdk-pixbuf-thumbnailer");
  if (!tool) return false;
  auto status = tavlo::run_program(*tool, {"-s", std::to_string(max_pixels), path, out_png},
                                   tavlo::RunOptions{.limit = kRenderLimit});
  struct stat st {};
  return status && *status == 0 && ::stat(out_png.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

}  // namespace platform::quicklook
