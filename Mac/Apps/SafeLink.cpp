// Reading the links the phone asks the Mac to open; apart from the routes, so that it can be
// tried on any input alone.

#include <algorithm>
#include <array>
#include <string_view>

#include <QString>
#include <QUrl>

#include "Mac/Apps/MacRoutes.h"
#include "common/link_text.h"

namespace tavlo {
namespace {

// The links the phone may open on the Mac: web, mail, calls and maps; never files, scripts or
// other programs' schemes.
constexpr std::array<std::string_view, 6> kSafeSchemes = {"http",     "https", "mailto",
                                                          "facetime", "tel",   "maps"};

}  // namespace

std::optional<std::string> MacRoutes::safeLink(const std::string& text) {
  if (text.size() > kLinkTextLimit) return std::nullopt;
  QString trimmed = QString::fromStdString(text).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  std::string link = trimmed.toStdString();
  if (scheme_prefix_length(link) == 0) link = "https://" + link;
  QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  std::string scheme = url.scheme().toLower().toStdString();
  if (!url.isValid() || scheme.empty() ||
      std::find(kSafeSchemes.begin(), kSafeSchemes.end(), scheme) == kSafeSchemes.end())
    return std::nullopt;
  return link;
}

}  // namespace tavlo
