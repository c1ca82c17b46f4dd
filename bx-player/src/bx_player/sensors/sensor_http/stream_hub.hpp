#pragma once
// The event loop of the endpoint's input streams: two threads that run every
// stream's handlers, each stream on a strand of its own. Started with the
// first stream; stopped and joined when the endpoint goes.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace bx_player::sensor_http {

class StreamHub {
 public:
  StreamHub() = default;
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // The loop's context, its threads running.
  boost::asio::io_context& context();

 private:
  static constexpr int thread_count = 2;
  std::mutex lock_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace bx_player::sensor_http
