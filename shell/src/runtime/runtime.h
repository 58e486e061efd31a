#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <vector>

namespace norla::runtime {

// The shell's asynchronous runtime: a small multi-threaded io_context for
// servers and async commands, and a separate pool for blocking work (dialogs,
// child processes) so that it never stalls the io threads.
class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 2, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // One thread of its own for the local servers: a request then wakes one
  // thread once instead of handing its steps between pool threads.
  boost::asio::io_context& server_io() { return server_io_; }
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // On the blocking pool, one at a time, in the order given.
  void spawn_serial(std::function<void()> task);

  // Stops accepting work and joins every thread; idempotent.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::io_context server_io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> server_guard_;
  std::vector<std::thread> io_threads_;
  boost::asio::thread_pool blocking_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> serial_;
  bool stopped_ = false;
};

}  // namespace norla::runtime
