/*
 * Wraps Qt's single-shot timer as a Schedule, raising a negative delay to zero before Qt sees it.
 */
#include "Mac/Pairing/Schedule.h"

#include <algorithm>

#include <QTimer>

namespace tavlo {

Schedule timerSchedule(QObject* context) {
  return [context](std::chrono::milliseconds delay, std::function<void()> work) {
    QTimer::singleShot(std::max(delay, std::chrono::milliseconds(0)), context, std::move(work));
  };
}

}  // namespace tavlo
