/*
 * Repeats a task on an io_context timer until a wait reports an error. The handler of each pending
 * wait holds the only shared_ptr to Periodic, which frees the object when the chain ends.
 */
#include "util/periodic.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace cocoon::util {

namespace {
struct Periodic : std::enable_shared_from_this<Periodic> {
  Periodic(boost::asio::io_context& io, std::chrono::steady_clock::duration p, std::function<void()> t)
      : timer(io), period(p), task(std::move(t)) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  std::function<void()> task;

  // Rearms only after the task returns, so runs drift: with a 10s period and a 1s task, runs fall
  // at 10s, 21s and 32s.
  void arm() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->task();
      self->arm();
    });
  }
};
}  // namespace

void startPeriodic(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<void()> task) {
  std::make_shared<Periodic>(io, period, std::move(task))->arm();
}

}  // namespace cocoon::util
