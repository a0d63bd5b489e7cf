#include <QCoreApplication>
#include <QMetaObject>

#include "Mac/Stream/StreamHooks.h"

namespace tavlo {

StreamHooks systemStreamHooks() {
  StreamHooks hooks;
  // The main queue is the Qt GUI thread; without an application object (tools, tests) the work
  // runs where it is handed over.
  hooks.mainQueue = [](std::function<void()> work) {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    else
      work();
  };
  return hooks;
}

}  // namespace tavlo
