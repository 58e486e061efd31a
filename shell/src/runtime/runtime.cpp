#include "runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace norla::runtime {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)),
      server_guard_(boost::asio::make_work_guard(server_io_)),
      blocking_(blocking_threads),
      serial_(boost::asio::make_strand(blocking_.get_executor())) {
  for (unsigned i = 0; i < io_threads; ++i) io_threads_.emplace_back([this] { io_.run(); });
  io_threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "norla-servers");
    server_io_.run();
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { boost::asio::post(blocking_, std::move(task)); }

void Runtime::spawn_serial(std::function<void()> task) { boost::asio::post(serial_, std::move(task)); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  server_guard_.reset();
  io_.stop();
  server_io_.stop();
  for (auto& t : io_threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace norla::runtime
