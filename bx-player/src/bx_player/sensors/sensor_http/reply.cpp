/*
 * Sends a reply on a socket and drains the peer's input before the close, as one ReplyJob that
 * goes from write to linger, through repeated reads, to end. Each pending handler holds a shared
 * pointer to the job, so it lives while an operation is outstanding and needs no other owner.
 * linger_and_close enters that path after the write; linger_after_reply runs it on a private
 * io_context to make it blocking.
 */
#include "bx_player/sensors/sensor_http/reply.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>

#include "core_wasm/base/json.hpp"

namespace bx_player::sensor_http {

namespace {

inline constexpr std::size_t reply_linger_budget = 65536;
inline constexpr auto reply_linger_silence = std::chrono::milliseconds(300);
inline constexpr auto reply_write_limit = std::chrono::seconds(5);

// One reply under way: the write, the shutdown of sending, the lingering
// reads, the close. Every handler runs on the socket's executor.
class ReplyJob : public std::enable_shared_from_this<ReplyJob> {
 public:
  ReplyJob(ReplySocket socket, std::string text, std::function<void(std::size_t)> done)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), text_(std::move(text)), done_(std::move(done)) {}

  void write() {
    // A peer that takes nothing for 5 s is left.
    timer_.expires_after(reply_write_limit);
    // Cancelling the socket makes async_write finish with an error, which leads to end(). cancel()
    // on the timer cannot recall a handler already queued, so without the written_ test a late one
    // could cut off the first lingering read.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->written_) self->socket_.cancel();
    });
    boost::asio::async_write(socket_, boost::asio::buffer(text_),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                               self->written_ = true;
                               self->timer_.cancel();
                               if (ec) return self->end();
                               self->linger();
                             });
  }

  void linger() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    read_next();
  }

 private:
  void read_next() {
    // Each read has 300 ms of its own: the silence that ends the lingering.
    ++round_;
    timer_.expires_after(reply_linger_silence);
    // A wait that expired just as data came may still have its handler queued. If it carries round
    // 1 and read_next has since set round_ to 2, the mismatch keeps it from cancelling the newer
    // read.
    timer_.async_wait([self = shared_from_this(), round = round_](boost::system::error_code ec) {
      if (!ec && round == self->round_ && !self->ended_) self->socket_.cancel();
    });
    socket_.async_read_some(boost::asio::buffer(scratch_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->timer_.cancel();
                              self->seen_ += n;
                              // The total is tested after each read of at most 4096 bytes: 65535
                              // still allows another read, so up to 69631 bytes can be counted.
                              if (ec || n == 0 || self->seen_ >= reply_linger_budget) return self->end();
                              self->read_next();
                            });
  }

  void end() {
    // A failed write comes here too, with seen_ still 0, so done_ is called on that path as well.
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (done_) done_(seen_);
  }

  // Declared before timer_, whose initializer takes its executor from socket_.
  ReplySocket socket_;
  boost::asio::steady_timer timer_;
  // Kept in the job because async_write reads from it until its handler runs.
  std::string text_;
  std::function<void(std::size_t)> done_;
  std::array<char, 4096> scratch_{};
  std::size_t seen_ = 0;
  std::uint64_t round_ = 0;
  bool written_ = false;
  bool ended_ = false;
};

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

std::string reply_text(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string refusal_json(const Refusal& refusal) {
  core_wasm::Json body = core_wasm::Json::object();
  body["code"] = refusal.code;
  body["message"] = refusal.message;
  return body.dump();
}

void reply_and_close(ReplySocket socket, std::uint16_t status, std::string_view body, std::function<void()> done) {
  // reply_text copies the body, so the caller's view need only last for this call. The wrapper
  // itself is never an empty function, hence its test of the inner done.
  auto job = std::make_shared<ReplyJob>(std::move(socket), reply_text(status, body),
                                        [done = std::move(done)](std::size_t) {
                                          if (done) done();
                                        });
  job->write();
}

void linger_and_close(ReplySocket socket, std::function<void(std::size_t)> done) {
  std::make_shared<ReplyJob>(std::move(socket), std::string(), std::move(done))->linger();
}

std::size_t linger_after_reply(int fd) {
  // The job closes the socket it is given, so it gets a duplicate and the caller's fd stays open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return 0;
  boost::asio::io_context io;
  ReplySocket socket(io);
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), own, ec);
  // A failed assign leaves the duplicate with this function, which must close it.
  if (ec) {
    ::close(own);
    return 0;
  }
  std::size_t seen = 0;
  linger_and_close(std::move(socket), [&seen](std::size_t n) { seen = n; });
  // Returns once the job has no handler left, so done has run while seen was still in scope.
  io.run();
  // The copy closed with the lingering; sending stays shut on the caller's socket.
  return seen;
}

}  // namespace bx_player::sensor_http
