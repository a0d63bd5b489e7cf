/*
 * Queues work under the mutex that close() also takes, so none is queued for a closed model.
 */
#include "Mac/Model/ModelRelay.h"

#include <QMetaObject>

namespace tavlo {

void ModelRelay::post(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  if (model_) QMetaObject::invokeMethod(model_, std::move(work), Qt::QueuedConnection);
}

void ModelRelay::close() {
  std::lock_guard guard(mutex_);
  model_ = nullptr;
}

}  // namespace tavlo
