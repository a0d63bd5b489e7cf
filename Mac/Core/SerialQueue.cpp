#include "Mac/Core/SerialQueue.h"

#include <pthread.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tavlo {

struct SerialQueue::State {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::mutex mutex;
  std::condition_variable wake;
  // Due time -> task; a multimap keeps posting order among tasks due at the same time.
  std::multimap<TimePoint, std::function<void()>> tasks;
  bool ending = false;
  std::thread::id thread_id;

  void add(TimePoint due, std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (ending) return;
      tasks.emplace(due, std::move(task));
    }
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!ending) {
      if (tasks.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = tasks.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        wake.wait_until(lock, first->first);
        continue;
      }
      auto task = std::move(first->second);
      tasks.erase(first);
      lock.unlock();
      task();
      task = nullptr;  // whatever the task held goes away on this thread, outside the lock
      lock.lock();
    }
    tasks.clear();
  }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { state->run(); });
  // Thread names are limited to 15 characters.
  ::pthread_setname_np(thread_.native_handle(), label.substr(0, 15).c_str());
  // Tasks are posted only after the constructor returns, and the queue's mutex orders this write
  // before any task that reads it through isCurrent().
  state_->thread_id = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  std::multimap<State::TimePoint, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    dropped.swap(state_->tasks);
  }
  state_->wake.notify_all();
  // `dropped` is destroyed on the destroying thread: its tasks never run.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds the state it needs and ends after the current task
  } else {
    thread_.join();
  }
}

void SerialQueue::post(std::function<void()> task) {
  state_->add(std::chrono::steady_clock::now(), std::move(task));
}

std::shared_ptr<SerialQueue::Timer> SerialQueue::every(std::chrono::nanoseconds interval,
                                                       std::function<void()> body) {
  auto timer = std::make_shared<Timer>();
  struct Repeat {
    std::weak_ptr<State> state;
    std::shared_ptr<Timer> timer;
    std::chrono::nanoseconds interval;
    std::function<void()> body;
    void arm(State::TimePoint due) {
      auto alive = state.lock();
      if (!alive) return;
      alive->add(due, [self = *this, due]() mutable {
        if (self.timer->cancelled()) return;
        self.body();
        if (self.timer->cancelled()) return;
        // Fixed-rate: the next run is due one interval after this one was due, or now when the
        // body overran by more than an interval.
        auto next = std::max(due + self.interval, std::chrono::steady_clock::now());
        self.arm(next);
      });
    }
  };
  Repeat{state_, timer, interval, std::move(body)}.arm(std::chrono::steady_clock::now() + interval);
  return timer;
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->thread_id;
}

}  // namespace tavlo
