#pragma once

#include <functional>
#include <future>

#include <boost/asio/post.hpp>

namespace tavlo::testing {

// Runs `work` on `executor` (a serial queue) and returns once it has run, as the code under test
// expects to be called there.
template <typename Executor>
void runOn(const Executor& executor, const std::function<void()>& work) {
  std::promise<void> done;
  boost::asio::post(executor, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tavlo::testing
