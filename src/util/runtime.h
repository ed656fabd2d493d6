// The two executors of the process: the I/O context (sockets, timers, child
// pipes; never blocked) and the worker pool (database, bcrypt, peers).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace cocoon::util {

class Runtime {
 public:
  Runtime(std::size_t ioThreads, std::size_t workerThreads);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }
  std::size_t ioThreads() const { return ioThreads_; }

  // Runs the I/O context on the calling thread plus ioThreads-1 others until stop().
  void run();
  void stop();

 private:
  std::size_t ioThreads_;
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cocoon::util
