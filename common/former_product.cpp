/*
 * Builds the former support folder's path as text, without touching the disk.
 */
#include "common/former_product.h"

#include "common/files.h"

namespace tavlo {

std::string former_app_support_dir() {
  return join_path(join_path(home_dir(), "Library/Application Support"), kFormerProductName);
}

}  // namespace tavlo
