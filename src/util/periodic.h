// Background tasks that run at a fixed period on the I/O context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace cocoon::util {

// Runs task every period, the first time one period from now, for the life
// of the I/O context. The task must not block.
void startPeriodic(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<void()> task);

}  // namespace cocoon::util
