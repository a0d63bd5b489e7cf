#pragma once

// The daemon's asynchronous runtime: one thread per core, each running an io_context of its own
// (`Workers`), and a pool for blocking jobs (child processes, file work, key parsing) so that no
// worker thread ever blocks.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlod::core {

// Ends the process at once for a failure the daemon cannot go on from: writes `diagnostic` and a
// line feed to standard error and aborts. launchd restarts the daemon.
[[noreturn]] void abnormal_end(std::string_view diagnostic);

// Starts a detached thread running `body`, named `name` when one is given, or ends the process
// abnormally with a diagnostic that begins with `diagnostic` when no thread can be started.
void start_named_thread(const char* name, std::string_view diagnostic, std::function<void()> body);

// The runtime's worker threads, each running an io_context of its own. A connection is placed on
// one worker and its whole task (its requests, the requests it forwards to the app, the relays
// and both directions of a bridge) runs on that worker's thread: each step resumes where the last
// one ran, with no hand-over between threads, and a connection's objects need no strand.
// Thread-safe: `next` may be called from any thread; `stop` from any thread but a worker.
class Workers {
 public:
  // Starts `count` workers (at least one), named "worker-<n>".
  explicit Workers(unsigned count);
  // Stops the workers and waits for their threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The first worker's executor: the place of the daemon's top-level task.
  boost::asio::any_io_executor first() const;
  // The next worker's executor, in turn: the place of a new connection.
  boost::asio::any_io_executor next();
  // Ends every worker's run; tasks still pending are dropped.
  void stop();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turn_{0};
};

// The process-wide blocking pool, created on first use.
boost::asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool and resumes the awaiting task on its own executor with the
// job's result. `job` must return a value. Inside `co_await`, pass a lambda that captures by
// reference (the awaiting frame outlives the job): GCC 12 may destroy a temporary closure that
// owns strings or pointers twice when it is built in the awaited expression.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Job&>;
  static_assert(!std::is_void_v<Value>, "a blocking job returns its result");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
      [](auto handler, Job job) {
        // The awaiting task's executor counts the job as outstanding work until it is back.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                     home = std::move(home)]() mutable {
          Value value = job();
          asio::dispatch(home, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

// `run_blocking` for a job that may throw: nothing when it did, the job's result otherwise.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> try_blocking(Job job) {
  using Value = std::optional<std::invoke_result_t<Job&>>;
  co_return co_await run_blocking([&]() -> Value {
    try {
      return job();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

}  // namespace tavlod::core
