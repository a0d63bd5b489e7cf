#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QObject>

namespace tavlo {

// Moves work from any thread onto the thread of a model object. Once the model has closed it
// (in its destructor), work is dropped.
class ModelRelay {
 public:
  explicit ModelRelay(QObject* model) : model_(model) {}

  void post(std::function<void()> work);
  void close();

 private:
  std::mutex mutex_;
  QObject* model_;
};

// Stores `value` in `field` and emits `changed` of `model`, only when the value differs.
template <class Model, class T>
void assignField(Model* model, T& field, T value, void (Model::*changed)()) {
  if (field == value) return;
  field = std::move(value);
  emit(model->*changed)();
}

}  // namespace tavlo
