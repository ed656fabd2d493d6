/*
 * Owns two contexts. io_ is run by run() on the calling thread plus ioThreads-1 extra threads.
 * workers_ is run from construction by its own threads, and workerGuard_ keeps it running until
 * stop(). Thread counts of zero become 1, and the destructor stops both contexts and joins every
 * thread.
 */
#include "util/runtime.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cocoon::util {

Runtime::Runtime(std::size_t ioThreads, std::size_t workerThreads, int workerNice)
    : ioThreads_(ioThreads == 0 ? 1 : ioThreads), io_(static_cast<int>(ioThreads_)), workers_() {
  workerGuard_.emplace(workers_.get_executor());
  if (workerThreads == 0) workerThreads = 1;
  for (std::size_t i = 0; i < workerThreads; ++i) {
    workerPool_.emplace_back([this, workerNice] {
      if (workerNice > 0) {
        // Per-thread on Linux: only this worker is lowered.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), workerNice);
      }
      workers_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : ioPool_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : workerPool_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(io_);
  // Starts at 1 because the calling thread is the first io thread; io_.run() returns once stop()
  // is called.
  for (std::size_t i = 1; i < ioThreads_; ++i) ioPool_.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : ioPool_) t.join();
  ioPool_.clear();
}

void Runtime::stop() {
  io_.stop();
  workerGuard_.reset();
  workers_.stop();
}

}  // namespace cocoon::util
