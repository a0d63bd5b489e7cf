#include "Mac/Displays/RemoteWake.h"

#include <QCoreApplication>
#include <QTimer>
#include <future>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/Displays.h"

namespace tavlo {

RemoteWake& RemoteWake::shared() {
  static auto* wake = new RemoteWake();
  return *wake;
}

RemoteWake::RemoteWake() : RemoteWake(Options{}) {}

RemoteWake::RemoteWake(Options options)
    : options_(options), sleepTask_(std::make_unique<QTimer>()) {
  if (!options_.displays) options_.displays = &Displays::shared();
  // The shared one may first be asked for on the stream server's queue; its timer runs on the GUI
  // thread all the same.
  if (auto* app = QCoreApplication::instance()) sleepTask_->moveToThread(app->thread());
  sleepTask_->setSingleShot(true);
  QObject::connect(sleepTask_.get(), &QTimer::timeout, [this] { countdownOver(); });
}

RemoteWake::~RemoteWake() = default;

bool RemoteWake::counting() const {
  return sleepTask_->isActive();
}

std::optional<std::chrono::steady_clock::time_point> RemoteWake::sleepsAt() const {
  if (!counting()) return std::nullopt;
  return sleepAt_;
}

void RemoteWake::starting(Session session, std::function<void()> done) {
  if (sessions_.insert(session).second && virtualScreen_.sessionStarted)
    virtualScreen_.sessionStarted();
  sleepTask_->stop();
  if (!options_.displays->allAsleep()) {
    done();
    return;
  }
  log("remote: the displays are asleep; waking them for the session");
  wokeForRemote_ = true;
  options_.displays->wake();
  check(0, std::move(done));
}

void RemoteWake::startingFromWorker(Session session) {
  // Far beyond the longest wait, for a GUI thread that stopped serving (the app quitting).
  constexpr auto kLongest = std::chrono::seconds(10);
  auto ready = std::make_shared<std::promise<void>>();
  auto started = ready->get_future();
  Runtime::onMain([this, session, ready] { starting(session, [ready] { ready->set_value(); }); });
  started.wait_for(kLongest);
}

void RemoteWake::endedFromWorker(Session session) {
  Runtime::onMain([this, session] { ended(session); });
}

void RemoteWake::check(int made, std::function<void()> done) {
  std::weak_ptr<int> alive = lifetime_;
  // Once the displays are awake the remaining looks pass without waiting.
  while (made < options_.checks) {
    ++made;
    if (options_.displays->allAsleep()) {
      QTimer::singleShot(options_.checkEvery, [this, alive, made, done = std::move(done)] {
        if (alive.expired()) return done();
        check(made, done);
      });
      return;
    }
  }
  QTimer::singleShot(options_.afterWake, std::move(done));
}

void RemoteWake::ended(Session session) {
  if (sessions_.erase(session) && virtualScreen_.sessionEnded) virtualScreen_.sessionEnded();
  if (sessions_.empty() && wokeForRemote_) scheduleSleep();
}

void RemoteWake::frameRequested() {
  if (sessions_.empty() && wokeForRemote_) scheduleSleep();
}

void RemoteWake::scheduleSleep() {
  sleepAt_ = std::chrono::steady_clock::now() + options_.countdown;
  sleepTask_->start(options_.countdown);
}

void RemoteWake::countdownOver() {
  if (!sessions_.empty()) return;
  wokeForRemote_ = false;
  // A system that cannot tell the idle time has seen no one at the Mac.
  auto idle = options_.displays->secondsSinceInput();
  std::chrono::duration<double> needed = options_.idleNeeded;
  if (!idle || *idle >= needed.count()) {
    log("remote: session over; the displays go back to sleep");
    options_.displays->sleep();
  } else {
    log("remote: someone is using the Mac; leaving the displays on");
  }
}

}  // namespace tavlo
