#include "Mac/Core/Runtime.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavlo {
namespace {

namespace asio = boost::asio;

// I/O handlers never block, so a few threads keep every socket of the app moving.
constexpr unsigned kIoThreads = 2;
// Blocking jobs may wait on the disk, a child process, the network or the GUI thread for seconds
// (the local API runs every plain handler here); enough threads that a few slow ones never hold
// up the rest.
constexpr unsigned kMinBlockingThreads = 16;

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The terminal server's context has one thread, so that the work of a keystroke never changes
  // threads. With two threads on one context, each handler a step hands on (a write's completion,
  // a strand's next job) woke the idle one: a keystroke's echo crossed the app in four thread
  // switches where two do, and on a loaded machine each wake-up waited for a CPU. A context apart
  // also keeps a download through the local API from queueing ahead of a keystroke. The stream
  // server stays on `io`: a session's input waits for a raised window to settle and its capture's
  // stop waits for the grab under way, and neither may hold up a keystroke.
  asio::io_context interactive{1};
  asio::executor_work_guard<asio::io_context::executor_type> interactiveWork{
      interactive.get_executor()};
  asio::thread_pool blocking{
      std::max(kMinBlockingThreads, 2 * std::thread::hardware_concurrency())};
  std::vector<std::thread> ioThreads;
};

Runtime& Runtime::shared() {
  // Never destroyed: handlers and jobs may still run while static objects go away.
  static auto* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < kIoThreads; ++i)
    impl_->ioThreads.emplace_back([io = &impl_->io] { io->run(); });
  impl_->ioThreads.emplace_back([io = &impl_->interactive] { io->run(); });
}

asio::io_context& Runtime::io() {
  return impl_->io;
}

asio::io_context& Runtime::interactive() {
  return impl_->interactive;
}

asio::thread_pool& Runtime::blocking() {
  return impl_->blocking;
}

void Runtime::detached(std::function<void()> job) {
  asio::post(shared().blocking(), std::move(job));
}

void Runtime::onMain(std::function<void()> work) {
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  else
    work();
}

void Runtime::onMainAndWait(std::function<void()> work) {
  auto* app = QCoreApplication::instance();
  if (!app || app->thread() == QThread::currentThread())
    work();
  else
    QMetaObject::invokeMethod(app, std::move(work), Qt::BlockingQueuedConnection);
}

void Runtime::later(std::chrono::milliseconds delay, std::function<void()> work, bool onMain) {
  auto timer = std::make_shared<boost::asio::steady_timer>(shared().io(), delay);
  timer->async_wait([timer, onMain, work = std::move(work)](const boost::system::error_code&) {
    if (onMain) {
      Runtime::onMain(work);
    } else {
      Runtime::detached(work);
    }
  });
}

}  // namespace tavlo
