#include "util/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

namespace cocoon::util {

Runtime::Runtime(std::size_t ioThreads, std::size_t workerThreads)
    : ioThreads_(ioThreads == 0 ? 1 : ioThreads),
      io_(static_cast<int>(ioThreads_)),
      workers_(workerThreads == 0 ? 1 : workerThreads) {}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  workers_.join();
}

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(io_);
  for (std::size_t i = 1; i < ioThreads_; ++i) threads_.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Runtime::stop() {
  io_.stop();
  workers_.stop();
}

}  // namespace cocoon::util
