/*
 * Starts the loop's threads on the first request for the context and joins them in the destructor.
 */
#include "bx_player/sensors/sensor_http/stream_hub.hpp"

#include <pthread.h>

#include "bx_player/sensors/sensor_http/listener.hpp"

namespace bx_player::sensor_http {

std::shared_ptr<StreamHub> new_stream_hub() { return std::make_shared<StreamHub>(); }

StreamHub::~StreamHub() {
  {
    std::lock_guard hold(lock_);
    work_.reset();
    context_.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::io_context& StreamHub::context() {
  std::lock_guard hold(lock_);
  if (threads_.empty()) {
    // Without this guard run() would return as soon as no handler was pending, and the threads
    // would end before the first stream.
    work_.emplace(context_.get_executor());
    for (int i = 0; i < thread_count; ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "bx-input");
        context_.run();
      });
    }
  }
  return context_;
}

}  // namespace bx_player::sensor_http
