// The two executors of the process: the I/O context (sockets, timers, child
// pipes; never blocked) and the worker pool (database, bcrypt, peers).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace cocoon::util {

class Runtime {
 public:
  // Worker threads run at a lower scheduling priority (workerNice) than the
  // I/O threads: a burst of bcrypt or slow queries then cannot starve the
  // threads that accept, parse and answer cheap requests.
  Runtime(std::size_t ioThreads, std::size_t workerThreads, int workerNice = 5);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context& workers() { return workers_; }
  std::size_t ioThreads() const { return ioThreads_; }

  // Runs the I/O context on the calling thread plus ioThreads-1 others until stop().
  void run();
  void stop();

 private:
  std::size_t ioThreads_;
  boost::asio::io_context io_;
  boost::asio::io_context workers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workerGuard_;
  std::vector<std::thread> ioPool_;
  std::vector<std::thread> workerPool_;
};

}  // namespace cocoon::util
