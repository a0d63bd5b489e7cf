// Cutting the clipboard's text for the phone; apart from the routes, so that it can be tried on
// any input alone.

#include <QString>
#include <QTextBoundaryFinder>

#include "Mac/Clipboard/ClipboardRoutes.h"

namespace tavlo {

std::pair<std::string, bool> ClipboardRoutes::truncated(const std::string& text,
                                                        std::size_t limit) {
  QString whole = QString::fromStdString(text);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, whole);
  std::size_t count = 0;
  qsizetype cut = whole.size();
  while (graphemes.toNextBoundary() != -1) {
    if (++count == limit) cut = graphemes.position();
  }
  if (count <= limit) return {text, false};
  return {whole.left(cut).toStdString(), true};
}

}  // namespace tavlo
