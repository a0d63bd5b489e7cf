/*
 * Builds the collator from the system locale, replacing the C locale with US English first, since
 * the collator takes its language from it.
 */
#include "Mac/Core/FinderOrder.h"

#include <QCollator>
#include <QLocale>

namespace tavlo {

QCollator finderCollator() {
  QLocale locale = QLocale::system();
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator collator(locale);
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  return collator;
}

}  // namespace tavlo
