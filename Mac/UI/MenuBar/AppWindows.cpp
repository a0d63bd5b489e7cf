/*
 * Keeps a table from id to factory, open callback and current window. An id must be declared
 * before it can be opened; the first open calls the factory, and later ones reuse the window until
 * it is destroyed.
 */
#include "Mac/UI/MenuBar/AppWindows.h"

#include <QWidget>

namespace tavlo {

void AppWindows::declare(const std::string& id, Factory factory, OnOpen onOpen) {
  entries_[id] = Entry{std::move(factory), std::move(onOpen), nullptr};
}

QWidget* AppWindows::open(const std::string& id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  auto& entry = found->second;
  if (!entry.window) {
    entry.window = entry.factory();
    if (!entry.window) return nullptr;
    // Without this the entry would keep a dangling pointer. The next open then calls the factory
    // again.
    connect(entry.window, &QObject::destroyed, this, [this, id] { entries_[id].window = nullptr; });
  }
  if (entry.onOpen) entry.onOpen(*entry.window);
  // show() alone would leave a minimised window minimised.
  if (entry.window->isMinimized()) entry.window->showNormal();
  entry.window->show();
  entry.window->raise();
  entry.window->activateWindow();
  return entry.window;
}

QWidget* AppWindows::window(const std::string& id) const {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.window;
}

bool AppWindows::wantsDockIcon() const {
  for (const auto& [id, entry] : entries_) {
    if (entry.window && (entry.window->isVisible() || entry.window->isMinimized())) return true;
  }
  return false;
}

}  // namespace tavlo
